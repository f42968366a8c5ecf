// The window notice of a new order while the Bot API server and the SMTP server both take the
// connection and never answer: 20 orders placed one after the other through the page's
// dispatcher, each with two lines, and the time from each order's reply to its notify://push.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "figures.h"
#include "notify/fake_telegram.h"
#include "notify/notices.h"
#include "notify/telegram.h"
#include "program.h"
#include "users/store.h"

using namespace tarvik;
using bench::must;
using bench::Target;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kOrders = 20;
constexpr std::string_view kLogin = "bench_admin";
constexpr std::string_view kPassword = "bench-password-1";

// The window: when each order's notice came.
class Window : public AppHandle {
public:
    void emit(std::string_view event, const json::Json& payload) override {
        if (event != "notify://push") return;
        std::lock_guard lock(mu);
        // The time is kept under the order's id, so main can look it up whether the notice came
        // before or after it began to wait. A second notice for one order would replace the first
        // time.
        came[payload.at("entityId").get<std::int64_t>()] = Clock::now();
        cv.notify_all();
    }
    bool close_window(std::string_view) override { return false; }
    bool show_window(std::string_view) override { return false; }
    bool focus_window(std::string_view) override { return false; }
    // Guards came, which emit writes and main reads; cv is signalled under it after each entry.
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::int64_t, Clock::time_point> came;
};

void write(const std::filesystem::path& p, const std::string& text) {
    std::FILE* f = std::fopen(p.c_str(), "w");
    // fputs may only fill stdio's buffer, so a full disk can first show when fclose flushes it;
    // that is why its result is checked too.
    if (!f || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0) bench::die("write " + p.string());
}

}  // namespace

int main() {
    const auto dir = bench::fresh_dir();
    // Both servers must be listening before the settings are written, because their addresses go
    // into the environment and into email.json.
    test::MuteServer bot, mail;
    if (!bot.listening() || !mail.listening()) bench::die("listen");
    // Set before the program and its notifier are built, so it is in place for whatever they read
    // at their start.
    setenv(notify::kTelegramApiEnv, bot.url().c_str(), 1);
    std::int64_t client = 0, product = 0;
    {
        // The block ends this connection before bench::Program opens on the same directory.
        auto db = must(db::open_database((dir / "tarvik.db").string()), "open");
        const std::int64_t initial =
            must(db.scalar_int("SELECT id FROM users WHERE is_superuser = 1 ORDER BY id LIMIT 1"), "initial account");
        users::UserInput admin{std::string(kLogin), "Администратор", "", std::string(kPassword), true, true};
        must(users::insert_user(db, admin, initial), "admin");
        must(db.execute("INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at) "
                        "VALUES ('s1', 't', 'd', 'Главная', 't', 't')"),
             "shop");
        // last_insert_rowid tells of the latest insert only, so each id is taken before the next
        // row goes in.
        const std::int64_t shop = db.last_insert_rowid();
        must(db.execute("INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, "
                        "created_at, updated_at) VALUES ('c1', 't', 'd', 'Анна Петрова', '+79990000000', ?1, 't', 't')",
                        shop),
             "client");
        client = db.last_insert_rowid();
        must(db.execute("INSERT INTO products (record_uid, updated_utc, device_id, article, name, base_price, "
                        "created_at, updated_at) VALUES ('p1', 't', 'd', 'S-1', 'Стул', 250, 't', 't')"),
             "product");
        product = db.last_insert_rowid();
    }
    write(dir / "notifications.json",
          R"({"channels":["telegram","email","os"],"emailRecipient":"boss@example.ru","telegramChatId":"5",)"
          R"("telegramBotToken":"1:a"})");
    // This text goes through fmt::format, so the JSON's own braces are doubled and the single pair
    // takes the mail server's port; the file above is a plain literal and needs no doubling.
    write(dir / "email.json", fmt::format(R"({{"host":"127.0.0.1","port":{},"encryption":"none",)"
                                          R"("from":"shop@example.ru"}})",
                                          mail.port()));

    bench::Program p(dir, std::string(kLogin), std::string(kPassword));
    auto window = std::make_shared<Window>();
    // The program and this function share the window, so the notices it records can be read here.
    p.state->app = window;
    p.state->notifier = notify::make_notifier();
    p.page_login();

    std::vector<double> waits;
    for (int i = 0; i < kOrders; ++i) {
        // The first line gives no price, so the product's 250 has to be used: 2 * 250 + 1 * 300 =
        // 800, the total checked below.
        json::Json args = {{"input", {{"client_id", client}}},
                           {"items", json::Json::array({{{"product_id", product}, {"quantity", 2}},
                                                        {{"custom_name", "Пуф"}, {"quantity", 1}, {"price", 300}}})}};
        std::string reply = p.page_call("create_order", args);
        // Taken before the reply is parsed and checked, so that work can't shorten the measured
        // wait.
        const auto replied = Clock::now();
        if (!reply.starts_with("{\"ok\":true")) bench::die("create_order: " + reply.substr(0, 200));
        const auto order = json::Json::parse(reply).at("value");
        if (order.at("total_amount").get<double>() != 800) bench::die("the order's total: " + order.dump());
        const std::int64_t id = order.at("id").get<std::int64_t>();
        std::unique_lock lock(window->mu);
        // The predicate is tested before sleeping, so a notice that came ahead of this call is not
        // missed; the 30 s limit keeps a lost one from hanging the run.
        if (!window->cv.wait_for(lock, std::chrono::seconds(30), [&] { return window->came.contains(id); }))
            bench::die("no window notice within 30 s");
        // A notice may come before the reply has returned, which gives a negative difference; it
        // counts as no wait. The lock is still held while the map is read.
        waits.push_back(std::max(0.0, std::chrono::duration<double>(window->came[id] - replied).count()));
    }
    // Sorted, the last value is the slowest, and index 20 / 2 = 10 is the upper of the two middle
    // ones. The target is set against the slowest, not the median.
    std::ranges::sort(waits);
    bench::figure_line(fmt::format("window notice after a new order's reply, Telegram and SMTP silent, slowest of {}",
                                   kOrders),
                       fmt::format("{:.1f} ms (median {:.1f} ms)", waits.back() * 1000, waits[waits.size() / 2] * 1000),
                       waits.back() * 1000, Target::at_most(500, " ms"));
    // _Exit flushes no stdio buffers, so without this the figure could be lost when the output
    // goes to a pipe or a file.
    std::fflush(stdout);
    // The stalled sends would hold the exit for their whole time-outs; nothing is left to check.
    std::_Exit(bench::any_failed() ? 1 : 0);
}
