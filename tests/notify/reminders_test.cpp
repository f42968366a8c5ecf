// Task reminders on a real database in a zone with summer time (Europe/Berlin), with the clock
// given: due times read in that zone, coming due and overdue, the 20-hour rule over the log,
// and the forced run.
#include <cstdlib>
#include <ctime>
#include <thread>

#include "smtp_stub.h"

#include "notify/logs.h"
#include "notify/notices.h"
#include "notify/reminders.h"
#include "notify/settings.h"
#include "users/users_app.h"

using namespace tarvik;
using namespace std::chrono;
using notify::ReminderTime;

namespace {

// Puts the whole process in Berlin time for the life of the object, then restores the previous TZ.
// TZ is shared by every thread, so code running alongside sees the change too. An object must
// outlive all local-time conversions a test depends on.
class BerlinTime {
public:
    BerlinTime() {
        // The value is copied into a string because the pointer from getenv may no longer be valid
        // once setenv replaces the variable. An unset TZ leaves old_ empty, which the destructor
        // tells apart from a TZ set to an empty string.
        if (const char* tz = std::getenv("TZ")) old_ = tz;
        setenv("TZ", "Europe/Berlin", 1);
        // The C library keeps its own parsed copy of the zone; tzset makes it read TZ again. The
        // destructor needs the same call after restoring.
        tzset();
    }
    ~BerlinTime() {
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

// Builds the instant by adding durations to midnight UTC, so the zone set by BerlinTime has no
// influence on expected values. 14:30 CET is written as 13:30 here, and 14:30 CEST as 12:30.
ReminderTime utc(int y, int mo, int d, int h, int mi, int s = 0) {
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

TEST(DueTimes, AreReadInTheLocalZoneWithSummerTime) {
    BerlinTime zone;
    struct Case {
        const char* text;
        // nullopt means the text must be refused, as with 30 February, hour 25 or trailing words.
        std::optional<ReminderTime> at;
    };
    const Case cases[] = {
        {"2025-03-10", utc(2025, 3, 10, 22, 59)},          // 23:59 CET
        {"2025-03-10 14:30", utc(2025, 3, 10, 13, 30)},
        {" 2025-03-10T14:30 ", utc(2025, 3, 10, 13, 30)},
        {"2025-07-10T14:30:45", utc(2025, 7, 10, 12, 30, 45)},  // CEST
        {"2025-07-10T14:30:45.123", utc(2025, 7, 10, 12, 30, 45)},
        {"2025-03-10T14:30:45.123Z", utc(2025, 3, 10, 14, 30, 45)},  // a zone as written
        {"2025-03-10T14:30:00+03:00", utc(2025, 3, 10, 11, 30)},
        {"2025-03-10T14:30-05:30", utc(2025, 3, 10, 20, 0)},
        // Clocks set back on 26 Oct 2025 at 03:00 CEST: 02:30 is there twice, the first counts.
        {"2025-10-26T02:30", utc(2025, 10, 26, 0, 30)},
        // Clocks set forward on 30 Mar 2025 at 02:00 CET: 02:30 is not there; counted in CET.
        {"2025-03-30T02:30", utc(2025, 3, 30, 1, 30)},
        {"10.03.2025", std::nullopt},
        {"2025-02-30", std::nullopt},
        {"2025-03-10T25:00", std::nullopt},
        {"2025-03-10T14:30 tomorrow", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = notify::read_due_time(c.text);
        // Comparing has_value first reports both a wrongly refused text and a wrongly accepted
        // one; the times are compared only when both exist, so nothing empty is dereferenced.
        EXPECT_EQ(got.has_value(), c.at.has_value()) << c.text;
        if (got && c.at) {
            // The difference is cut to whole seconds, so the ".123" cases pass whether or not the
            // reader keeps the fraction.
            EXPECT_EQ(duration_cast<seconds>(*got - *c.at).count(), 0) << c.text;
        }
    }
    // The opposite direction: 12:30 UTC in July is shown as 14:30, two hours ahead under summer
    // time.
    EXPECT_EQ(notify::local_due_text(utc(2025, 7, 10, 12, 30)), "10.07.2025 14:30");
}

class Reminders : public test::UsersApp {
protected:
    // The base set-up runs first, since the owner and the shop are created on the state it
    // prepares. Tasks inserted later carry this shop's id.
    void SetUp() override {
        test::UsersApp::SetUp();
        owner();
        shop_ = make_shop("Главная");
    }
    // Writes the row straight into the table, so due texts that are blank or not dates reach the
    // reminder check unchanged. The title doubles as record_uid, so give each task in a test its
    // own title. Returns the row id, which the log stores as entity_id.
    std::int64_t task(const std::string& title, const std::string& due, bool done = false, bool deleted = false) {
        auto db = lock_db(state());
        auto r = db->execute(
            "INSERT INTO tasks (record_uid, updated_utc, device_id, deleted, title, due_date, completed_at, shop_id, "
            "created_at, updated_at) VALUES (?1, 't', 'd', ?2, ?1, ?3, ?4, ?5, 't', 't')",
            title, deleted ? 1 : 0, due, done ? std::optional<std::string>("2025-01-01") : std::nullopt, shop_);
        EXPECT_TRUE(r) << r.error().display();
        return db->last_insert_rowid();
    }
    void settings(const std::string& text) {
        test::write_file(state().config_path.parent_path() / "notifications.json", text);
    }
    // A failed check is reported as a test failure and then yields 0, so a test expecting 0 cannot
    // pass on an error.
    std::uint64_t run(bool force, ReminderTime now) {
        auto r = notify::check_task_reminders(state(), force, now);
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : 0;
    }
    // Gives one line per log row, in the order the rows were written, with no newline after the
    // last; an empty log gives an empty string.
    std::string logged() {
        auto db = lock_db(state());
        auto st = db->query("SELECT kind || ' ' || channel || ' ' || entity_id || ' ' || status FROM notification_log "
                            "ORDER BY id");
        std::string out;
        while (st && *st->step()) out += (out.empty() ? "" : "\n") + st->col_text(0);
        return out;
    }
    // Plants a log row as if a reminder had gone out at the given time. log_cutoff with a zero
    // span writes that time in the form used for created_at, so the 20-hour comparison works on
    // matching text.
    void log_sent(std::string_view kind, std::int64_t id, std::string_view channel, ReminderTime at,
                  std::string_view status = "sent") {
        auto db = lock_db(state());
        ASSERT_TRUE(db->execute("INSERT INTO notification_log (channel, kind, entity_type, entity_id, status, created_at) "
                                "VALUES (?1, ?2, 'task', ?3, ?4, ?5)",
                                channel, kind, id, status, notify::log_cutoff(at, seconds(0))));
    }
    std::int64_t shop_ = 0;
    // Being a member, the zone is set before SetUp runs and stays until the fixture is destroyed,
    // so it covers the whole test body.
    BerlinTime zone_;
};

TEST_F(Reminders, DueAndOverdueTasksAreRemindedOncePerChannelWithin20Hours) {
    // Now: 10 Jul 2025 12:00 CEST.
    const ReminderTime now = utc(2025, 7, 10, 10, 0);
    std::int64_t soon = task("Позвонить клиенту", "2025-07-10 14:00");
    // Both ends of the coming-due window are included: a task due exactly 24 hours ahead is
    // reminded, one due a minute later is not, and one due at this very moment counts as due, not
    // overdue.
    std::int64_t edge = task("Ровно через сутки", "2025-07-11T12:00");
    task("Через сутки и минуту", "2025-07-11T12:01");
    std::int64_t now_due = task("Сейчас", "2025-07-10T12:00");
    // A date alone means 23:59 that day, so this task has been overdue for about twelve hours at
    // noon on the 10th.
    std::int64_t late = task("Отправить счёт", "2025-07-09");
    task("Сделано", "2025-07-10 13:00", true);
    task("Удалено", "2025-07-10 13:00", false, true);
    task("Без срока", "  ");
    task("Не дата", "10.07.2025");

    EXPECT_EQ(run(false, now), 4u);
    // The rows follow the order of insertion, not of due time: edge, due on the 11th, comes before
    // now_due, due on the 10th.
    EXPECT_EQ(logged(), fmt::format("task_due os {} sent\ntask_due os {} sent\ntask_due os {} sent\n"
                                    "task_overdue os {} sent",
                                    soon, edge, now_due, late));
    auto top = ok("list_notification_logs", R"({"limit":200})");
    // Without this flag the loop would pass silently if the list held no row for the task.
    bool seen = false;
    for (const auto& row : top)
        if (row["entityId"] == soon) {
            seen = true;
            EXPECT_EQ(row["title"], "Скоро срок задачи: Позвонить клиенту");
            EXPECT_EQ(row["body"], "Позвонить клиенту\nСрок: 10.07.2025 14:00\nСрок подходит — запланируйте выполнение.");
        }
    EXPECT_TRUE(seen);

    // Within 20 hours nothing is sent again; a forced run sends regardless.
    EXPECT_EQ(run(false, now), 0u);
    // The four tasks go out again although the log already holds a sent row for each.
    EXPECT_EQ(run(true, now), 4u);
}

TEST_F(Reminders, TheLogDecidesPerKindAndChannelAndOnlySuccessesCount) {
    const ReminderTime now = utc(2025, 7, 10, 10, 0);
    settings(R"({"channels":["os","email"],"emailRecipient":"boss@example.com"})");
    std::int64_t t = task("Отчёт", "2025-07-10 20:00");
    // The two rows lie on either side of the 20-hour limit: 19 hours ago still silences e-mail, 21
    // hours ago no longer silences the window.
    log_sent("task_due", t, "email", now - hours(19));
    log_sent("task_due", t, "os", now - hours(21));
    // Only the e-mail was sent recently: the window hears of it again, the e-mail stays.
    auto db_plan = [&](bool force) {
        auto settings = notify::load_notify_settings(state().config_path);
        auto db = lock_db(state());
        auto plan = notify::plan_task_reminders(*db, *settings, notify::ready_channels(*settings), force, now);
        EXPECT_TRUE(plan);
        return plan ? *plan : std::vector<notify::PlannedReminder>{};
    };
    auto plan = db_plan(false);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].channels, std::vector<std::string>{"os"});
    // A failed e-mail does not count, nor does a reminder of the other kind.
    {
        // The inner block gives up the database handle before log_sent takes its own.
        auto db = lock_db(state());
        ASSERT_TRUE(db->execute("DELETE FROM notification_log"));
    }
    log_sent("task_due", t, "email", now - hours(1), "failed");
    log_sent("task_overdue", t, "os", now - hours(1));
    plan = db_plan(false);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].channels, (std::vector<std::string>{"os", "email"}));
    EXPECT_EQ(plan[0].notice.kind, "task_due");

    // Once past due it is a new kind of reminder.
    {
        auto db = lock_db(state());
        // The planted overdue row is from 09:00 UTC, ten hours before the 19:00 used below, and
        // would otherwise silence the overdue reminder.
        ASSERT_TRUE(db->execute("DELETE FROM notification_log WHERE kind = 'task_overdue'"));
    }
    // The task was due at 20:00 CEST, which is 18:00 UTC, so at 19:00 UTC it is one hour late and
    // changes kind.
    auto later = notify::plan_task_reminders(*lock_db(state()), *notify::load_notify_settings(state().config_path),
                                             {"os"}, false, utc(2025, 7, 10, 19, 0));
    ASSERT_TRUE(later);
    ASSERT_EQ(later->size(), 1u);
    EXPECT_EQ((*later)[0].notice.kind, "task_overdue");
    EXPECT_EQ((*later)[0].notice.title, "Просрочена задача: Отчёт");
}

TEST_F(Reminders, SwitchesAndReadyChannelsDecideWhetherARunSendsAtAll) {
    const ReminderTime now = utc(2025, 7, 10, 10, 0);
    // One task coming due and one overdue, so a count of 1 shows that a single kind was switched
    // off and 2 that both went out.
    task("Скоро", "2025-07-10 14:00");
    task("Давно", "2025-07-01");
    struct Case {
        const char* file;
        bool force;
        std::uint64_t count;
    };
    // The unforced case comes first, while the log is still empty: its 0 can only come from the
    // switch, not from the 20-hour rule. The later cases are forced, so rows left by earlier ones
    // do not matter.
    const Case cases[] = {
        {R"({"enabled":false})", false, 0},
        {R"({"enabled":false})", true, 2},  // the command runs regardless
        {R"({"notifyTaskDue":false,"notifyOverdue":false})", true, 0},
        {R"({"notifyTaskDue":false})", true, 1},
        {R"({"notifyOverdue":false})", true, 1},
        {R"({"channels":["email"]})", true, 0},  // no recipient, no account: no channel
        {R"({"channels":["telegram"],"telegramBotToken":"1:a"})", true, 0},
    };
    for (const auto& c : cases) {
        settings(c.file);
        EXPECT_EQ(run(c.force, now), c.count) << c.file << " force " << c.force;
    }
    // A run whose every channel failed counts nothing, though it logs its attempts.
    settings(R"({"channels":["email"],"emailRecipient":"a@example.com"})");
    {
        auto db = lock_db(state());
        // Clears the earlier cases' rows, so the two failed rows counted below belong to this run
        // alone.
        ASSERT_TRUE(db->execute("DELETE FROM notification_log"));
    }
    EXPECT_EQ(run(true, now), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notification_log WHERE status = 'failed'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM email_log WHERE status = 'failed'"), 2);
}

TEST_F(Reminders, TheCommandAnswersTheCountOfTasksReminded) {
    // The command is given no clock, so a date years back keeps the task overdue whenever the test
    // runs.
    task("Сейчас же", "2020-01-01");
    auto r = call("run_task_reminders", "{}");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, 1);
}

}  // namespace

namespace {

TEST_F(Reminders, AReminderWaitingToBeTriedAgainCountsAsSentSoItGoesOnce) {
    // The SMTP port is closed across several runs, then opens: the mail arrives once.
    const std::uint16_t port = test::free_loopback_port();
    test::write_file(state().config_path.parent_path() / "email.json",
                     fmt::format(R"({{"host":"127.0.0.1","port":{},"encryption":"none","from":"shop@example.ru"}})", port));
    settings(R"({"channels":["email","os"],"emailRecipient":"boss@example.ru"})");
    // Set before the first hand-over, so all tries use these shortened waits. They add up to 10.6
    // seconds, within the 15 seconds wait_for allows.
    state().notifier = notify::make_notifier(notify::NotifierOptions{
        {}, {milliseconds(300), milliseconds(300), seconds(5), seconds(5)}});
    std::int64_t late = task("Отправить счёт", "2025-07-09");
    auto settings_now = notify::load_notify_settings(state().config_path);
    ASSERT_TRUE(settings_now);
    auto run_once = [&] {
        auto handed = notify::hand_over_task_reminders(state(), *settings_now);
        EXPECT_TRUE(handed) << handed.error().display();
        return handed ? *handed : 0;
    };
    // The count is of tasks handed over, not delivered: it is 1 even though the mail cannot go out
    // yet.
    EXPECT_EQ(run_once(), 1u);
    // Polls every 20 ms because delivery goes on after the hand-over returns. On timeout it
    // returns the last count, so the caller's comparison fails with the real number.
    auto wait_for = [&](std::string_view sql, std::int64_t n) {
        const auto deadline = steady_clock::now() + seconds(15);
        while (count(sql) < n && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
        return count(sql);
    };
    EXPECT_EQ(wait_for("SELECT COUNT(*) FROM notification_log WHERE channel = 'email' AND status = 'failed'", 1), 1);
    // At this point the log has only a failed e-mail row, which by itself would not hold back
    // another reminder; the waiting mail is what keeps these runs at 0.
    EXPECT_EQ(run_once(), 0u);
    EXPECT_EQ(run_once(), 0u);
    // Opens the very port written to email.json, so the next try of the waiting mail succeeds with
    // no new hand-over.
    test::SmtpStub server({.port = port});
    EXPECT_EQ(wait_for("SELECT COUNT(*) FROM notification_log WHERE channel = 'email' AND status = 'sent'", 1), 1);
    EXPECT_EQ(run_once(), 0u);
    // Leaves time for a duplicate to show up: 700 ms is longer than the two first waits of 300 ms
    // together.
    std::this_thread::sleep_for(milliseconds(700));
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notification_log WHERE channel = 'email' AND status = 'sent'"), 1);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM notification_log WHERE channel = 'os' AND entity_id = {}", late)),
              1);
    // Released while the stub server, a local of this test, still exists.
    state().notifier.reset();
}

}  // namespace
