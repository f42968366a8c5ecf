// The e-mail commands: the SMTP account's settings, sending, the test mail, the connection
// check and the drafts. They have no REST routes. Sending takes the database only for the log
// row, after the network work is over; an interactive send is never retried.
#include "notify/operations.h"

#include "core/text.h"
#include "core/time.h"
#include "notify/email_drafts.h"
#include "notify/mail.h"
#include "ops/operation.h"

namespace tarvik::notify {

namespace {

using ops::Ctx;

// Covers the settings, the test mail and the connection check; send_email has a right of its own.
constexpr std::string_view kSettingsRight = "admin:integrations";

struct SendEmailRequest {
    std::string recipient;
    std::string subject;
    std::string body;
    std::string entity_type;  // free text ("order", "invite" ...), checked by nothing
    std::optional<std::int64_t> entity_id;

    // The keys here are the names used outside, and they differ from the members: entityType fills
    // entity_type, entityId fills entity_id.
    static constexpr auto fields() {
        using R = SendEmailRequest;
        using rec::field;
        return rec::fields(field("recipient", &R::recipient), field("subject", &R::subject),
                           field("body", &R::body), field("entityType", &R::entity_type),
                           field("entityId", &R::entity_id));
    }
};

// What get_email_settings shows: never the password, only whether one is stored.
struct EmailSettingsView {
    std::string host;
    // Filled with the effective port, which is also the one the connection check uses.
    std::uint16_t port = 0;
    std::string username;
    std::string from;
    std::string encryption;
    bool has_password = false;
    bool configured = false;

    static constexpr auto fields() {
        using R = EmailSettingsView;
        using rec::field;
        return rec::fields(field("host", &R::host), field("port", &R::port), field("username", &R::username),
                           field("from", &R::from), field("encryption", &R::encryption),
                           field("hasPassword", &R::has_password), field("configured", &R::configured));
    }
};

// Can fail in two ways, on finding the path or on loading the file; callers pass either error on
// through TRY.
Result<SmtpSettings> current_settings(const AppState& s) {
    auto path = TRY(email_settings_path(s.config_path));
    return load_smtp_settings(path);
}

// The password is reduced to a yes or no here, so the stored text does not enter the view.
Result<EmailSettingsView> get_email_settings(Ctx& c) {
    c.release();
    SmtpSettings s = TRY(current_settings(c.state));
    return EmailSettingsView{s.host,       effective_port(s),  s.username, s.from, s.encryption,
                             !s.password.empty(), smtp_configured(s)};
}

// The stored settings are loaded first because the input is merged with them, not written on its
// own. If they cannot be loaded, nothing is saved.
Status set_email_settings(Ctx& c, const SmtpSettingsInput& in) {
    c.release();
    auto path = TRY(email_settings_path(c.state.config_path));
    SmtpSettings stored = TRY(load_smtp_settings(path));
    return save_smtp_settings(path, merge_smtp_input(stored, in));
}

// Sends and logs one message; the database is taken only for the log row.
Result<EmailSendResult> send_and_log(Ctx& c, const SmtpSettings& settings, const std::string& recipient,
                                     const std::string& subject, std::string_view body,
                                     std::string_view entity_type, std::optional<std::int64_t> entity_id) {
    // Both callers have released the database already. Releasing it here as well keeps the rule
    // within this function: no database is held while the mail server is being waited for.
    c.release();
    Status sent = send_mail(settings, recipient, subject, body);
    std::string error = sent ? std::string() : sent.error().display();
    // Taken back only now, since c.db() is needed for the log row. Moving this above send_mail
    // would hold the database for the whole network exchange.
    c.take();
    // A failed send gets a row as well, with status "failed" and the error text; for a sent mail
    // the error is empty.
    auto log_id = write_email_log(c.db(), recipient, subject, entity_type, entity_id, sent ? "sent" : "failed", error);
    if (!log_id) {
        // The mail is out: saying otherwise would have it sent again.
        if (sent) return EmailSendResult{true, std::nullopt, 0};
        // Neither the mail nor its row went through; the error returned is the one from the log.
        return std::unexpected(log_id.error());
    }
    if (sent) return EmailSendResult{true, std::nullopt, *log_id};
    // A refused or failed mail is an ordinary result with its text and log id, not an error of the
    // command.
    return EmailSendResult{false, std::move(error), *log_id};
}

// Gives back the trimmed address, so callers must use the result and not their own input. Blank
// text is refused first; after that any text from header_fault becomes the validation error.
Result<std::string> checked_recipient(std::string_view text) {
    std::string recipient = trim_white(text);
    if (recipient.empty()) return std::unexpected(validation_error("укажите e-mail получателя"));
    if (auto f = header_fault(recipient, "e-mail получателя")) return std::unexpected(validation_error(*f));
    return recipient;
}

// The recipient and subject are checked before send_and_log is called, so a request refused here
// sends nothing and leaves no log row.
Result<EmailSendResult> send_email(Ctx& c, const SendEmailRequest& req) {
    c.release();
    SmtpSettings settings = TRY(current_settings(c.state));
    std::string recipient = TRY(checked_recipient(req.recipient));
    std::string subject = trim_white(req.subject);
    // The subject is trimmed and put through the header check, but has no blank check here as the
    // recipient does.
    if (auto f = header_fault(subject, "тема письма")) return std::unexpected(validation_error(*f));
    return send_and_log(c, settings, recipient, subject, req.body, req.entity_type, req.entity_id);
}

Result<EmailSendResult> send_test_email(Ctx& c, const std::string& to) {
    c.release();
    SmtpSettings settings = TRY(current_settings(c.state));
    std::string recipient = TRY(checked_recipient(to));
    const std::string subject = "Тестовое письмо Tarvik CRM";
    const std::string body = "Это тестовое письмо из Tarvik CRM.\n"
                             "Если вы его получили — SMTP-настройки работают корректно.\n"
                             "\n"
                             "Отправлено: " + now_rfc3339();
    // The test mail is logged like any other, with an empty entity type and no entity id.
    return send_and_log(c, settings, recipient, subject, body, "", std::nullopt);
}

// Sends no mail and writes no log row, hence the log id 0 in each result. Only a failure to load
// the settings is returned as an error; a missing host, refused settings or a failed probe come
// back as a result with false and a text to show.
Result<EmailSendResult> verify_email_connection(Ctx& c) {
    c.release();
    SmtpSettings settings = TRY(current_settings(c.state));
    std::string host = trim_white(settings.host);
    if (host.empty()) return EmailSendResult{false, "укажите SMTP-сервер (хост) в блоке «Дополнительно»", 0};
    // The same host rules as sending: nothing but the configured server is ever reached.
    if (auto server = build_smtp_transport(settings); !server)
        return EmailSendResult{false, server.error().display(), 0};
    // The probe gets just the host, the port and a limit of 20 seconds, so the account's name and
    // password play no part in it.
    auto probe = tcp_probe(host, effective_port(settings), std::chrono::seconds(20));
    if (probe) return EmailSendResult{true, std::nullopt, 0};
    return EmailSendResult{false, translate_smtp_error(probe.error().message, std::nullopt, host), 0};
}

}  // namespace

// The three commands that go out to the mail server run as Wait. The draft command keeps the
// database and passes on the calling user along with the entity's type and id.
void register_notify_operations(ops::Registry& r) {
    r.add({.name = "get_email_settings", .codename = kSettingsRight}, get_email_settings);
    r.add({.name = "set_email_settings", .codename = kSettingsRight}, set_email_settings,
          ops::arg<SmtpSettingsInput>("settings"));
    r.add({.name = "send_email", .codename = "email:send", .mode = ops::Mode::Wait}, send_email, ops::arg<SendEmailRequest>("req"));
    r.add({.name = "send_test_email", .codename = kSettingsRight, .mode = ops::Mode::Wait}, send_test_email,
          ops::arg<std::string>("recipient"));
    r.add({.name = "verify_email_connection", .codename = kSettingsRight, .mode = ops::Mode::Wait},
          verify_email_connection);
    r.add({.name = "email_draft_for"},
          [](Ctx& c, const std::string& type, std::int64_t id) { return email_draft_for(c.db(), c.user, type, id); },
          ops::arg<std::string>("entityType"), ops::arg<std::int64_t>("entityId"));
}

}  // namespace tarvik::notify
