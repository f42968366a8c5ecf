// Long commands as jobs: the work reports progress that reaches the page as events, the page
// reads the job and cancels it through the commands, and the end carries the result.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "state/jobs.h"
#include "users/users_app.h"

using namespace tarvik;
using namespace std::chrono_literals;
using json::Json;

namespace {

// The page's event channel as the work sees it, recorded.
class Recorder : public AppHandle {
public:
    // The work can report from its own thread while the test reads, so the append is made under
    // the mutex. Event name and payload are copied, as both references belong to the caller.
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lk(mu_);
        events_.emplace_back(std::string(event), payload);
    }
    bool close_window(std::string_view) override { return false; }
    bool show_window(std::string_view) override { return false; }
    bool focus_window(std::string_view) override { return false; }
    // Returns a copy taken under the lock, so a test can walk the list without holding mu_ while
    // reports still arrive.
    std::vector<std::pair<std::string, Json>> events() {
        std::lock_guard lk(mu_);
        return events_;
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, Json>> events_;
};

class Jobs : public test::UsersApp {
protected:
    void SetUp() override {
        UsersApp::SetUp();
        // The recorder goes into the state before a test starts its job, so the first report is
        // caught too.
        state().app = recorder_;
        owner();
    }
    // Starts work straight on the state's jobs, as the owner, so a test can supply its own body;
    // the pages' commands are then used only to watch and cancel it.
    std::string start(JobWork work) { return state().jobs->start(state(), "test_job", owner(), std::move(work)); }
    std::string status_args(const std::string& id) { return Json{{"jobId", id}}.dump(); }
    // Keeps the order of arrival, which the tests rely on when they look at the first, the last
    // and the last but one event.
    std::vector<std::pair<std::string, Json>> events_of(const std::string& id) {
        std::vector<std::pair<std::string, Json>> out;
        for (auto& e : recorder_->events())
            if (e.second["job_id"] == id) out.push_back(e);
        return out;
    }

    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST_F(Jobs, AJobReportsProgressAndStopsWhenCancelled) {
    // Counted by the work while the test polls it, hence atomic. The work holds it by reference,
    // so the job has to end before this local does.
    std::atomic<int> steps = 0;
    const std::string id = start([&](JobControl& job) -> Result<Json> {
        for (std::uint64_t i = 1; i <= 100000; ++i) {
            // After a cancel request check() gives an error and TRY returns it from the work,
            // which is how the loop is left early.
            TRY(job.check());
            job.progress(i, 100000, "строка");
            ++steps;
            // With at least 1 ms a step the loop needs 100 s or more, so within this test the job
            // can end only by being cancelled.
            std::this_thread::sleep_for(1ms);
        }
        return Json("never");
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (steps < 50 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);

    Json running = ok("job_status", status_args(id));
    EXPECT_EQ(running["state"], "running");
    EXPECT_EQ(running["kind"], "test_job");
    EXPECT_EQ(running["total"], 100000);
    // The work calls progress(i) before it raises steps, so 50 counted steps mean that at least 50
    // were reported. The status follows each report, unlike the events.
    EXPECT_GE(running["done"].get<std::uint64_t>(), 50u);
    EXPECT_EQ(running["stage"], "строка");

    // The command only records the request. The job ends when the work next reaches check(), so
    // the final state is read after wait().
    Json asked = ok("cancel_job", status_args(id));
    EXPECT_EQ(asked["cancel_requested"], true);
    auto ended = state().jobs->wait(id, 10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, "cancelled");
    EXPECT_EQ(ended->error, "задание отменено");
    EXPECT_TRUE(ended->result.is_null());
    EXPECT_EQ(ok("job_status", status_args(id))["state"], "cancelled");
    // Asking again changes nothing once it has ended.
    EXPECT_EQ(ok("cancel_job", status_args(id))["state"], "cancelled");

    auto events = events_of(id);
    // One progress event and the finishing one at least; the look at events.size() - 2 below needs
    // both.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().first, "job://progress");
    EXPECT_EQ(events.front().second["done"], 1);  // the first report goes out at once
    // Later reports are thinned out, not one event per step.
    EXPECT_LT(events.size(), static_cast<std::size_t>(steps.load()));
    EXPECT_EQ(events.back().first, "job://finished");
    EXPECT_EQ(events.back().second["state"], "cancelled");
    // The last report before the end is told, so the page sees where the work stopped.
    EXPECT_EQ(events[events.size() - 2].second["done"], ended->done);
}

TEST_F(Jobs, AJobThatFinishesCarriesItsResult) {
    const std::string id = start([](JobControl& job) -> Result<Json> {
        // The three reports follow each other without a pause, so the second falls to the
        // thinning: 1 goes out as the first, 3 because it completes the total.
        for (std::uint64_t i = 1; i <= 3; ++i) job.progress(i, 3, "копия");
        return Json{{"path", "backups/tarvik_1.db"}};
    });
    auto ended = state().jobs->wait(id, 10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, "done");
    Json view = ok("job_status", status_args(id));
    EXPECT_EQ(view["result"]["path"], "backups/tarvik_1.db");
    EXPECT_EQ(view["done"], 3);
    EXPECT_TRUE(view["error"].is_null());

    auto events = events_of(id);
    ASSERT_EQ(events.size(), 3u);  // the first report, the last one (3 of 3), the end
    EXPECT_EQ(events[0].second["done"], 1);
    EXPECT_EQ(events[1].first, "job://progress");
    EXPECT_EQ(events[1].second["done"], 3);
    EXPECT_EQ(events[2].first, "job://finished");
    // The finishing event holds the result itself, so the page need not ask job_status for it.
    EXPECT_EQ(events[2].second["result"]["path"], "backups/tarvik_1.db");

    // A failing work ends "failed" with its error's text.
    const std::string bad = start([](JobControl&) -> Result<Json> { return std::unexpected(io_error("диск полон")); });
    auto failed = state().jobs->wait(bad, 10s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->state, "failed");
    // The job keeps the error's display text: the prefix of its kind, then the message given to
    // io_error.
    EXPECT_EQ(failed->error, "ввод/вывод: диск полон");
}

TEST_F(Jobs, AJobIsSeenOnlyByTheUserWhoStartedIt) {
    const std::string id = start([](JobControl&) -> Result<Json> { return Json(1); });
    // The job has ended before the users change, so the refusals below come from who is asking and
    // not from the job's state.
    ASSERT_TRUE(state().jobs->wait(id, 10s));
    make_user("clerk", "pw");
    ok("logout");
    EXPECT_EQ(call("job_status", status_args(id)).message(), "требуется авторизация: требуется вход в систему");
    ok("login", R"({"username":"clerk","password":"pw"})");
    // Another user gets the same words as for the unknown job-999 below, so the reply does not
    // tell that the job exists.
    for (const char* command : {"job_status", "cancel_job"}) {
        auto r = call(command, status_args(id));
        EXPECT_FALSE(r.ok) << command;
        EXPECT_EQ(r.message(), "не найдено: задание не найдено: " + id) << command;
    }
    EXPECT_EQ(call("job_status", status_args("job-999")).message(), "не найдено: задание не найдено: job-999");
}

}  // namespace
