#include "notify/notices.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "state/task.h"

namespace tarvik::notify {

namespace {

constexpr std::string_view kKnownChannels[] = {"os", "email", "telegram"};

void normalise_channels(NotifySettings& s) {
    std::vector<std::string> kept;
    for (const auto& raw : s.channels) {
        std::string name = trim_white(raw);
        std::ranges::transform(name, name.begin(), [](unsigned char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
        });
        if (std::ranges::find(kKnownChannels, name) == std::end(kKnownChannels)) continue;
        if (std::ranges::find(kept, name) != kept.end()) continue;
        kept.push_back(std::move(name));
    }
    if (kept.empty()) kept.emplace_back("os");
    s.channels = std::move(kept);
}

// ---- the built-in delivery ----------------------------------------------------------------

void record_attempt(const AppState& s, const Notification& n, std::string_view channel, std::string_view status,
                    std::string_view error) {
    auto db = lock_db(s);
    // Delivery is reported to nobody: a row that cannot be written is lost with it.
    (void)db->execute(
        "INSERT INTO notification_log (channel, kind, entity_type, entity_id, title, body, target, status, error, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '', ?7, ?8, ?9)",
        channel, n.kind, n.entity_type, n.entity_id, n.title, n.body, status, error, now_rfc3339());
}

// Announces in the window over "os"; the other channels are not written yet and are recorded
// as not delivered.
void deliver_built_in(const AppState& s, const Notification& n, const std::vector<std::string>& channels) {
    if (!load_notify_settings(s.config_path)) return;
    for (const auto& channel : channels) {
        if (channel == "os") {
            if (s.app) {
                json::Json payload;
                json::write_value(payload, n);
                s.app->emit("notify://push", payload);
            }
            record_attempt(s, n, channel, "sent", "");
        } else {
            record_attempt(s, n, channel, "failed", fmt::format("канал {} не подключён", channel));
        }
    }
}

struct Queued {
    AppState state;
    Notification notice;
    std::vector<std::string> channels;
};

// Shared with the task's body, so the queue outlives a notifier dropped on the task's thread.
struct Queue {
    std::mutex mu;
    std::deque<Queued> items;
    NotifyPush push;  // empty: the built-in delivery
};

class AppNotifier : public Notifier {
public:
    explicit AppNotifier(NotifyPush push) : queue_(std::make_shared<Queue>()) { queue_->push = std::move(push); }
    ~AppNotifier() override {
        if (task_) task_->stop();
    }

    std::vector<std::string> channels_for(const AppState& s, std::string_view kind) override {
        if (kind != "order_created") return {};
        auto settings = load_notify_settings(s.config_path);
        if (!settings) return {};
        return order_notice_channels(*settings);
    }

    void hand_over(const AppState& s, Notification n, std::vector<std::string> channels) override {
        if (queue_->push) return queue_->push(s, std::move(n), std::move(channels));
        std::shared_ptr<BackgroundTask> task;
        {
            std::lock_guard lock(queue_->mu);
            if (!task_) {
                try {
                    task_ = BackgroundTask::start(s, {.name = "push_notify", .first = std::nullopt},
                                                  [q = queue_](TaskRun&) { return drain(*q); });
                } catch (const std::system_error&) {
                    return;  // no thread to deliver on: the order stands, its notice is dropped
                }
            }
            queue_->items.push_back({s, std::move(n), std::move(channels)});
            task = task_;
        }
        task->wake();
    }

private:
    // One notice after the other, so a run of new orders does not start a delivery each.
    static TaskDue drain(Queue& q) {
        for (;;) {
            std::optional<Queued> item;
            {
                std::lock_guard lock(q.mu);
                if (q.items.empty()) return std::nullopt;
                item.emplace(std::move(q.items.front()));
                q.items.pop_front();
            }
            deliver_built_in(item->state, item->notice, item->channels);
        }
    }

    std::shared_ptr<Queue> queue_;
    std::shared_ptr<BackgroundTask> task_;  // under queue_->mu
};

}  // namespace

Result<NotifySettings> load_notify_settings(const std::filesystem::path& config_path) {
    std::filesystem::path dir = config_path.parent_path();
    if (dir.empty()) return std::unexpected(io_error("у пути настроек нет папки"));
    std::filesystem::path file = dir / "notifications.json";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        if (ec) return std::unexpected(io_error(fmt::format("{}: {}", file.string(), ec.message())));
        NotifySettings defaults;
        normalise_channels(defaults);
        return defaults;
    }
    auto text = read_settings_file(file);
    if (!text) return std::unexpected(io_error(fmt::format("{}: {}", file.string(), text.error().message)));
    NotifySettings s;
    if (auto parsed = json::parse_strict(*text)) {
        if (auto read = json::read_record<NotifySettings>(*parsed)) s = std::move(*read);
    }
    normalise_channels(s);
    return s;
}

bool channel_ready(const NotifySettings& s, std::string_view channel) {
    if (channel == "os") return true;
    if (channel == "email") return !s.email_recipient.empty();
    if (channel == "telegram") return !s.telegram_bot_token.empty() && !s.telegram_chat_id.empty();
    return false;
}

std::optional<std::string> next_ready_channel(const NotifySettings& s, std::size_t& pos) {
    while (pos < s.channels.size()) {
        const std::string& name = s.channels[pos++];
        if (channel_ready(s, name)) return name;
    }
    return std::nullopt;
}

std::vector<std::string> order_notice_channels(const NotifySettings& s) {
    std::vector<std::string> out;
    if (!s.enabled || !s.notify_order_created) return out;
    std::size_t pos = 0;
    while (auto channel = next_ready_channel(s, pos)) out.push_back(std::move(*channel));
    return out;
}

std::shared_ptr<Notifier> make_notifier(NotifyPush push) { return std::make_shared<AppNotifier>(std::move(push)); }

}  // namespace tarvik::notify
