// Notifications: the reminder check's part under the database over 10,000 open tasks and three
// ready channels, against its bare queries (the open tasks and one log count per reminded task
// and channel); and 100 Telegram sends to a scripted Bot API server on loopback, against bare
// libcurl POSTs of the same bodies.
#include <curl/curl.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/migrations.h"
#include "figures.h"
#include "notify/fake_telegram.h"
#include "notify/logs.h"
#include "notify/reminders.h"
#include "notify/settings.h"
#include "notify/telegram.h"
#include "program.h"

using namespace tarvik;
using bench::must;
using bench::Target;

namespace {

constexpr int kTasks = 10'000;
constexpr int kSends = 100;

// Open tasks due from 10 days ago to 20 days ahead, some done or deleted, with a log that has
// sent some of the reminders already.
void seed(db::Db& db, std::chrono::system_clock::time_point now) {
    // The fixed seed gives the same spread of due dates around now on each run.
    std::mt19937_64 rng(20250710);
    // One transaction for all the rows; otherwise each insert would be committed on its own.
    auto tx = must(db::Transaction::begin(db), "begin");
    must(db.execute("INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at) "
                    "VALUES ('s', 't', 'd', 'Главная', 't', 't')"),
         "shop");
    auto task = must(db.prepare("INSERT INTO tasks (record_uid, updated_utc, device_id, deleted, title, due_date, "
                                "completed_at, shop_id, created_at, updated_at) VALUES (?1, 't', 'd', ?2, ?3, ?4, ?5, "
                                "1, 't', 't')"),
                     "tasks");
    auto log = must(db.prepare("INSERT INTO notification_log (channel, kind, entity_type, entity_id, status, "
                               "created_at) VALUES (?1, 'task_due', 'task', ?2, 'sent', ?3)"),
                    "log");
    // Made by the same function as the cutoff in main, with 2 hours here against 20 there (72,000
    // s), so the log's texts compare with the cutoff like for like.
    const std::string recent = notify::log_cutoff(now, std::chrono::hours(2));
    for (int i = 1; i <= kTasks; ++i) {
        // The offset runs from 10 days back to just under 20 days ahead: a draw of 0 is due 10
        // days ago, one of 10 * 86400 is due now.
        std::time_t due = std::chrono::system_clock::to_time_t(now) - 10 * 86400 +
                          static_cast<std::time_t>(rng() % (30 * 86400));
        std::tm lt{};
        localtime_r(&due, &lt);
        char buf[32];
        // Each fifth task has a date without a time, so both forms pass through the reading of due
        // dates.
        std::strftime(buf, sizeof buf, i % 5 == 0 ? "%Y-%m-%d" : "%Y-%m-%d %H:%M", &lt);
        // Of 10,000 tasks 200 are deleted and 500 completed, 100 of them both (multiples of 100),
        // which leaves 9,400 open.
        task.bind_all(fmt::format("t{}", i), i % 50 == 0 ? 1 : 0, fmt::format("Задача номер {}", i),
                      std::string(buf), i % 20 == 0 ? std::optional<std::string>("x") : std::nullopt);
        must(task.run(), "task");
        must(task.reset(), "reset");
        // The loop index serves as the task's id, which holds only if tasks was empty before. The
        // rows are for "os" and 'task_due' alone, so a count for another channel, or for an
        // overdue task under its own kind, finds none of them.
        if (i % 7 == 0) {
            log.bind_all("os", static_cast<std::int64_t>(i), recent);
            must(log.run(), "log");
            must(log.reset(), "reset");
        }
    }
    must(tx.commit(), "commit");
}

// The same statements with nothing of the program around them: the open tasks read and, for
// each task the plan reminds of, its count for each channel, as the plan runs them.
std::size_t bare_queries(sqlite3* h, const std::unordered_map<std::int64_t, std::string>& counted,
                         const std::vector<std::string>& channels, const std::string& cutoff) {
    sqlite3_stmt* tasks = nullptr;
    sqlite3_stmt* sent = nullptr;
    sqlite3_prepare_v2(h,
                       "SELECT id, title, due_date FROM tasks\n"
                       "         WHERE deleted = 0 AND completed_at IS NULL AND TRIM(due_date) <> ''",
                       -1, &tasks, nullptr);
    sqlite3_prepare_v2(h,
                       "SELECT COUNT(*) FROM notification_log\n"
                       "         WHERE kind = ?1 AND entity_type = ?2 AND entity_id = ?3 AND channel = ?4\n"
                       "           AND status = 'sent' AND created_at >= ?5",
                       -1, &sent, nullptr);
    std::size_t n = 0;
    while (sqlite3_step(tasks) == SQLITE_ROW) {
        const std::int64_t id = sqlite3_column_int64(tasks, 0);
        // Adding up the lengths makes SQLite produce both text columns, and the sum returned gives
        // the caller a result to keep, so the reads can't be dropped as unused.
        n += static_cast<std::size_t>(sqlite3_column_bytes(tasks, 1) + sqlite3_column_bytes(tasks, 2));
        auto kind = counted.find(id);
        if (kind == counted.end()) continue;
        for (const auto& channel : channels) {
            // SQLITE_STATIC tells SQLite not to copy the text. The map, the channels and the
            // cutoff all outlive the step that reads them.
            sqlite3_bind_text(sent, 1, kind->second.data(), static_cast<int>(kind->second.size()), SQLITE_STATIC);
            sqlite3_bind_text(sent, 2, "task", 4, SQLITE_STATIC);
            sqlite3_bind_int64(sent, 3, id);
            sqlite3_bind_text(sent, 4, channel.data(), static_cast<int>(channel.size()), SQLITE_STATIC);
            sqlite3_bind_text(sent, 5, cutoff.data(), static_cast<int>(cutoff.size()), SQLITE_STATIC);
            if (sqlite3_step(sent) == SQLITE_ROW) n += static_cast<std::size_t>(sqlite3_column_int64(sent, 0));
            // A stepped statement refuses new bindings until it is reset; the next round then
            // binds all five values again.
            sqlite3_reset(sent);
        }
    }
    sqlite3_finalize(tasks);
    sqlite3_finalize(sent);
    return n;
}

// Makes and frees an easy handle for each POST, so no connection is carried over from one to the
// next.
void bare_post(const std::string& url, const std::string& body) {
    CURL* h = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string reply;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer to the body, so the string must live until the transfer ends;
    // the size given next spares it a strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Returning the full size accepts the data, since a smaller number would abort the transfer,
    // and without a callback libcurl would write the reply to stdout. The plus sign turns the
    // lambda into a plain function pointer, which a variadic call needs.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
    if (curl_easy_perform(h) != CURLE_OK) bench::die("bare POST");
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
}

}  // namespace

int main() {
    // Done before the first easy handle, so the set-up cost falls outside the timed sends.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const auto dir = bench::fresh_dir();
    auto db = must(db::open_database((dir / "tarvik.db").string()), "open");
    const auto now = std::chrono::system_clock::now();
    seed(db, now);

    notify::NotifySettings settings;
    settings.channels = {"os", "email", "telegram"};
    settings.email_recipient = "boss@example.com";
    settings.telegram_bot_token = "1:a";
    settings.telegram_chat_id = "5";
    const auto channels = notify::ready_channels(settings);
    // The printed line says 3 channels and the bare side loops over this same list, so a channel
    // missing here would make the figure describe other work.
    if (channels.size() != 3) bench::die("channels");

    // Which tasks the plan counts for, as the plan itself decides them.
    std::unordered_map<std::int64_t, std::string> counted;
    {
        auto st = must(db.prepare("SELECT id, due_date FROM tasks WHERE deleted = 0 AND completed_at IS NULL AND "
                                  "TRIM(due_date) <> ''"),
                       "ids");
        // Tasks due after this moment, or with a date that can't be read, are left out. Of the
        // rest, one due before now counts as overdue, and one due exactly now still as 'task_due'.
        const auto horizon = now + std::chrono::hours(settings.remind_hours_before);
        while (must(st.step(), "step")) {
            auto due = notify::read_due_time(st.col_text(1));
            if (!due || *due > horizon) continue;
            counted.emplace(st.col_int(0), *due < now ? "task_overdue" : "task_due");
        }
    }
    const std::string cutoff = notify::log_cutoff(now, std::chrono::seconds(72000));
    std::size_t planned = 0;
    // The lambda overwrites planned on each run, so the number is there to check only after the
    // timing.
    auto plan_case = bench::timed([&] {
        planned = must(notify::find_due_tasks(db, settings, channels, false, now), "find").size();
    });
    auto bare_case = bench::timed([&] { benchmark::DoNotOptimize(bare_queries(db.raw(), counted, channels, cutoff)); });
    auto times = bench::best_in_turns(5, {plan_case, bare_case});
    // The ratio means something only if both sides handled the same number of tasks. Zero on both
    // sides would pass this test, hence the second one.
    if (planned != counted.size()) bench::die("the plan and the bare queries disagree");
    if (planned == 0) bench::die("no reminders planned");
    bench::ratio_line(fmt::format("reminder check under the database, {} tasks x 3 channels ({} reminded)", kTasks,
                                  planned),
                      times[0], "bare queries", times[1], Target::at_most(1.5));

    test::FakeTelegram tg;
    // Built once, outside the timing, so the bare side measures the transfer alone, while
    // send_telegram starts from the raw texts on each call.
    const std::string body = notify::telegram_request_body("5", "Новый заказ A/1", "Заказ A/1\nКлиент: Анна");
    const std::string url = tg.url() + "/bot1:a/sendMessage";
    auto sends = bench::timed([&] {
        for (int i = 0; i < kSends; ++i)
            if (!notify::send_telegram(tg.url(), "1:a", "5", "Новый заказ A/1", "Заказ A/1\nКлиент: Анна").ok)
                bench::die("send");
    });
    auto bare_sends = bench::timed([&] {
        for (int i = 0; i < kSends; ++i) bare_post(url, body);
    });
    auto sent = bench::best_in_turns(5, {sends, bare_sends});
    bench::ratio_line(fmt::format("{} Telegram sends to a loopback server", kSends), sent[0], "bare libcurl POSTs",
                      sent[1], Target::at_most(1.5));
    return bench::any_failed() ? 1 : 0;
}
