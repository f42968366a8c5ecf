#pragma once
// The notifier the state holds: which channels a notice goes out on (notifications.json), and
// its delivery, each channel on a background task of its own ("push_notify" for the window at
// once, "push_email", "push_telegram"), their notices one after the other, a transient failure
// of a channel tried again later with growing waits (notify/delivery.h).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "notify/delivery.h"
#include "notify/settings.h"
#include "state/app_state.h"
#include "state/notifier.h"

namespace tarvik::notify {

// The ready channels for a new order, in the settings' order; empty when it is not announced.
std::vector<std::string> order_notice_channels(const NotifySettings& s);

// Starts delivering; must return at once. It gets its own copy of the state.
using NotifyPush = std::function<void(AppState, Notification, std::vector<std::string> channels)>;

struct NotifierOptions {
    // Empty: the built-in delivery.
    NotifyPush push = {};
    // The waits before the second, third and fourth try of a channel that failed transiently.
    std::vector<std::chrono::milliseconds> retry_waits{std::chrono::seconds(5), std::chrono::seconds(30),
                                                       std::chrono::seconds(120)};
    SendLimits limits = {};
};

std::shared_ptr<Notifier> make_notifier(NotifierOptions options = {});
inline std::shared_ptr<Notifier> make_notifier(NotifyPush push) { return make_notifier(NotifierOptions{std::move(push)}); }

}  // namespace tarvik::notify
