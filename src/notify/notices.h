#pragma once
// Notices and their delivery: the settings in notifications.json that say whether and over which
// channels a notice goes out, and the notifier the state holds. Until the other channels are
// written, the built-in delivery announces over "os" in the window and records every attempt in
// notification_log, one notice after the other on a background task of its own.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "state/app_state.h"
#include "state/notifier.h"

namespace tarvik::notify {

// What notifications.json says about announcing; its other keys are not read here.
struct NotifySettings {
    bool enabled = true;
    bool notify_order_created = true;
    std::vector<std::string> channels{"os"};
    std::string email_recipient;
    std::string telegram_bot_token;
    std::string telegram_chat_id;

    static constexpr auto fields() {
        using R = NotifySettings;
        using rec::field;
        return rec::fields(field("enabled", &R::enabled), field("notifyOrderCreated", &R::notify_order_created),
                           field("channels", &R::channels), field("emailRecipient", &R::email_recipient),
                           field("telegramBotToken", &R::telegram_bot_token),
                           field("telegramChatId", &R::telegram_chat_id));
    }
};

// notifications.json beside config.json; a missing or unparsable file gives the defaults, one
// that exists but cannot be read is an Io error. Channels come trimmed, lower-case, known and
// once each, "os" when none is left.
Result<NotifySettings> load_notify_settings(const std::filesystem::path& config_path);

bool channel_ready(const NotifySettings& s, std::string_view channel);
// The next ready channel from `pos` on, which moves past it; none at the end.
std::optional<std::string> next_ready_channel(const NotifySettings& s, std::size_t& pos);

// The ready channels for a new order, in the settings' order; empty when it is not announced.
std::vector<std::string> order_notice_channels(const NotifySettings& s);

// Starts delivering; must return at once. It gets its own copy of the state.
using NotifyPush = std::function<void(AppState, Notification, std::vector<std::string> channels)>;

// The notifier of the program: channels from the settings, delivery by `push` (empty: the
// built-in one, started with the first notice as the task "push_notify").
std::shared_ptr<Notifier> make_notifier(NotifyPush push = {});

}  // namespace tarvik::notify
