#pragma once
// The notification settings in notifications.json beside config.json: whether and over which
// channels notices go out, the reminder timing and the recipients. Read afresh by every user;
// the bot token is kept sealed (notify/secrets.h) and handed to callers in clear.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"

namespace tarvik::notify {

struct NotifySettings {
    bool enabled = true;
    std::vector<std::string> channels{"os"};
    std::int64_t remind_hours_before = 24;
    bool notify_task_due = true;
    bool notify_overdue = true;
    bool notify_order_created = true;
    std::int64_t check_interval_minutes = 15;
    std::string email_recipient;
    std::string telegram_bot_token;
    std::string telegram_chat_id;
    // The Bot API server; empty: the public one.
    std::string telegram_api_url;
    // Not stored: the SMTP account names a sender, which an empty recipient falls back to.
    bool smtp_sender_known = false;

    static constexpr auto fields() {
        using R = NotifySettings;
        using rec::field;
        return rec::fields(field("enabled", &R::enabled), field("channels", &R::channels),
                           field("remindHoursBefore", &R::remind_hours_before),
                           field("notifyTaskDue", &R::notify_task_due), field("notifyOverdue", &R::notify_overdue),
                           field("notifyOrderCreated", &R::notify_order_created),
                           field("checkIntervalMinutes", &R::check_interval_minutes),
                           field("emailRecipient", &R::email_recipient),
                           field("telegramBotToken", &R::telegram_bot_token),
                           field("telegramChatId", &R::telegram_chat_id),
                           field("telegramApiUrl", &R::telegram_api_url));
    }
};

// What a save sends: every key optional; a missing one takes the default, not the stored value.
// A missing, null or blank token keeps the stored one while the Bot API address stays (another
// address drops it); `clearTelegramToken` removes it.
struct NotifySettingsInput {
    std::optional<bool> enabled;
    std::optional<std::vector<std::string>> channels;
    std::optional<std::int64_t> remind_hours_before;
    std::optional<bool> notify_task_due;
    std::optional<bool> notify_overdue;
    std::optional<bool> notify_order_created;
    std::optional<std::int64_t> check_interval_minutes;
    std::optional<std::string> email_recipient;
    std::optional<std::string> telegram_bot_token;
    std::optional<std::string> telegram_chat_id;
    std::optional<std::string> telegram_api_url;
    std::optional<bool> clear_telegram_token;

    static constexpr auto fields() {
        using R = NotifySettingsInput;
        using rec::field;
        return rec::fields(field("enabled", &R::enabled), field("channels", &R::channels),
                           field("remindHoursBefore", &R::remind_hours_before),
                           field("notifyTaskDue", &R::notify_task_due), field("notifyOverdue", &R::notify_overdue),
                           field("notifyOrderCreated", &R::notify_order_created),
                           field("checkIntervalMinutes", &R::check_interval_minutes),
                           field("emailRecipient", &R::email_recipient),
                           field("telegramBotToken", &R::telegram_bot_token),
                           field("telegramChatId", &R::telegram_chat_id),
                           field("telegramApiUrl", &R::telegram_api_url),
                           field("clearTelegramToken", &R::clear_telegram_token));
    }
};

// The settings as the page sees them: never the token, only whether one is kept.
struct NotifySettingsView {
    bool enabled = true;
    std::vector<std::string> channels;
    std::int64_t remind_hours_before = 24;
    bool notify_task_due = true;
    bool notify_overdue = true;
    bool notify_order_created = true;
    std::int64_t check_interval_minutes = 15;
    std::string email_recipient;
    std::string telegram_chat_id;
    std::string telegram_api_url;
    bool has_token = false;
    bool has_smtp = false;

    static constexpr auto fields() {
        using R = NotifySettingsView;
        using rec::field;
        return rec::fields(field("enabled", &R::enabled), field("channels", &R::channels),
                           field("remindHoursBefore", &R::remind_hours_before),
                           field("notifyTaskDue", &R::notify_task_due), field("notifyOverdue", &R::notify_overdue),
                           field("notifyOrderCreated", &R::notify_order_created),
                           field("checkIntervalMinutes", &R::check_interval_minutes),
                           field("emailRecipient", &R::email_recipient),
                           field("telegramChatId", &R::telegram_chat_id),
                           field("telegramApiUrl", &R::telegram_api_url), field("hasToken", &R::has_token),
                           field("hasSmtp", &R::has_smtp));
    }
};

// The folder of config.json; a Config error "нет каталога конфигурации" without one.
Result<std::filesystem::path> config_dir(const std::filesystem::path& config_path);
Result<std::filesystem::path> notify_settings_path(const std::filesystem::path& config_path);
NotifySettings default_notify_settings();
// Channels trimmed, lower-cased, known and once each ("os" when none is left); the numbers
// clamped; the texts trimmed.
void normalize_notify_settings(NotifySettings& s);

// Missing file: the defaults; unreadable: Io; unparsable: the defaults. Normalised, with the
// token in clear (a sealed token that does not open reads as none).
Result<NotifySettings> load_notify_settings(const std::filesystem::path& config_path);
// Writes the settings with the token sealed; the file 0600 in a 0700 folder, replaced atomically.
Status save_notify_settings(const std::filesystem::path& config_path, const NotifySettings& s);
// The stored record after a save of `in` over `current` (normalised).
Result<NotifySettings> merge_notify_input(const NotifySettings& current, const NotifySettingsInput& in);

NotifySettingsView notify_settings_view(const std::filesystem::path& config_path, const NotifySettings& s);

bool channel_ready(const NotifySettings& s, std::string_view channel);
// The next ready channel from `pos` on, which moves past it; none at the end.
std::optional<std::string> next_ready_channel(const NotifySettings& s, std::size_t& pos);
std::vector<std::string> ready_channels(const NotifySettings& s);

}  // namespace tarvik::notify
