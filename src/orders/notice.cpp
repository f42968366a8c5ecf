#include "orders/notice.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "orders/store.h"

namespace tarvik::orders {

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

// ---- the built-in push --------------------------------------------------------------------

void record_attempt(const AppState& s, const Notification& n, std::string_view channel, std::string_view status,
                    std::string_view error) {
    auto db = lock_db(s);
    // Delivery is reported to nobody: a row that cannot be written is lost with it.
    (void)db->execute(
        "INSERT INTO notification_log (channel, kind, entity_type, entity_id, title, body, target, status, error, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '', ?7, ?8, ?9)",
        channel, n.kind, n.entity_type, n.entity_id, n.title, n.body, status, error, now_rfc3339());
}

// Announces in the window over "os"; the other channels wait for the notifications part and
// are recorded as not delivered.
void deliver_built_in(AppState s, Notification n, std::vector<std::string> channels) {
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

// One thread delivers the notices in turn, so a run of new orders does not start a thread each.
struct Deliveries {
    struct Job {
        AppState state;
        Notification notice;
        std::vector<std::string> channels;
    };
    std::mutex mu;
    std::condition_variable ready;
    std::deque<Job> queue;
    bool running = false;
};

// Never destroyed: the delivering thread may still be at work when the program ends.
Deliveries& deliveries() {
    static auto* d = new Deliveries;
    return *d;
}

void deliver_queued(Deliveries& d) {
    std::unique_lock lock(d.mu);
    for (;;) {
        d.ready.wait(lock, [&] { return !d.queue.empty(); });
        Deliveries::Job job = std::move(d.queue.front());
        d.queue.pop_front();
        lock.unlock();
        deliver_built_in(std::move(job.state), std::move(job.notice), std::move(job.channels));
        lock.lock();
    }
}

void start_built_in(AppState s, Notification n, std::vector<std::string> channels) {
    auto& d = deliveries();
    std::lock_guard lock(d.mu);
    if (!d.running) {
        try {
            std::thread(deliver_queued, std::ref(d)).detach();
            d.running = true;
        } catch (const std::system_error&) {
            return;  // no thread to deliver on: the order stands, its notice is dropped
        }
    }
    d.queue.push_back({std::move(s), std::move(n), std::move(channels)});
    d.ready.notify_one();
}

std::mutex push_mu;
NotifyPush installed_push;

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

Notification make_notification(std::string_view kind, std::string_view entity_type, std::int64_t entity_id,
                               std::string_view title, std::string_view body) {
    return Notification{std::string(kind), std::string(entity_type), entity_id, std::string(title),
                        std::string(body)};
}

NotifyPush set_notify_push(NotifyPush push) {
    std::lock_guard lock(push_mu);
    return std::exchange(installed_push, std::move(push));
}

void push_notify_task(const AppState& s, Notification n, std::vector<std::string> channels) {
    NotifyPush push;
    {
        std::lock_guard lock(push_mu);
        push = installed_push;
    }
    if (push)
        push(s, std::move(n), std::move(channels));
    else
        start_built_in(s, std::move(n), std::move(channels));
}

std::vector<std::string> order_notice_channels(const NotifySettings& s) {
    std::vector<std::string> out;
    if (!s.enabled || !s.notify_order_created) return out;
    std::size_t pos = 0;
    while (auto channel = next_ready_channel(s, pos)) out.push_back(std::move(*channel));
    return out;
}

Notification new_order_notification(db::Db& db, const Order& order) {
    auto name_of = [&](std::string_view sql, std::int64_t id) -> std::string {
        auto st = db.query(sql, id);
        if (!st) return {};
        auto row = st->step();
        if (!row || !*row || st->is_null(0)) return {};
        return st->col_text(0);
    };
    const std::string number = order.order_number.value_or("");
    std::string client = name_of("SELECT full_name FROM clients WHERE id = ?1", order.client_id);
    std::string shop = order.shop_id ? name_of("SELECT name FROM shops WHERE id = ?1", *order.shop_id) : "";

    std::string body = fmt::format("Заказ {}", number);
    if (!client.empty()) body += fmt::format("\nКлиент: {}", client);
    if (!shop.empty()) body += fmt::format("\nТочка: {}", shop);
    body += fmt::format("\nСумма: {}", money_text(order.total_amount));
    if (order.prepayment > 0) body += fmt::format("\nПредоплата: {}", money_text(order.prepayment));
    body += fmt::format("\nСоздан: {}", now_rfc3339());
    return make_notification("order_created", "order", order.id, fmt::format("Новый заказ {}", number), body);
}

}  // namespace tarvik::orders
