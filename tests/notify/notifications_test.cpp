// Notifications end to end on a real database and a scripted Bot API server on loopback: the
// settings file and its repairs, the delivery and its log rows, Telegram's answers with their
// hints and retries, the page's event, the channel tests and the token kept out of every reply,
// row, error and output.
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "fake_telegram.h"
#include "smtp_stub.h"
#include "notify/delivery.h"
#include "notify/logs.h"
#include "notify/notices.h"
#include "notify/secrets.h"
#include "notify/settings.h"
#include "notify/telegram.h"
#include "users/users_app.h"

using namespace tarvik;
using json::Json;
using test::FakeTelegram;

namespace {

// The leak checks below search for the word SECRET inside it, so even a part of the token would be
// found.
constexpr const char* kToken = "123456:SECRET_token-value";

// Stands in for the application's windows and keeps each event. The background notifier may emit
// while the test reads, so the tests that use it take mu first; those that deliver in their own
// thread read the list directly.
class Recorder : public AppHandle {
public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lk(mu);
        events.emplace_back(std::string(event), payload);
    }
    bool close_window(std::string_view) override { return false; }
    bool show_window(std::string_view) override { return false; }
    bool focus_window(std::string_view) override { return false; }
    std::mutex mu;
    std::vector<std::pair<std::string, Json>> events;
};

// Joins the keys in the object's own order, so comparing the result checks the order as well as
// the names.
std::string keys_of(const Json& o) {
    std::string out;
    for (const auto& [k, v] : o.items()) out += (out.empty() ? "" : " ") + k;
    return out;
}

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the nine permission bits.
    return st.st_mode & 0777;
}

class Notifications : public test::UsersApp {
protected:
    void SetUp() override {
        test::UsersApp::SetUp();
        owner();
        recorder_ = std::make_shared<Recorder>();
        // Must be in place before a delivery, as this is where the window's event arrives.
        state().app = recorder_;
    }
    std::filesystem::path file() { return state().config_path.parent_path() / "notifications.json"; }
    // Writes the file past the command, which is how broken, hand-made or older contents are
    // tried.
    void settings(const std::string& text) { test::write_file(file(), text); }
    // Gives the first column of each row, one row a line. Queries therefore join several columns
    // with || into one.
    std::string rows(std::string_view sql) {
        auto db = lock_db(state());
        auto st = db->query(sql);
        EXPECT_TRUE(st);
        std::string out;
        while (st && *st->step()) {
            if (!out.empty()) out += "\n";
            out += st->col_text(0);
        }
        return out;
    }
    // Reads the settings from disk with the token in clear, which the commands' replies do not
    // show.
    notify::NotifySettings loaded() {
        auto s = notify::load_notify_settings(state().config_path);
        EXPECT_TRUE(s) << s.error().display();
        return s ? *s : notify::NotifySettings{};
    }
    std::shared_ptr<Recorder> recorder_;
};

// ---- settings ---------------------------------------------------------------------------------

TEST_F(Notifications, TheSettingsFileIsRepairedRatherThanRefused) {
    struct Case {
        const char* file;
        std::vector<std::string> channels;
        std::int64_t hours, minutes;
        bool enabled;
    };
    // Channel names are trimmed, lowercased, stripped of repeats and unknown ones, and an empty
    // result becomes "os". Hours are held within 1 to 720 and minutes within 1 to 1440, so 5000
    // minutes become 1440. In the rows that fall back to the defaults, "enabled" comes out true
    // although the file says false, which shows that nothing was taken from it.
    const Case cases[] = {
        {nullptr, {"os"}, 24, 15, true},
        {R"({"enabled": false})", {"os"}, 24, 15, false},
        {R"({"channels":[" Email ","TELEGRAM","email","sms"]})", {"email", "telegram"}, 24, 15, true},
        {R"({"channels":[]})", {"os"}, 24, 15, true},
        {R"({"channels":["sms"]})", {"os"}, 24, 15, true},
        {R"({"remindHoursBefore":0,"checkIntervalMinutes":0})", {"os"}, 1, 1, true},
        {R"({"remindHoursBefore":-5,"checkIntervalMinutes":5000})", {"os"}, 1, 1440, true},
        {R"({"remindHoursBefore":1000})", {"os"}, 720, 15, true},
        // One wrong type, a fraction, a key twice or trailing text: all defaults.
        {R"({"enabled":false,"remindHoursBefore":"5"})", {"os"}, 24, 15, true},
        {R"({"enabled":false,"remindHoursBefore":2.5})", {"os"}, 24, 15, true},
        {R"({"enabled":false,"enabled":false})", {"os"}, 24, 15, true},
        {R"({"enabled":false} x)", {"os"}, 24, 15, true},
        {R"({"enabled":false,"unknown":{"a":1}})", {"os"}, 24, 15, false},
    };
    for (const auto& c : cases) {
        // Each case starts without a file, which is also the whole of the first case.
        std::filesystem::remove(file());
        if (c.file) settings(c.file);
        auto s = loaded();
        const char* label = c.file ? c.file : "<none>";
        EXPECT_EQ(s.channels, c.channels) << label;
        EXPECT_EQ(s.remind_hours_before, c.hours) << label;
        EXPECT_EQ(s.check_interval_minutes, c.minutes) << label;
        EXPECT_EQ(s.enabled, c.enabled) << label;
    }
    // Readiness: a token without a chat is not; a recipient is, SMTP or not; names exactly.
    notify::NotifySettings s;
    s.telegram_bot_token = "t";
    EXPECT_FALSE(notify::channel_ready(s, "telegram"));
    s.email_recipient = "a@b.c";
    EXPECT_TRUE(notify::channel_ready(s, "email"));
    EXPECT_FALSE(notify::channel_ready(s, "Email"));
}

TEST_F(Notifications, SavingKeepsTheTokenSealedAndNeverShowsIt) {
    test::OpenUmask umask;
    // The token and chat id carry outer spaces that must go, and the hours exceed their limit, so
    // one save shows the same repairs as loading does.
    Json view = ok("set_notify_settings", Json{{"settings", {{"channels", {"telegram", "os"}},
                                                             {"remindHoursBefore", 5000},
                                                             {"telegramBotToken", std::string("  ") + kToken + " "},
                                                             {"telegramChatId", " 42 "}}}}
                                              .dump());
    EXPECT_EQ(view["hasToken"], true);
    EXPECT_EQ(view["remindHoursBefore"], 720);
    EXPECT_EQ(view["telegramChatId"], "42");
    // The page learns of the token through hasToken alone.
    EXPECT_FALSE(view.contains("telegramBotToken"));
    EXPECT_EQ(view["hasSmtp"], false);
    // Missing keys take their defaults, not the stored values.
    EXPECT_EQ(view["enabled"], true);

    std::string text = test::read_file(file());
    // The file must hold the sealed form: the plain token is absent and the prefix of sealed
    // values is present.
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_NE(text.find(notify::kSealedPrefix), std::string::npos);
    // The settings and the key are for their owner alone, and the folder is closed to others too.
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(file().parent_path()), 0700u);
    EXPECT_EQ(mode_of(notify::secret_key_path(file().parent_path())), 0600u);
    // Loading opens the seal again and gives the trimmed token.
    EXPECT_EQ(loaded().telegram_bot_token, kToken);

    // Null, empty or blank keeps it; the clear action removes it.
    for (Json token : {Json(nullptr), Json(""), Json("   ")}) {
        // Here "enabled" is sent with each save, because a key left out would go back to its
        // default; the token is the exception and stays.
        Json v = ok("set_notify_settings", Json{{"settings", {{"telegramBotToken", token}, {"enabled", false}}}}.dump());
        EXPECT_EQ(v["hasToken"], true) << token.dump();
        EXPECT_EQ(v["enabled"], false);
        EXPECT_EQ(loaded().telegram_bot_token, kToken);
    }
    Json cleared = ok("set_notify_settings", Json{{"settings", {{"clearTelegramToken", true}}}}.dump());
    EXPECT_EQ(cleared["hasToken"], false);
    // Checked on disk as well, since the reply could say so without the file having changed.
    EXPECT_EQ(loaded().telegram_bot_token, "");

    // A clear token written by an older version is still read.
    settings(std::string(R"({"telegramBotToken":")") + kToken + R"("})");
    // The file now has the token unsealed, and loading takes it as it stands.
    EXPECT_EQ(loaded().telegram_bot_token, kToken);
    EXPECT_EQ(ok("get_notify_settings")["hasToken"], true);

    // A plain-http server elsewhere than this machine is refused.
    auto bad = call("set_notify_settings", R"({"settings":{"telegramApiUrl":"http://example.com"}})");
    EXPECT_FALSE(bad.ok);
    // The same plain http is accepted for a loopback address.
    auto good = call("set_notify_settings", R"({"settings":{"telegramApiUrl":"http://127.0.0.1:9"}})");
    EXPECT_TRUE(good.ok) << good.value.dump();
}

TEST_F(Notifications, AKeptTokenGoesOnlyToTheBotApiServerItWasEnteredFor) {
    // Other tests use this variable to point sendings at their fake server. Here the saved address
    // must decide, so the variable is kept out.
    test::ScopedEnv no_env(notify::kTelegramApiEnv, nullptr);
    FakeTelegram home, other;
    // The chat id goes with each save, because a missing one would become empty and the channel
    // test would then be refused for that reason instead.
    auto save = [&](Json s) {
        s["telegramChatId"] = "42";
        return ok("set_notify_settings", Json{{"settings", s}}.dump());
    };
    // The token is part of the request path, so the joined paths show which tokens reached either
    // server.
    auto sent_tokens = [&] {
        std::string paths;
        for (FakeTelegram* tg : {&home, &other})
            for (const auto& r : tg->requests()) paths += r.path + " ";
        return paths;
    };
    struct Case {
        std::string url;
        bool kept;
    };
    // The address is compared after tidying: outer spaces and the final slash in the last row do
    // not make it another server.
    const Case cases[] = {
        {other.url(), false},
        {"", false},  // the public server
        {" " + home.url() + "/ ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Each round enters the token for home anew, since the round before may have dropped it.
        save({{"telegramApiUrl", home.url()}, {"telegramBotToken", kToken}});
        const std::string before = sent_tokens();
        // An empty token asks to keep the stored one, and whether that is granted depends on the
        // address alone.
        EXPECT_EQ(save({{"telegramApiUrl", c.url}, {"telegramBotToken", ""}})["hasToken"], c.kept);
        EXPECT_EQ(ok("get_notify_settings")["hasToken"], c.kept);
        auto tested = call("test_telegram", "{}");
        if (c.kept) {
            ASSERT_TRUE(tested.ok) << tested.value.dump();
            EXPECT_EQ(home.requests().back().path, fmt::format("/bot{}/sendMessage", kToken));
        } else {
            EXPECT_EQ(tested.value["message"], "конфигурация: укажите токен бота и chat_id перед проверкой Telegram");
            // Unchanged paths mean that neither server got a request, with or without the token.
            EXPECT_EQ(sent_tokens(), before);
            EXPECT_EQ(loaded().telegram_bot_token, "");
        }
    }
    // A token entered with the new address goes there.
    save({{"telegramApiUrl", other.url()}, {"telegramBotToken", "777:new"}});
    ASSERT_TRUE(call("test_telegram", "{}").ok);
    ASSERT_FALSE(other.requests().empty());
    // The new token is sent, not the one that was entered for home.
    EXPECT_EQ(other.requests().back().path, "/bot777:new/sendMessage");
}

TEST_F(Notifications, SettingsAndChannelTestsNeedTheIntegrationsRight) {
    make_user("clerk", "pw");
    sign_in("clerk", "pw");
    for (const char* name : {"get_notify_settings", "test_telegram"}) {
        auto r = call(name, "{}");
        EXPECT_FALSE(r.ok) << name;
    }
    auto set = call("set_notify_settings", R"({"settings":{}})");
    EXPECT_FALSE(set.ok);
    // The refused save left no file behind.
    EXPECT_FALSE(std::filesystem::exists(file()));
    // The log names who was told what: also the integrations' (as are the reminders).
    for (const char* name : {"list_notification_logs", "list_email_logs", "run_task_reminders"}) {
        EXPECT_EQ(call(name, "{}").message(), "доступ запрещён: admin:integrations") << name;
    }
}

// ---- delivery ---------------------------------------------------------------------------------

TEST_F(Notifications, EveryChannelIsTriedOnceAndLoggedThenTheWindowHearsOfIt) {
    // The settings stay at their defaults, without a mail recipient, so the e-mail attempt is
    // bound to fail and can show how failures are logged.
    notify::NotifySettings s;
    Notification n = make_notification("order_created", "order", 7, "Новый заказ A/1", "Заказ A/1");
    n.data.text = R"({"number":"A/1"})";
    // Names are matched exactly here, so "Telegram" and " os" are unknown channels. A repeated
    // "os" is delivered and logged twice.
    auto results = notify::deliver_notification(state(), n, s, {"email", "Telegram", " os", "os", "os"});
    // Results keep the order of the requested channels, one for each, while the log rows below
    // stand in the order of delivery.
    ASSERT_EQ(results.size(), 5u);
    EXPECT_FALSE(results[0].ok);
    EXPECT_EQ(*results[1].error, "неизвестный канал уведомлений: Telegram");
    EXPECT_EQ(*results[2].error, "неизвестный канал уведомлений:  os");
    EXPECT_TRUE(results[3].ok);
    EXPECT_GT(results[3].log_id, 0);
    // The channels that wait on no server go first, so the window hears of it before the rest.
    EXPECT_EQ(rows("SELECT channel || '|' || target || '|' || status FROM notification_log ORDER BY id"),
              "Telegram||failed\n os||failed\nos||sent\nos||sent\nemail||failed");
    // An e-mail attempt is logged in both tables. Here the recipient is empty and the subject is
    // the notice's title.
    EXPECT_EQ(rows("SELECT recipient || '|' || subject || '|' || status || '|' || entity_type FROM email_log"),
              "|Новый заказ A/1|failed|order");
    // One event for the notice, carrying its values for the page to compose.
    ASSERT_EQ(recorder_->events.size(), 1u);
    const Json& p = recorder_->events[0].second;
    EXPECT_EQ(recorder_->events[0].first, "notify://push");
    EXPECT_EQ(p["kind"], "order_created");
    EXPECT_EQ(p["entityType"], "order");
    EXPECT_EQ(p["entityId"], 7);
    // The notice holds its values as JSON text, and the event carries them as an object.
    EXPECT_EQ(p["data"]["number"], "A/1");

    // With no channels there is nothing to report, and the window hears nothing either.
    EXPECT_TRUE(notify::deliver_notification(state(), n, s, {}).empty());
    EXPECT_EQ(recorder_->events.size(), 1u);
}

TEST_F(Notifications, TelegramAnswersBecomeOutcomesWithAdvice) {
    FakeTelegram tg;
    struct Case {
        FakeTelegram::Reply reply;
        bool ok;
        std::string error;
        bool transient;
    };
    // A 200 whose body is not JSON counts as sent, while "ok":false fails even with 200. Advice in
    // brackets follows the server's own description where the refusal is a known one; "message is
    // too long" gets none. In these rows just 429 and 502 are transient, which is what allows a
    // later retry.
    const Case cases[] = {
        {{200, R"({"ok":true,"result":{}})"}, true, "", false},
        {{200, "not json"}, true, "", false},
        {{200, R"({"ok":false,"description":"Bad Request: chat not found"})"}, false,
         "Bad Request: chat not found (проверьте chat_id: сначала напишите боту /start)", false},
        {{200, R"({"ok":false})"}, false, "неизвестная ошибка", false},
        {{401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"}, false,
         "Unauthorized (проверьте токен бота (BotFather))", false},
        {{403, R"({"ok":false,"description":"Forbidden: bot was blocked by the user"})"}, false,
         "Forbidden: bot was blocked by the user (получатель заблокировал бота)", false},
        {{429, R"({"ok":false,"description":"Too Many Requests: retry after 5","parameters":{"retry_after":5}})"},
         false, "Too Many Requests: retry after 5 (слишком много запросов: Telegram ограничил частоту)", true},
        {{400, R"({"ok":false,"description":"Bad Request: message is too long"})"}, false,
         "Bad Request: message is too long", false},
        {{502, "Bad Gateway"}, false, "Telegram вернул код 502: Bad Gateway", true},
        {{502, ""}, false, "Telegram вернул код 502", true},
    };
    for (const auto& c : cases) {
        // Replaces the script before each sending, so the case's own reply is the next one given.
        tg.script({c.reply});
        auto out = notify::send_telegram(tg.url(), kToken, " 123 ", "Заказ_1 *срочно*", "Клиент [VIP] `x`");
        EXPECT_EQ(out.ok, c.ok) << c.reply.body;
        EXPECT_EQ(out.error, c.error) << c.reply.body;
        EXPECT_EQ(out.transient, c.transient) << c.reply.body;
    }
    auto requests = tg.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].path, std::string("/bot") + kToken + "/sendMessage");
    auto body = json::parse_strict(requests[0].body);
    ASSERT_TRUE(body) << requests[0].body;
    // The chat id went in with spaces around it.
    EXPECT_EQ((*body)["chat_id"], "123");
    // The title is set in bold by its own pair of asterisks, so the asterisks, underscores,
    // opening brackets and backticks inside the texts are escaped, or they would be read as
    // markup. The closing bracket stays as it is.
    EXPECT_EQ((*body)["text"], "*Заказ\\_1 \\*срочно\\**\nКлиент \\[VIP] \\`x\\`");
    EXPECT_EQ((*body)["parse_mode"], "Markdown");
    EXPECT_EQ((*body)["disable_web_page_preview"], true);

    // With both missing, the token is asked for first.
    auto empty = notify::send_telegram(tg.url(), "", "", "t", "b");
    EXPECT_EQ(empty.error, "укажите токен Telegram-бота");
    EXPECT_EQ(notify::send_telegram(tg.url(), kToken, " ", "t", "b").error, "укажите chat_id получателя в Telegram");
    // A token that would change the request's path is never sent.
    EXPECT_FALSE(notify::send_telegram(tg.url(), "1:a/../x", "1", "t", "b").ok);
    // Plain http elsewhere than loopback is not even tried.
    EXPECT_FALSE(notify::send_telegram("http://192.0.2.1", kToken, "1", "t", "b").ok);

    // A slow server runs out of time; a closed port is unreachable; neither names the address.
    tg.script({{200, R"({"ok":true})", 1500}});
    // The server waits 1500 ms before it answers, and the sending gives up at 300.
    auto slow = notify::send_telegram(tg.url(), kToken, "1", "t", "b", std::chrono::milliseconds(300));
    EXPECT_FALSE(slow.ok);
    EXPECT_TRUE(slow.transient);
    EXPECT_TRUE(slow.error.starts_with("Telegram недоступен: ")) << slow.error;
    auto closed = notify::send_telegram("http://127.0.0.1:1", kToken, "1", "t", "b");
    EXPECT_TRUE(closed.transient);
    EXPECT_TRUE(closed.error.starts_with("Telegram недоступен: ")) << closed.error;
    // The path holds the token and these errors end up in the log, so neither the address nor the
    // token may show in them.
    for (const auto& e : {slow.error, closed.error}) {
        EXPECT_EQ(e.find("127.0.0.1"), std::string::npos) << e;
        EXPECT_EQ(e.find("SECRET"), std::string::npos) << e;
    }
}

TEST_F(Notifications, BackgroundDeliveryTriesTransientFailuresAgainWithGrowingWaits) {
    // Two transient failures and then a success: the third try must be the last.
    FakeTelegram tg({{502, ""}, {429, R"({"ok":false,"description":"Too Many Requests","parameters":{"retry_after":0}})"},
                     {200, R"({"ok":true})"}});
    test::ScopedEnv env(notify::kTelegramApiEnv, tg.url().c_str());
    settings(std::string(R"({"channels":["telegram","os"],"telegramChatId":"5","telegramBotToken":")") + kToken +
             R"("})");
    // Three waits allow up to three more tries after the first. This delivery needs two of them,
    // 20 and 40 ms.
    state().notifier = notify::make_notifier(notify::NotifierOptions{
        {}, {std::chrono::milliseconds(20), std::chrono::milliseconds(40), std::chrono::milliseconds(80)}});
    Notification n = make_notification("order_created", "order", 1, "Новый заказ", "Заказ");
    state().notifier->hand_over(state(), n, {"telegram", "os"});
    // The deadline turns a lost retry into a failed check below instead of an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count("SELECT COUNT(*) FROM notification_log WHERE channel='telegram'") < 3 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The window's row is written on its own task, beside Telegram's tries.
    EXPECT_EQ(rows("SELECT channel || ':' || status FROM notification_log WHERE channel = 'telegram' ORDER BY id"),
              "telegram:failed\ntelegram:failed\ntelegram:sent");
    EXPECT_EQ(rows("SELECT channel || ':' || status FROM notification_log WHERE channel = 'os'"), "os:sent");
    {
        // The event is added by the notifier's task, so reading the list needs the lock.
        std::lock_guard lk(recorder_->mu);
        EXPECT_EQ(recorder_->events.size(), 1u);  // the window hears of it once
    }

    // A permanent refusal is not tried again.
    tg.script({{401, R"({"ok":false,"description":"Unauthorized"})"}});
    state().notifier->hand_over(state(), n, {"telegram"});
    // 400 ms is well beyond 20 + 40 + 80 = 140 ms, so a wrong retry would have left its row by
    // now.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Matches the beginning alone, because advice is added after the server's word.
    EXPECT_EQ(count("SELECT COUNT(*) FROM notification_log WHERE status='failed' AND error LIKE 'Unauthorized%'"), 1);
    // Ends the notifier while the fake server and the environment setting still exist, as both are
    // destroyed when the test returns.
    state().notifier.reset();
}

TEST_F(Notifications, AServerThatDoesNotAnswerHoldsBackOnlyItsOwnChannel) {
    struct Case {
        const char* stalled;
        const char* prompt;  // the channel that still goes out at once beside the window
    };
    // Each channel takes its turn as the stalled one, so the result does not hang on the order of
    // the channels.
    for (const Case c : {Case{"telegram", "email"}, Case{"email", "telegram"}}) {
        SCOPED_TRACE(c.stalled);
        // All three servers are set up in both rounds, but the variable below points to just one
        // of the two bots.
        test::MuteServer silent_bot;
        FakeTelegram bot;
        test::SmtpStub mail({.silent_at = c.stalled == std::string_view("email") ? "MAIL FROM" : ""});
        test::ScopedEnv env(notify::kTelegramApiEnv,
                            (c.stalled == std::string_view("telegram") ? silent_bot.url() : bot.url()).c_str());
        // Doubled braces are how fmt writes a plain brace, so the result is one JSON object with
        // the stub's port.
        test::write_file(state().config_path.parent_path() / "email.json",
                         fmt::format(R"({{"host":"127.0.0.1","port":{},"encryption":"none","from":"shop@example.ru"}})",
                                     mail.port()));
        settings(std::string(R"({"channels":["telegram","email","os"],"emailRecipient":"boss@example.ru",)") +
                 R"("telegramChatId":"5","telegramBotToken":")" + kToken + R"("})");
        {
            std::lock_guard lk(recorder_->mu);
            // Both rounds share the fixture, so the events and log rows of the first must go
            // before the second counts its own.
            recorder_->events.clear();
        }
        {
            auto db = lock_db(state());
            ASSERT_TRUE(db->execute("DELETE FROM notification_log"));
        }
        // The stalled server's wait is cut to three seconds, and nothing is tried again here.
        state().notifier = notify::make_notifier(notify::NotifierOptions{
            {}, {}, notify::SendLimits{std::chrono::seconds(3), std::chrono::seconds(3)}});
        // With three notices, the later two would pile up behind the stalled one if the channels
        // shared a queue.
        for (int i = 1; i <= 3; ++i)
            state().notifier->hand_over(state(), make_notification("order_created", "order", i, "Новый заказ", "Заказ"),
                                        {"telegram", "email", "os"});
        const std::string prompt_sent =
            fmt::format("SELECT COUNT(*) FROM notification_log WHERE channel = '{}' AND status = 'sent'", c.prompt);
        const auto start = std::chrono::steady_clock::now();
        // Waits longer than the limit checked below, so a slow run is reported with its rows in
        // place rather than cut off at the limit.
        while (count(prompt_sent) < 3 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(count(prompt_sent), 3);
        // Less than the stalled server's three seconds, so the prompt channel cannot have waited
        // for it.
        EXPECT_LT(took, std::chrono::seconds(2));
        EXPECT_EQ(count("SELECT COUNT(*) FROM notification_log WHERE channel = 'os' AND status = 'sent'"), 3);
        {
            std::lock_guard lk(recorder_->mu);
            EXPECT_EQ(recorder_->events.size(), 3u);
        }
        // The stalled channel has not even finished its first send.
        EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM notification_log WHERE channel = '{}'", c.stalled)), 0);
        state().notifier.reset();  // ends with the send in hand
        // The send in hand may still leave its row, but the two notices queued behind it must not.
        EXPECT_LE(count(fmt::format("SELECT COUNT(*) FROM notification_log WHERE channel = '{}'", c.stalled)), 1);
    }
}

TEST_F(Notifications, AnSmtpServerSilentAfterTheRecipientFailsTheMailInTwentySeconds) {
    // The stub answers up to the DATA command, so the mail is well under way when the silence
    // starts.
    test::SmtpStub mail({.silent_at = "DATA"});
    test::write_file(state().config_path.parent_path() / "email.json",
                     fmt::format(R"({{"host":"127.0.0.1","port":{},"encryption":"none","from":"shop@example.ru"}})",
                                 mail.port()));
    settings(R"({"channels":["email","os"],"emailRecipient":"boss@example.ru"})");
    // Leaves out the limits that the previous test shortens, which is why this test takes about
    // twenty seconds.
    state().notifier = notify::make_notifier(notify::NotifierOptions{{}, {}});  // the program's own waits
    const auto start = std::chrono::steady_clock::now();
    state().notifier->hand_over(state(), make_notification("order_created", "order", 1, "Новый заказ", "Заказ"),
                                {"email", "os"});
    // One second is plenty for the window and far too short for the mail to have given up.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    {
        std::lock_guard lk(recorder_->mu);
        EXPECT_EQ(recorder_->events.size(), 1u);  // the window has heard of it meanwhile
    }
    EXPECT_EQ(rows("SELECT channel || ':' || status FROM notification_log"), "os:sent");
    // Stops at forty seconds, so a mail that does not give up fails the checks below instead of
    // hanging the run.
    while (count("SELECT COUNT(*) FROM notification_log WHERE channel = 'email'") == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(40))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto took = std::chrono::steady_clock::now() - start;
    // Shows that the stub did reach its silent point, so the failure is not an earlier one, such
    // as a refused connection.
    EXPECT_TRUE(mail.silenced());
    // The bounds leave a second below twenty for rounding and five above it for a slow machine.
    EXPECT_GE(took, std::chrono::seconds(19));
    EXPECT_LT(took, std::chrono::seconds(25));
    // "failed|" is seven characters long.
    EXPECT_EQ(rows("SELECT status || '|' || error FROM notification_log WHERE channel = 'email'").substr(0, 7),
              "failed|");
    EXPECT_NE(rows("SELECT error FROM notification_log WHERE channel = 'email'")
                  .find("истекло время ожидания ответа от «127.0.0.1»"),
              std::string::npos);
    // One attempt writes to both logs, and the reason must read the same in each.
    EXPECT_EQ(rows("SELECT error FROM email_log"), rows("SELECT error FROM notification_log WHERE channel = 'email'"));
    state().notifier.reset();
}

TEST_F(Notifications, ChannelTestsReplyWithTheirOutcomeAndTheTokenAppearsNowhere) {
    FakeTelegram tg({{401, R"({"ok":false,"description":"Unauthorized"})"}});
    test::ScopedEnv env(notify::kTelegramApiEnv, tg.url().c_str());
    // Output is captured before the token first goes in, so whatever is printed from here on is
    // searched at the end.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    std::vector<std::string> replies;
    // Stores the dump of each reply and passes the reply on, so the calls read as usual while the
    // texts gather for the final search.
    auto keep = [&](const test::CommandReply& r) { replies.push_back(r.value.dump()); return r; };

    keep(call("set_notify_settings",
              Json{{"settings", {{"channels", {"os", "email"}}, {"telegramBotToken", kToken}}}}.dump()));
    // This command trims the name, unlike the delivery itself, which calls " os" unknown.
    auto os = keep(call("test_notify_channel", R"({"channel":" os "})"));
    ASSERT_TRUE(os.ok) << os.value.dump();
    EXPECT_EQ(os.value["channel"], "os");
    EXPECT_EQ(os.value["ok"], true);
    EXPECT_TRUE(os.value["error"].is_null());
    EXPECT_GT(os.value["logId"].get<std::int64_t>(), 0);
    EXPECT_TRUE(recorder_->events.empty());  // a test raises no event

    // Case is not forgiven, though: "email" is enabled, and "Email" is not the same name.
    auto email = keep(call("test_notify_channel", R"({"channel":"Email"})"));
    EXPECT_FALSE(email.ok);
    EXPECT_EQ(email.value["message"], "конфигурация: канал «Email» не включён в настройках уведомлений");
    // The channel is enabled but has no recipient, which is a different refusal from not being
    // enabled.
    auto not_ready = keep(call("test_notify_channel", R"({"channel":"email"})"));
    EXPECT_EQ(not_ready.value["message"], "конфигурация: канал «email» не настроен");

    // Null means "use the saved value". The token is saved and the chat id is not, so the pair is
    // incomplete.
    auto no_chat = keep(call("test_telegram", R"({"token":null,"chatId":null})"));
    EXPECT_EQ(no_chat.value["message"], "конфигурация: укажите токен бота и chat_id перед проверкой Telegram");
    // A chat id given here joins the saved token. The refusal by Telegram is the outcome of the
    // test, not a failure of the command.
    auto tested = keep(call("test_telegram", R"({"chatId":"77"})"));
    ASSERT_TRUE(tested.ok) << tested.value.dump();
    EXPECT_EQ(tested.value["ok"], false);
    EXPECT_EQ(tested.value["error"], "Unauthorized (проверьте токен бота (BotFather))");
    // An unsaved token is the one tried; the saved one stays.
    keep(call("test_telegram", R"({"token":"999:other","chatId":"77"})"));
    EXPECT_EQ(tg.requests().back().path, "/bot999:other/sendMessage");
    EXPECT_EQ(loaded().telegram_bot_token, kToken);
    // The chat ids tried above were not saved either.
    EXPECT_EQ(loaded().telegram_chat_id, "");

    // These three replies come last because they show the settings and the logs after all the
    // attempts, where a leaked token would surface.
    keep(call("get_notify_settings"));
    keep(call("list_notification_logs", R"({"limit":1000})"));
    keep(call("list_email_logs", "{}"));
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();

    EXPECT_EQ(rows("SELECT kind || '|' || title || '|' || target FROM notification_log ORDER BY id LIMIT 1"),
              "test|Tarvik CRM: проверка уведомлений|");
    // Gathers the text columns of both logs, errors included, since an error is the likeliest
    // place for a request's address to slip in.
    std::string logged = rows("SELECT channel || title || body || target || status || error FROM notification_log");
    logged += rows("SELECT recipient || subject || status || error FROM email_log");
    for (const std::string& where : {out, logged, test::read_file(file())}) EXPECT_EQ(where.find("SECRET"), std::string::npos) << where;
    for (const auto& r : replies) EXPECT_EQ(r.find("SECRET"), std::string::npos) << r;
}

// ---- logs -------------------------------------------------------------------------------------

TEST_F(Notifications, LogsListNewestFirstWithinTheirLimitsAndOldRowsArePruned) {
    // An empty log is an empty array, not null.
    EXPECT_EQ(ok("list_notification_logs", "{}"), Json::array());
    {
        auto db = lock_db(state());
        // 230 rows exceed the largest limit, 200, so the cap can be seen. Row ids run from 1 to
        // 230 and titles from t0 to t229.
        for (int i = 0; i < 230; ++i)
            ASSERT_TRUE(notify::write_notification_log(*db, "os", "test", "", std::nullopt, fmt::format("t{}", i), "",
                                                       "", "sent", ""));
        // Ten rows are made old enough for the pruning at the end.
        ASSERT_TRUE(db->execute("UPDATE notification_log SET created_at = '2020-01-01T00:00:00+00:00' WHERE id <= 10"));
        ASSERT_TRUE(notify::write_email_log(*db, "a@b.c", "s", "order", 3, "sent", ""));
        ASSERT_TRUE(db->execute("INSERT INTO email_log (recipient, created_at) VALUES ('old@b.c', '2019-05-05T00:00:00+00:00')"));
    }
    struct Case {
        const char* args;
        std::size_t n;
    };
    // Without a limit, or with null, 50 rows come back. Other values are pulled into 1 to 200, so
    // 0 and -5 give one row and 1000 gives 200.
    for (auto c : {Case{"{}", 50}, Case{R"({"limit":null})", 50}, Case{R"({"limit":0})", 1},
                   Case{R"({"limit":-5})", 1}, Case{R"({"limit":1000})", 200}, Case{R"({"limit":7})", 7}})
        EXPECT_EQ(ok("list_notification_logs", c.args).size(), c.n) << c.args;
    Json top = ok("list_notification_logs", R"({"limit":1})")[0];
    EXPECT_EQ(top["title"], "t229");
    EXPECT_TRUE(top["entityId"].is_null());
    // The page gets these keys in this order, with "data" last.
    EXPECT_EQ(keys_of(top), "id channel kind entityType entityId title body target status error createdAt data");
    // A row keeps the notice's values; one logged before they were kept, or whose text is no
    // JSON object, has none.
    for (const auto& [stored, listed] : {std::pair<const char*, Json>{R"({"number":"NP/1"})", Json{{"number", "NP/1"}}},
                                         {nullptr, nullptr}, {"not json", nullptr}, {"[1]", nullptr}}) {
        {
            // The handle is given up at the end of this block, before the command below needs the
            // database.
            auto db = lock_db(state());
            if (stored)
                ASSERT_TRUE(db->execute("UPDATE notification_log SET data = ?1 WHERE id = 230", std::string(stored)));
            else
                ASSERT_TRUE(db->execute("UPDATE notification_log SET data = NULL WHERE id = 230"));
        }
        EXPECT_EQ(ok("list_notification_logs", R"({"limit":1})")[0]["data"], listed) << (stored ? stored : "NULL");
    }
    Json mail = ok("list_email_logs", "{}");
    ASSERT_EQ(mail.size(), 2u);
    // The row dated 2019 was inserted second and is listed first, so the order follows insertion
    // and not the dates.
    EXPECT_EQ(mail[1]["recipient"], "a@b.c");
    EXPECT_EQ(keys_of(mail[1]), "id recipient subject entityType entityId status error createdAt");
    // Out-of-range limits are pulled in, but a fraction is refused.
    EXPECT_FALSE(call("list_notification_logs", R"({"limit":1.5})").ok);

    auto db = lock_db(state());
    auto pruned = notify::prune_logs(*db, notify::log_cutoff(std::chrono::system_clock::now(), notify::kLogKeepAge));
    ASSERT_TRUE(pruned);
    // Ten old notification rows and one old e-mail row: the count covers both tables.
    EXPECT_EQ(*pruned, 11);
}

}  // namespace
