#pragma once
// Where a part that has something to announce (a new order) hands its notice over, without
// knowing the settings, channels or delivery that the notifications part keeps behind it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"

namespace tarvik {

struct AppState;

struct Notification {
    std::string kind;
    std::string entity_type;
    std::optional<std::int64_t> entity_id;
    // The Russian text the e-mail and Telegram channels send.
    std::string title;
    std::string body;
    // The notice's own values (a number, a name, an amount, a due time), so the page composes
    // it in the interface's language instead of showing the Russian text.
    rec::RawJson data;

    static constexpr auto fields() {
        using R = Notification;
        using rec::field;
        return rec::fields(field("kind", &R::kind), field("entityType", &R::entity_type),
                           field("entityId", &R::entity_id), field("title", &R::title), field("body", &R::body),
                           field("data", &R::data));
    }
};

inline Notification make_notification(std::string_view kind, std::string_view entity_type, std::int64_t entity_id,
                                      std::string_view title, std::string_view body) {
    return Notification{std::string(kind), std::string(entity_type), entity_id, std::string(title),
                        std::string(body), rec::RawJson{}};
}

class Notifier {
public:
    virtual ~Notifier() = default;
    // The channels a notice of this kind goes out on now, the settings read afresh; empty: it
    // is not sent. Reads a file: call it without the database held.
    virtual std::vector<std::string> channels_for(const AppState& s, std::string_view kind) = 0;
    // Starts delivering over those channels and returns at once; the database must not be held.
    virtual void hand_over(const AppState& s, Notification n, std::vector<std::string> channels) = 0;
    // Whether a notice of this kind about this record waits over the channel, or is being sent
    // or tried again there: the reminders count it as sent, so it goes out once.
    virtual bool queued(std::string_view kind, std::string_view entity_type, std::int64_t entity_id,
                        std::string_view channel) {
        (void)kind, (void)entity_type, (void)entity_id, (void)channel;
        return false;
    }
};

}  // namespace tarvik
