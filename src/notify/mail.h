#pragma once
// E-mail over the installation's one SMTP account: its settings in email.json beside
// config.json, the sending of one plain-text message with the failure explained to users, and
// the e-mail log. email.json is read afresh by every send, so a save counts from the next one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"
#include "db/connection.h"
#include "notify/smtp_client.h"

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

// What a save sends. The password is bound to the server it was entered for: a missing or
// blank one keeps the stored password only while the host, the port and the login stay.
struct SmtpSettingsInput {
    std::string host;
    std::optional<std::uint16_t> port;
    std::string username;
    std::optional<std::string> password;  // none or blank: the stored one, for the same server
    std::string from;
    std::string encryption;  // blank: the stored mode stays
    bool clear_password = false;  // removes a stored password whatever else changes

    static constexpr auto fields() {
        using R = SmtpSettingsInput;
        using rec::field;
        return rec::fields(field("host", &R::host), field("port", &R::port), field("username", &R::username),
                           field("password", &R::password), field("from", &R::from),
                           field("encryption", &R::encryption), field("clearPassword", &R::clear_password));
    }
};

// email.json in the folder of config.json; a Config error when that path has no folder.
Result<std::filesystem::path> email_settings_path(const std::filesystem::path& config_path);
SmtpSettings default_smtp_settings();
// The defaults when the file is missing; a Config error when it cannot be read or does not fit
// (a key twice, a text that is not a string, a port outside 0..65535, no JSON at all).
// Normalised either way.
// The password comes back in clear, opened from its sealed form.
Result<SmtpSettings> load_smtp_settings(const std::filesystem::path& path);
// Writes the settings whole (normalised, the password sealed), 0600 in a private folder,
// replacing the file atomically; Config errors naming the folder or the file.
Status save_smtp_settings(const std::filesystem::path& path, SmtpSettings s);
// The settings to store after a save of `in` over `stored`. A changed host, port (as used, so a
// mode that changes the default port counts) or login drops the stored password unless the save
// brings a new one, so it is never sent to a server it was not entered for.
SmtpSettings merge_smtp_input(const SmtpSettings& stored, const SmtpSettingsInput& in);
// Whether both name the same server, port and login.
bool same_smtp_account(const SmtpSettings& a, const SmtpSettings& b);
// What the sealed password is bound to.
inline constexpr std::string_view kPasswordPurpose = "email.password";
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

// The refusal of a header value (subject, address, name) holding a line break or another
// control character, naming it as `what`; none for a clean value.
std::optional<std::string> header_fault(std::string_view value, std::string_view what);

struct MailOptions {
    std::chrono::milliseconds timeout{20'000};  // each wait for the server
};

// The client for the settings: the host checked, no TLS only to this computer.
Result<SmtpServer> build_smtp_transport(const SmtpSettings& settings, const MailOptions& options = {});

// Whether a failed send may go through when tried again: a server away, busy or slow may answer
// later; settings that make no message, or a server's 5xx refusal, stay refused however often.
enum class MailRetry { Never, Later };

// Sends one plain-text message to one recipient; every failure is a plain message, and `retry`
// (when given) says whether trying again can help. It blocks while it waits on the network, so it
// must never run with the database held.
Status send_mail(const SmtpSettings& settings, std::string_view recipient, std::string_view subject,
                 std::string_view body, const MailOptions& options = {}, MailRetry* retry = nullptr);

// The reply of the sends and of the connection check; a failed send is an answer, not a
// refusal. `logId` is 0 from the check, and after a mail that went out but whose log row could
// not be written.
struct EmailSendResult {
    bool ok = false;
    std::optional<std::string> error;
    std::int64_t log_id = 0;

    static constexpr auto fields() {
        using R = EmailSendResult;
        using rec::field;
        return rec::fields(field("ok", &R::ok), field("error", &R::error), field("logId", &R::log_id));
    }
};

// Appends one attempt to the e-mail log, stamped now; the new row's id.
Result<std::int64_t> write_email_log(db::Db& db, std::string_view recipient, std::string_view subject,
                                     std::string_view entity_type, std::optional<std::int64_t> entity_id,
                                     std::string_view status, std::string_view error);

}  // namespace tarvik::notify
