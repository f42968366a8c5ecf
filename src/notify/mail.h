#pragma once
// E-mail over the installation's one SMTP account: its settings in email.json beside
// config.json, the sending of one plain-text message with the failure explained to users, and
// the e-mail log. email.json is read afresh by every send, so a save counts from the next one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"
#include "db/connection.h"

namespace tarvik::notify {

struct SmtpSettings {
    std::string host;
    std::optional<std::uint16_t> port;  // none: the mode's own port
    std::string username;
    std::string password;
    std::string from;  // a bare address or "Name <address>"
    std::string encryption = "ssl";  // "none", "ssl" or "starttls" once normalised

    static constexpr auto fields() {
        using R = SmtpSettings;
        using rec::field;
        return rec::fields(field("host", &R::host), field("port", &R::port), field("username", &R::username),
                           field("password", &R::password), field("from", &R::from),
                           field("encryption", &R::encryption));
    }
};

// email.json in the folder of config.json; a Config error when that path has no folder.
Result<std::filesystem::path> email_settings_path(const std::filesystem::path& config_path);
SmtpSettings default_smtp_settings();
// The defaults when the file is missing; a Config error when it cannot be read or does not fit
// (a key twice, a text that is not a string, a port outside 0..65535, no JSON at all).
// Normalised either way.
Result<SmtpSettings> load_smtp_settings(const std::filesystem::path& path);
void normalize_smtp_settings(SmtpSettings& s);
// "none" and "starttls" (trimmed, any case); everything else is "ssl".
std::string normalize_encryption(std::string_view mode);
// Without any white space or zero-width character, wherever it stands.
std::string clean_password(std::string_view password);
std::uint16_t effective_port(const SmtpSettings& s);
// Host and sender both given.
bool smtp_configured(const SmtpSettings& s);

struct Mailbox {
    std::optional<std::string> name;
    std::string address;
};
// A bare address, or "Name <address>"; plain refusals otherwise.
Result<Mailbox> parse_mailbox(std::string_view text);

// "Gmail", "Яндекс" or "Mail.ru" for an SMTP host of theirs.
std::optional<std::string> provider_name_for_host(std::string_view host);
// A connection or server failure as users are told it, with advice where one is known.
std::string translate_smtp_error(std::string_view text, std::optional<int> code, std::string_view host);

// Sends one plain-text message to one recipient; every failure is a plain message. It blocks
// while it waits on the network, so it must never run with the database held.
Status send_mail(const SmtpSettings& settings, std::string_view recipient, std::string_view subject,
                 std::string_view body);

// Appends one attempt to the e-mail log, stamped now; the new row's id.
Result<std::int64_t> write_email_log(db::Db& db, std::string_view recipient, std::string_view subject,
                                     std::string_view entity_type, std::optional<std::int64_t> entity_id,
                                     std::string_view status, std::string_view error);

}  // namespace tarvik::notify
