#pragma once
// The delivery of one notice over a list of channels: "os" (the page's notify://push), "email"
// (the SMTP account) and "telegram" (the bot). Each attempt leaves one notification_log row
// (and one email_log row for e-mail); the database is taken only for those rows, never while a
// send waits on the network.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "notify/mail.h"
#include "notify/settings.h"
#include "state/app_state.h"
#include "state/notifier.h"

namespace tarvik::notify {

struct DeliveryResult {
    std::string channel;
    bool ok = false;
    std::optional<std::string> error;
    std::int64_t log_id = 0;

    static constexpr auto fields() {
        using R = DeliveryResult;
        using rec::field;
        return rec::fields(field("channel", &R::channel), field("ok", &R::ok), field("error", &R::error),
                           field("logId", &R::log_id));
    }
};

// What one channel did; nothing is written yet.
struct ChannelOutcome {
    std::string target;
    bool ok = false;
    std::string error;
    bool transient = false;  // worth trying again later
    std::optional<std::chrono::seconds> retry_after;
};

// The SMTP settings as delivery uses them: the defaults when they cannot be read.
SmtpSettings delivery_smtp(const AppState& s);
// Where the e-mail channel writes: the recipient of the settings, else the account's sender.
std::string email_target(const NotifySettings& settings, const SmtpSettings& smtp);

// How long a channel may wait on its server.
struct SendLimits {
    std::chrono::milliseconds mail{20'000};      // each wait for the SMTP server
    std::chrono::milliseconds telegram{15'000};  // the whole Bot API request
};

// Channels sent at once, without the network: the window ("os") and names of no channel.
bool instant_channel(std::string_view channel);

// One try over one channel, compared byte for byte. Blocks on the network.
ChannelOutcome send_over_channel(std::string_view channel, const NotifySettings& settings, const SmtpSettings& smtp,
                                 const Notification& n, const SendLimits& limits = {});
// The log rows of one attempt, under the database for their inserts only.
DeliveryResult record_delivery(const AppState& s, std::string_view channel, const Notification& n,
                               const ChannelOutcome& outcome);
// The page's event for the notice.
void emit_push(const AppState& s, const Notification& n);

// Every channel once, each logged, its result in the list's place: the channels sent at once
// first, then notify://push once when "os" is among them, then those that wait on a server, so
// the window never waits for them. Never with the database held.
std::vector<DeliveryResult> deliver_notification(const AppState& s, const Notification& n,
                                                 const NotifySettings& settings,
                                                 const std::vector<std::string>& channels);

}  // namespace tarvik::notify
