// The background-task form: a task runs when due, again when its body says, at once when
// woken, never after it is stopped, and its line in service_status says where it stands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "state/task.h"

using namespace tarvik;
using namespace std::chrono_literals;

namespace {

struct TaskTest : ::testing::Test {
    std::shared_ptr<ServiceStatusBoard> board =
        std::make_shared<ServiceStatusBoard>("status mutex poisoned", std::map<std::string, std::string>{});

    std::string line(const std::string& name) {
        auto b = board->lock();
        auto it = b->find(name);
        return it == b->end() ? "<none>" : it->second;
    }
    // Waits up to 10 s for the condition.
    template <class F>
    bool eventually(F f) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!f()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

TEST_F(TaskTest, RunsWhenDueAgainWhenItsBodySaysAndNeverAfterStop) {
    std::atomic<int> runs = 0;
    const auto started = TaskClock::now();
    std::atomic<std::int64_t> first_run_ms = -1;
    auto task = BackgroundTask::start(board, {.name = "ticker", .first = 150ms}, [&](TaskRun& run) {
        if (runs == 0)
            first_run_ms = std::chrono::duration_cast<std::chrono::milliseconds>(TaskClock::now() - started).count();
        run.note(fmt::format("прогон {}", ++runs));
        return after(40ms);
    });
    // Before its first run the line names when it is due.
    EXPECT_TRUE(line("ticker").starts_with("ожидает до 20")) << line("ticker");
    ASSERT_TRUE(eventually([&] { return runs >= 3; }));
    EXPECT_GE(first_run_ms.load(), 150);
    EXPECT_TRUE(eventually([&] { return line("ticker").starts_with("ожидает до"); }));
    EXPECT_NE(line("ticker").find("; прогон "), std::string::npos) << line("ticker");

    task->stop();
    const int stopped_at = runs;
    EXPECT_TRUE(line("ticker").starts_with("остановлена; прогон ")) << line("ticker");
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(runs, stopped_at);
    task->stop();  // a second stop is harmless
}

TEST_F(TaskTest, ATaskWithoutADueTimeWaitsToBeWoken) {
    std::atomic<int> runs = 0;
    auto task = BackgroundTask::start(board, {.name = "queue", .first = std::nullopt}, [&](TaskRun&) {
        ++runs;
        return TaskDue{};
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(line("queue"), "ожидает");
    task->wake();
    ASSERT_TRUE(eventually([&] { return runs == 1; }));
    EXPECT_TRUE(eventually([&] { return line("queue") == "ожидает"; }));
    // A far due time is cut short by a wake as well.
    auto far = BackgroundTask::start(board, {.name = "far", .first = 1h}, [&](TaskRun&) {
        ++runs;
        return after(1h);
    });
    far->wake();
    EXPECT_TRUE(eventually([&] { return runs == 2; }));
}

TEST_F(TaskTest, StopEndsAPauseInsideTheBodyAndAFaultStopsTheTask) {
    std::atomic<bool> in_pause = false;
    std::atomic<bool> pause_result = true;
    auto slow = BackgroundTask::start(board, {.name = "slow"}, [&](TaskRun& run) {
        in_pause = true;
        pause_result = run.pause(1h);
        return after(1h);
    });
    ASSERT_TRUE(eventually([&] { return in_pause.load(); }));
    EXPECT_EQ(line("slow"), "выполняется");
    const auto before = std::chrono::steady_clock::now();
    slow->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_FALSE(pause_result);
    EXPECT_EQ(line("slow"), "остановлена");

    auto faulty = BackgroundTask::start(board, {.name = "faulty"}, [](TaskRun&) -> TaskDue {
        throw std::runtime_error("config rwlock poisoned");
    });
    EXPECT_TRUE(eventually([&] { return line("faulty") == "остановлена; ошибка: config rwlock poisoned"; }))
        << line("faulty");
}

// A handle dropped on the task's own thread (the last holder of the state was a queued item)
// neither waits for itself nor leaves the thread running on freed memory.
TEST_F(TaskTest, AHandleDroppedOnItsOwnThreadLetsTheTaskEnd) {
    auto holder = std::make_shared<std::shared_ptr<BackgroundTask>>();
    std::atomic<bool> dropped = false;
    *holder = BackgroundTask::start(board, {.name = "self", .first = std::nullopt}, [holder, &dropped](TaskRun&) {
        holder->reset();
        dropped = true;
        return TaskDue{};
    });
    auto task = *holder;
    task->wake();
    task.reset();
    ASSERT_TRUE(eventually([&] { return dropped.load(); }));
    EXPECT_TRUE(eventually([&] { return line("self") == "остановлена"; })) << line("self");
}

}  // namespace
