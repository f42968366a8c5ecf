#include "notify/notices.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "notify/delivery.h"
#include "state/task.h"

namespace tarvik::notify {

namespace {

constexpr std::size_t kQueueLimit = 1000;

// Each lane delivers its channels' sends one after the other on a task of its own, so a server
// that does not answer holds back only its own channel: the window's notices never wait on the
// network, and e-mail and Telegram never wait for each other.
enum LaneId : std::size_t { kWindowLane, kEmailLane, kTelegramLane, kLanes };
constexpr std::array<const char*, kLanes> kLaneNames = {"push_notify", "push_email", "push_telegram"};

LaneId lane_of(std::string_view channel) {
    if (channel == "email") return kEmailLane;
    if (channel == "telegram") return kTelegramLane;
    return kWindowLane;
}

struct Queued {
    AppState state;
    Notification notice;
    std::vector<std::string> channels;
    std::size_t attempt = 0;  // tries made so far
    TaskClock::time_point due{};
};

using PendingKey = std::tuple<std::string, std::string, std::int64_t, std::string>;

// Shared with the lanes' bodies, so the queues outlive a notifier dropped on a lane's thread.
struct Queues {
    std::mutex mu;
    std::array<std::deque<Queued>, kLanes> lanes;
    // What waits or is being sent per kind, record and channel; a key goes once its last try's
    // log row is written, so a reminder run sees either the key or the row.
    std::map<PendingKey, int> pending;
    std::vector<std::chrono::milliseconds> waits;
    SendLimits limits;

    static PendingKey key(const Notification& n, std::string_view channel) {
        return {n.kind, n.entity_type, n.entity_id.value_or(0), std::string(channel)};
    }
    void add_pending(const Notification& n, std::string_view channel) { ++pending[key(n, channel)]; }
    void drop_pending(const Notification& n, std::string_view channel) {
        std::lock_guard lock(mu);
        auto it = pending.find(key(n, channel));
        if (it != pending.end() && --it->second <= 0) pending.erase(it);
    }
};

// One try of the item's channels; the ones that failed transiently come back for later.
void deliver_one(Queues& q, LaneId lane, Queued item) {
    auto settings = load_notify_settings(item.state.config_path);
    if (!settings) {
        for (const auto& channel : item.channels) q.drop_pending(item.notice, channel);
        return;
    }
    SmtpSettings smtp = lane == kEmailLane ? delivery_smtp(item.state) : SmtpSettings{};
    std::vector<std::string> again;
    std::chrono::milliseconds wait{0};
    bool os = false;
    for (auto& channel : item.channels) {
        ChannelOutcome outcome = send_over_channel(channel, *settings, smtp, item.notice, q.limits);
        (void)record_delivery(item.state, channel, item.notice, outcome);
        os = os || channel == "os";
        if (!outcome.ok && outcome.transient && item.attempt < q.waits.size()) {
            again.push_back(std::move(channel));
            wait = std::max(wait, q.waits[item.attempt]);
            if (outcome.retry_after) wait = std::max<std::chrono::milliseconds>(wait, *outcome.retry_after);
        } else {
            q.drop_pending(item.notice, channel);
        }
    }
    if (os && item.attempt == 0) emit_push(item.state, item.notice);
    if (again.empty()) return;
    item.channels = std::move(again);
    item.due = TaskClock::now() + wait;
    ++item.attempt;
    std::lock_guard lock(q.mu);
    q.lanes[lane].push_back(std::move(item));
}

// The lane whose task runs on this thread, if any: the notifier may be dropped there.
thread_local const Queues* t_lane_queues = nullptr;
thread_local std::size_t t_lane = kLanes;

TaskDue drain(Queues& q, LaneId lane, TaskRun& run) {
    t_lane_queues = &q;
    t_lane = lane;
    for (;;) {
        std::optional<Queued> item;
        {
            std::lock_guard lock(q.mu);
            auto& items = q.lanes[lane];
            auto now = TaskClock::now();
            auto due = std::ranges::min_element(items, {}, &Queued::due);
            if (due == items.end()) return std::nullopt;
            if (due->due > now || run.stopping()) return due->due;
            item.emplace(std::move(*due));
            items.erase(due);
        }
        deliver_one(q, lane, std::move(*item));
    }
}

class AppNotifier : public Notifier {
public:
    explicit AppNotifier(NotifierOptions options) : push_(std::move(options.push)), queues_(std::make_shared<Queues>()) {
        queues_->waits = std::move(options.retry_waits);
        queues_->limits = options.limits;
    }
    ~AppNotifier() override {
        std::array<std::shared_ptr<BackgroundTask>, kLanes> tasks;
        {
            std::lock_guard lock(queues_->mu);
            tasks = tasks_;
        }
        // A lane in the middle of a send ends with it; the lanes end side by side, so closing
        // waits for the slowest send alone.
        std::vector<std::jthread> stopping;
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            if (!tasks[lane]) continue;
            if (t_lane_queues == queues_.get() && t_lane == lane) tasks[lane]->stop();  // its own thread: no wait
            else stopping.emplace_back([task = tasks[lane]] { task->stop(); });
        }
    }

    std::vector<std::string> channels_for(const AppState& s, std::string_view kind) override {
        auto settings = load_notify_settings(s.config_path);
        if (!settings) return {};
        if (kind == "order_created") return order_notice_channels(*settings);
        if (kind == "task_due" || kind == "task_overdue") return settings->enabled ? ready_channels(*settings)
                                                                                   : std::vector<std::string>{};
        return {};
    }

    void hand_over(const AppState& s, Notification n, std::vector<std::string> channels) override {
        if (push_) return push_(s, std::move(n), std::move(channels));
        if (channels.empty()) return;
        // The queued notices keep no hold on the notifier, so dropping it ends the lanes.
        AppState state = s;
        state.notifier.reset();
        std::array<std::vector<std::string>, kLanes> parts;
        for (auto& channel : channels) parts[lane_of(channel)].push_back(std::move(channel));
        std::vector<std::shared_ptr<BackgroundTask>> woken;
        {
            std::lock_guard lock(queues_->mu);
            for (std::size_t lane = 0; lane < kLanes; ++lane) {
                if (parts[lane].empty()) continue;
                auto task = lane_task(s, static_cast<LaneId>(lane));
                // A flood is cut off rather than held in memory without end.
                if (!task || queues_->lanes[lane].size() >= kQueueLimit) continue;
                for (const auto& channel : parts[lane]) queues_->add_pending(n, channel);
                queues_->lanes[lane].push_back({state, n, std::move(parts[lane]), 0, TaskClock::now()});
                woken.push_back(std::move(task));
            }
        }
        for (auto& task : woken) task->wake();
    }

    bool queued(std::string_view kind, std::string_view entity_type, std::int64_t entity_id,
                std::string_view channel) override {
        std::lock_guard lock(queues_->mu);
        return queues_->pending.contains(
            PendingKey{std::string(kind), std::string(entity_type), entity_id, std::string(channel)});
    }

private:
    // Under queues_->mu. None when no thread can be had: the notice is dropped, its source stands.
    std::shared_ptr<BackgroundTask> lane_task(const AppState& s, LaneId lane) {
        auto& task = tasks_[lane];
        if (!task) {
            try {
                task = BackgroundTask::start(s, {.name = kLaneNames[lane], .first = std::nullopt},
                                             [q = queues_, lane](TaskRun& run) { return drain(*q, lane, run); });
            } catch (const std::system_error&) {
                return nullptr;
            }
        }
        return task;
    }

    NotifyPush push_;
    std::shared_ptr<Queues> queues_;
    std::array<std::shared_ptr<BackgroundTask>, kLanes> tasks_;  // under queues_->mu
};

}  // namespace

std::vector<std::string> order_notice_channels(const NotifySettings& s) {
    if (!s.enabled || !s.notify_order_created) return {};
    return ready_channels(s);
}

std::shared_ptr<Notifier> make_notifier(NotifierOptions options) {
    return std::make_shared<AppNotifier>(std::move(options));
}

}  // namespace tarvik::notify
