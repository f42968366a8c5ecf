// The e-mail commands. They have no REST routes. The database is taken only for the log row,
// after the network work is over.
#include "notify/operations.h"

#include "core/text.h"
#include "notify/mail.h"
#include "ops/operation.h"

namespace tarvik::notify {

namespace {

using ops::Ctx;

struct SendEmailRequest {
    std::string recipient;
    std::string subject;
    std::string body;
    std::string entity_type;  // free text ("order", "invite" ...), checked by nothing
    std::optional<std::int64_t> entity_id;

    static constexpr auto fields() {
        using R = SendEmailRequest;
        using rec::field;
        return rec::fields(field("recipient", &R::recipient), field("subject", &R::subject),
                           field("body", &R::body), field("entityType", &R::entity_type),
                           field("entityId", &R::entity_id));
    }
};

// A failed send is an answer, not a refusal.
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

Result<EmailSendResult> send_email(Ctx& c, const SendEmailRequest& req) {
    auto path = TRY(email_settings_path(c.state.config_path));
    SmtpSettings settings = TRY(load_smtp_settings(path));
    std::string recipient = trim_white(req.recipient);
    if (recipient.empty()) return std::unexpected(validation_error("укажите e-mail получателя"));
    // Either would end its header early and let the rest pose as headers of its own.
    if (has_line_break(recipient))
        return std::unexpected(validation_error("e-mail получателя не может содержать перевод строки"));
    std::string subject = trim_white(req.subject);
    if (has_line_break(subject))
        return std::unexpected(validation_error("тема письма не может содержать перевод строки"));

    Status sent = send_mail(settings, recipient, subject, req.body);

    c.take();
    std::string error = sent ? std::string() : sent.error().display();
    std::int64_t log_id = TRY(write_email_log(c.db(), recipient, subject, req.entity_type, req.entity_id,
                                              sent ? "sent" : "failed", error));
    if (sent) return EmailSendResult{true, std::nullopt, log_id};
    return EmailSendResult{false, std::move(error), log_id};
}

}  // namespace

void register_notify_operations(ops::Registry& r) {
    r.add({.name = "send_email", .access = ops::NoDb, .mode = ops::Mode::Slow}, send_email,
          ops::arg<SendEmailRequest>("req"));
}

}  // namespace tarvik::notify
