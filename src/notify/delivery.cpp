/*
 * Turns one notification into a try per listed channel, with log rows for each try.
 * deliver_notification loads the SMTP settings once, then for each entry runs send_over_channel
 * and hands its ChannelOutcome to record_delivery, which takes the database lock itself once the
 * send has ended. Callers must therefore come in without that lock. A failed channel becomes data
 * in the result list, so the loop still goes on to the next one.
 */
#include "notify/delivery.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/locks.h"
#include "core/text.h"
#include "notify/logs.h"
#include "notify/telegram.h"

namespace tarvik::notify {

SmtpSettings delivery_smtp(const AppState& s) {
    auto path = email_settings_path(s.config_path);
    if (!path) return default_smtp_settings();
    auto smtp = load_smtp_settings(*path);
    return smtp ? std::move(*smtp) : default_smtp_settings();
}

// The configured recipient is returned as typed apart from trimming; send_mail parses it later.
// From the sender only the bare address is taken, so "Shop <a@b>" gives "a@b". An empty result
// means neither source had one, which send_over_channel reports before trying SMTP.
std::string email_target(const NotifySettings& settings, const SmtpSettings& smtp) {
    std::string recipient = trim_white(settings.email_recipient);
    if (!recipient.empty()) return recipient;
    if (auto from = parse_mailbox(smtp.from)) return from->address;
    return {};
}

bool instant_channel(std::string_view channel) { return channel != "email" && channel != "telegram"; }

ChannelOutcome send_over_channel(std::string_view channel, const NotifySettings& settings, const SmtpSettings& smtp,
                                 const Notification& n, const SendLimits& limits) {
    if (channel == "os") {
        ChannelOutcome out;
        // Nothing is shown yet: deliver_notification emits the window's event after its first
        // pass.
        out.ok = true;
        return out;
    }
    if (channel == "email") {
        ChannelOutcome out;
        out.target = email_target(settings, smtp);
        if (out.target.empty()) {
            out.error = "не указан e-mail получателя уведомлений (настройки → Уведомления)";
            return out;
        }
        MailRetry retry = MailRetry::Never;
        Status sent = send_mail(smtp, out.target, n.title, n.body, MailOptions{limits.mail}, &retry);
        out.ok = sent.has_value();
        if (!sent) {
            out.error = sent.error().display();
            out.transient = retry == MailRetry::Later;
        }
        return out;
    }
    if (channel == "telegram") {
        ChannelOutcome out;
        // Set ahead of the URL check, so the log row still names the chat when the API address is
        // refused.
        out.target = trim_white(settings.telegram_chat_id);
        auto base = telegram_api_base(settings.telegram_api_url);
        if (!base) {
            out.error = base.error().display();
            return out;
        }
        TelegramOutcome t =
            send_telegram(*base, settings.telegram_bot_token, out.target, n.title, n.body, limits.telegram);
        out.ok = t.ok;
        out.error = std::move(t.error);
        out.transient = t.transient;
        out.retry_after = t.retry_after;
        return out;
    }
    ChannelOutcome out;
    out.error = fmt::format("неизвестный канал уведомлений: {}", channel);
    return out;
}

DeliveryResult record_delivery(const AppState& s, std::string_view channel, const Notification& n,
                               const ChannelOutcome& outcome) {
    DeliveryResult r{std::string(channel), outcome.ok, std::nullopt, 0};
    if (!outcome.ok) r.error = outcome.error;
    std::string_view status = outcome.ok ? "sent" : "failed";
    std::string_view error = outcome.ok ? std::string_view() : std::string_view(outcome.error);
    auto db = lock_db(s);
    // A failed insert does not change the outcome: log_id stays 0 while ok and error still tell
    // what the send did.
    if (auto id = write_notification_log(*db, channel, n.kind, n.entity_type, n.entity_id, n.title, n.body,
                                         outcome.target, status, error, n.data.text))
        r.log_id = *id;
    if (channel == "email")
        (void)write_email_log(*db, outcome.target, n.title, n.entity_type, n.entity_id, status, error);
    return r;
}

void emit_push(const AppState& s, const Notification& n) {
    if (!s.app) return;
    json::Json payload;
    json::write_value(payload, n);
    s.app->emit("notify://push", payload);
}

std::vector<DeliveryResult> deliver_notification(const AppState& s, const Notification& n,
                                                 const NotifySettings& settings,
                                                 const std::vector<std::string>& channels) {
    // Sized up front because the two passes fill it out of order: for {"email", "os"} slot 1 is
    // written first, then slot 0.
    std::vector<DeliveryResult> out(channels.size());
    if (channels.empty()) return out;
    assert_database_not_held("notice delivery");
    SmtpSettings smtp = delivery_smtp(s);
    bool os = false;
    for (bool instant : {true, false}) {
        for (std::size_t i = 0; i < channels.size(); ++i) {
            if (instant_channel(channels[i]) != instant) continue;
            ChannelOutcome outcome = send_over_channel(channels[i], settings, smtp, n);
            out[i] = record_delivery(s, channels[i], n, outcome);
            os = os || channels[i] == "os";
        }
        // Placed after the inner loop so that "os" listed twice still gives one event, and the log
        // write for it has been tried before the page hears of it.
        if (instant && os) emit_push(s, n);
    }
    return out;
}

}  // namespace tarvik::notify
