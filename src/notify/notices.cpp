#include "notify/notices.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "notify/delivery.h"
#include "state/task.h"

namespace tarvik::notify {

namespace {

constexpr std::size_t kQueueLimit = 1000;

struct Queued {
    AppState state;
    Notification notice;
    std::vector<std::string> channels;
    std::size_t attempt = 0;  // tries made so far
    TaskClock::time_point due{};
};

// Shared with the task's body, so the queue outlives a notifier dropped on the task's thread.
struct Queue {
    std::mutex mu;
    std::deque<Queued> items;
    std::vector<std::chrono::milliseconds> waits;
};

// One try of the notice's channels; the ones that failed transiently come back for later.
void deliver_one(Queue& q, Queued item) {
    auto settings = load_notify_settings(item.state.config_path);
    if (!settings) return;
    SmtpSettings smtp = delivery_smtp(item.state);
    std::vector<std::string> again;
    std::chrono::milliseconds wait{0};
    bool os = false;
    for (const auto& channel : item.channels) {
        ChannelOutcome outcome = send_over_channel(channel, *settings, smtp, item.notice);
        (void)record_delivery(item.state, channel, item.notice, outcome);
        os = os || channel == "os";
        if (!outcome.ok && outcome.transient && item.attempt < q.waits.size()) {
            again.push_back(channel);
            wait = std::max(wait, q.waits[item.attempt]);
            if (outcome.retry_after) wait = std::max<std::chrono::milliseconds>(wait, *outcome.retry_after);
        }
    }
    if (os && item.attempt == 0) emit_push(item.state, item.notice);
    if (again.empty()) return;
    item.channels = std::move(again);
    item.due = TaskClock::now() + wait;
    ++item.attempt;
    std::lock_guard lock(q.mu);
    q.items.push_back(std::move(item));
}

TaskDue drain(Queue& q, TaskRun& run) {
    for (;;) {
        std::optional<Queued> item;
        TaskDue next;
        {
            std::lock_guard lock(q.mu);
            auto now = TaskClock::now();
            auto due = std::ranges::min_element(q.items, {}, &Queued::due);
            if (due == q.items.end()) return std::nullopt;
            if (due->due > now || run.stopping()) return due->due;
            item.emplace(std::move(*due));
            q.items.erase(due);
        }
        deliver_one(q, std::move(*item));
    }
}

class AppNotifier : public Notifier {
public:
    explicit AppNotifier(NotifierOptions options) : push_(std::move(options.push)), queue_(std::make_shared<Queue>()) {
        queue_->waits = std::move(options.retry_waits);
    }
    ~AppNotifier() override {
        if (task_) task_->stop();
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
        std::shared_ptr<BackgroundTask> task;
        {
            std::lock_guard lock(queue_->mu);
            if (!task_) {
                try {
                    task_ = BackgroundTask::start(s, {.name = "push_notify", .first = std::nullopt},
                                                  [q = queue_](TaskRun& run) { return drain(*q, run); });
                } catch (const std::system_error&) {
                    return;  // no thread to deliver on: the notice is dropped, its source stands
                }
            }
            // A flood is cut off rather than held in memory without end.
            if (queue_->items.size() >= kQueueLimit) return;
            queue_->items.push_back({s, std::move(n), std::move(channels), 0, TaskClock::now()});
            task = task_;
        }
        task->wake();
    }

private:
    NotifyPush push_;
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<BackgroundTask> task_;  // under queue_->mu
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
