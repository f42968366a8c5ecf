#pragma once
// The new-order notification and its hand-off to background delivery: the settings that say
// whether and over which channels a new order is announced, the notification itself, and the
// push that delivers it without the command waiting. The notifications part installs its own
// push with set_notify_push; until then a built-in one announces over "os" in the window and
// records every attempt in notification_log.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "db/connection.h"
#include "orders/records.h"
#include "state/app_state.h"

namespace tarvik::orders {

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

struct Notification {
    std::string kind;
    std::string entity_type;
    std::optional<std::int64_t> entity_id;
    std::string title;
    std::string body;

    static constexpr auto fields() {
        using R = Notification;
        using rec::field;
        return rec::fields(field("kind", &R::kind), field("entity_type", &R::entity_type),
                           field("entity_id", &R::entity_id), field("title", &R::title), field("body", &R::body));
    }
};

Notification make_notification(std::string_view kind, std::string_view entity_type, std::int64_t entity_id,
                               std::string_view title, std::string_view body);

// Starts delivering; must return at once. It gets its own copy of the state.
using NotifyPush = std::function<void(AppState, Notification, std::vector<std::string> channels)>;
// Installs the push of later new orders (empty: the built-in one); the one it replaces.
NotifyPush set_notify_push(NotifyPush push);
// Hands the notification over and returns without waiting for its delivery.
void push_notify_task(const AppState& s, Notification n, std::vector<std::string> channels);

// The ready channels for a new order, in the settings' order; empty when it is not announced.
std::vector<std::string> order_notice_channels(const NotifySettings& s);
// The notification of a new order; the client's and shop's names are read whether or not
// they are deleted, and a name that cannot be read leaves its line out.
Notification new_order_notification(db::Db& db, const Order& order);

}  // namespace tarvik::orders
