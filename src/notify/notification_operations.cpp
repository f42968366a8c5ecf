// The notification commands. None has a REST route. The settings live in a file, so the
// commands that read or write only it give the database back at once; the sends run on the pool
// with the database given back before they wait.
#include "notify/notification_operations.h"

#include <fmt/format.h>

#include "core/json.h"

#include "core/text.h"
#include "core/time.h"
#include "notify/delivery.h"
#include "notify/logs.h"
#include "notify/reminders.h"
#include "notify/settings.h"
#include "notify/telegram.h"
#include "ops/operation.h"

namespace tarvik::notify {

namespace {

using ops::Ctx;

// All six commands registered below ask for this one right.
constexpr std::string_view kIntegrations = "admin:integrations";

// Nothing here touches the database, so it is released before the file is read. The view is built
// from the config path as well as the loaded settings.
Result<NotifySettingsView> get_notify_settings(Ctx& c) {
    c.release();
    NotifySettings s = TRY(load_notify_settings(c.state.config_path));
    return notify_settings_view(c.state.config_path, s);
}

// The input is merged with the settings already stored, and each step returns on failure before
// the next one starts. Saving comes last, so a refused input or API address leaves the file as it
// was.
Result<NotifySettingsView> set_notify_settings(Ctx& c, const NotifySettingsInput& input) {
    c.release();
    NotifySettings current = TRY(load_notify_settings(c.state.config_path));
    NotifySettings next = TRY(merge_notify_input(current, input));
    // The check runs on the merged result, not on the raw input; an empty address skips it.
    if (!next.telegram_api_url.empty()) TRY(check_telegram_api_url(next.telegram_api_url));
    TRY(save_notify_settings(c.state.config_path, next));
    return notify_settings_view(c.state.config_path, next);
}

// Runs with force set: reminders go out even while notifications are switched off, and the log of
// earlier sends is not asked. The result is the number of tasks delivered over at least one
// channel.
Result<std::int64_t> run_task_reminders(Ctx& c) {
    c.release();
    return static_cast<std::int64_t>(TRY(check_task_reminders(c.state, true)));
}

Notification test_notification(std::string_view channel) {
    Notification n = make_notification("test", "", 0, "Tarvik CRM: проверка уведомлений",
                                       fmt::format("Проверка канала «{}».\nЕсли вы видите это сообщение — канал "
                                                   "настроен корректно.\n{}",
                                                   channel, now_rfc3339()));
    // A test belongs to no record, so the id 0 given above is taken out again.
    n.entity_id.reset();
    n.data.text = json::dump_compact(json::Json{{"channel", std::string(channel)}});
    return n;
}

// One test send, logged like any delivery; no event for "os".
DeliveryResult send_test_notification(const AppState& s, std::string_view channel, const NotifySettings& settings) {
    Notification n = test_notification(channel);
    // A failed send is an outcome too and is passed on to record_delivery like a successful one.
    ChannelOutcome outcome = send_over_channel(channel, settings, delivery_smtp(s), n);
    return record_delivery(s, channel, n, outcome);
}

// Tests the settings as saved. The channel name is trimmed, then must be in the enabled list and
// be ready; either refusal returns before anything is sent or recorded.
Result<DeliveryResult> test_notify_channel(Ctx& c, const std::string& channel_in) {
    c.release();
    NotifySettings settings = TRY(load_notify_settings(c.state.config_path));
    std::string channel = trim_white(channel_in);
    if (std::ranges::find(settings.channels, channel) == settings.channels.end())
        return std::unexpected(config_error(fmt::format("канал «{}» не включён в настройках уведомлений", channel)));
    if (!channel_ready(settings, channel))
        return std::unexpected(config_error(fmt::format("канал «{}» не настроен", channel)));
    return send_test_notification(c.state, channel, settings);
}

// Tries a token and chat id that need not be saved yet. They replace the stored values only in the
// local copy, which is never written back. Unlike test_notify_channel, this does not ask whether
// the channel is enabled.
Result<DeliveryResult> test_telegram(Ctx& c, const std::optional<std::string>& token,
                                     const std::optional<std::string>& chat_id) {
    c.release();
    NotifySettings settings = TRY(load_notify_settings(c.state.config_path));
    // Missing and blank both mean "use the stored value": a token of two spaces keeps the saved
    // one.
    if (token && !trim_white(*token).empty()) settings.telegram_bot_token = trim_white(*token);
    if (chat_id && !trim_white(*chat_id).empty()) settings.telegram_chat_id = trim_white(*chat_id);
    if (settings.telegram_bot_token.empty() || settings.telegram_chat_id.empty())
        return std::unexpected(config_error("укажите токен бота и chat_id перед проверкой Telegram"));
    return send_test_notification(c.state, "telegram", settings);
}

}  // namespace

// The two channel tests are registered as Wait and the reminder run as Slow, and these three
// release the database themselves. The two log lists need it, so they read through c.db() and are
// marked ReadOnly; an unset limit is passed on as it is.
void register_notification_operations(ops::Registry& r) {
    r.add({.name = "get_notify_settings", .codename = kIntegrations}, get_notify_settings);
    r.add({.name = "set_notify_settings", .codename = kIntegrations}, set_notify_settings,
          ops::arg<NotifySettingsInput>("settings"));
    r.add({.name = "run_task_reminders", .codename = kIntegrations, .mode = ops::Mode::Slow}, run_task_reminders);
    r.add({.name = "test_notify_channel", .codename = kIntegrations, .mode = ops::Mode::Wait}, test_notify_channel,
          ops::arg<std::string>("channel"));
    r.add({.name = "test_telegram", .codename = kIntegrations, .mode = ops::Mode::Wait}, test_telegram,
          ops::arg<std::optional<std::string>>("token"), ops::arg<std::optional<std::string>>("chatId"));
    r.add({.name = "list_notification_logs", .codename = kIntegrations, .access = ops::ReadOnly},
          [](Ctx& c, std::optional<std::int64_t> limit) { return list_notification_logs(c.db(), limit); },
          ops::arg<std::optional<std::int64_t>>("limit"));
    r.add({.name = "list_email_logs", .codename = kIntegrations, .access = ops::ReadOnly},
          [](Ctx& c, std::optional<std::int64_t> limit) { return list_email_logs(c.db(), limit); },
          ops::arg<std::optional<std::int64_t>>("limit"));
}

}  // namespace tarvik::notify
