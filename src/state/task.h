#pragma once
// One form for work that runs in the background: a thread of its own runs the task's body when
// it falls due, then waits, woken early by wake() or stop(), until the due time the body names,
// and keeps the task's line in service_status true ("ожидает до ...", "выполняется",
// "остановлена", with the body's own note after them).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "state/app_state.h"

namespace tarvik {

using TaskClock = std::chrono::steady_clock;

class BackgroundTask;

// What the body sees of its task while it runs.
class TaskRun {
public:
    // True once stop() was called: the body should end its run soon.
    bool stopping() const;
    // Waits `d`, or less when the task is stopped; false when it was.
    bool pause(std::chrono::milliseconds d);
    // A text shown after the task's state in its line; empty clears it.
    void note(std::string text);

    struct Impl;
    explicit TaskRun(Impl& impl) : impl_(impl) {}

private:
    Impl& impl_;
};

// When the body wants to run again; none: not until wake() is called.
using TaskDue = std::optional<TaskClock::time_point>;
using TaskBody = std::function<TaskDue(TaskRun&)>;

struct TaskOptions {
    std::string name;  // its key in service_status
    // The first run: this long after the start; none: not until wake().
    std::optional<std::chrono::milliseconds> first = std::chrono::milliseconds(0);
    // For a body that waits on something of its own (a socket): called instead of the task's
    // own wait, with the due time; the body runs each time it returns.
    std::function<void(TaskDue)> wait = {};
    // Cuts that wait short; called by wake() and stop() from other threads.
    std::function<void()> interrupt = {};
};

class BackgroundTask {
public:
    // Starts the thread; `status` is the board its line is kept on (none: no line).
    static std::shared_ptr<BackgroundTask> start(std::shared_ptr<ServiceStatusBoard> status, TaskOptions options,
                                                 TaskBody body);
    static std::shared_ptr<BackgroundTask> start(const AppState& s, TaskOptions options, TaskBody body) {
        return start(s.service_status, std::move(options), std::move(body));
    }
    ~BackgroundTask();
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    // Makes the task due now.
    void wake();
    // Ends the task: a run in progress finishes first (the body sees stopping()), and the call
    // returns when the thread has ended, unless it is made on the task's own thread.
    void stop();
    const std::string& name() const;

    struct Impl;

private:
    explicit BackgroundTask(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// The next due time of a body that runs every `period` after its previous run ended.
inline TaskDue after(std::chrono::milliseconds period) { return TaskClock::now() + period; }

}  // namespace tarvik
