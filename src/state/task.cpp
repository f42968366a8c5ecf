/*
 * Runs a task's body on a thread of its own and keeps its status line current. start() fills the
 * shared Impl, writes the first line and launches loop(), which waits, runs the body through a
 * TaskRun and stores the due time it returns. wake() and stop() set a flag under `mu`, then notify
 * `cv` and call `interrupt` if there is one. `mu` is released while the body or a custom wait
 * runs, because the body takes it again through TaskRun.
 */
#include "state/task.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/time.h"

namespace tarvik {

struct TaskRun::Impl {
    std::string name;
    std::shared_ptr<ServiceStatusBoard> board;
    TaskBody body;
    std::function<void(TaskDue)> wait;
    std::function<void()> interrupt;

    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    bool woken = false;
    TaskDue due;
    // Kept from one run to the next until the body replaces it, so the waiting line carries it
    // too.
    std::string note;
    std::string shown;  // the line as last written, so an unchanged one is not written again
    std::thread thread;

    // The board is taken under `mu` only: its own lock is never held while `mu` is taken.
    void show(const std::string& state) {
        std::string line = note.empty() ? state : state + "; " + note;
        if (line == shown || !board) return;
        shown = line;
        (*board->lock())[name] = std::move(line);
    }

    static std::string waiting(const TaskDue& due) {
        if (!due) return "ожидает";
        // `due` is on the steady clock, which has no calendar date, so the time left is added to
        // the wall clock: 30 s left at 12:00:00 shows 12:00:30.
        const auto left = std::chrono::duration_cast<std::chrono::system_clock::duration>(*due - TaskClock::now());
        return "ожидает до " + format_rfc3339(std::chrono::system_clock::now() + left);
    }

    void loop() {
        for (;;) {
            {
                std::unique_lock lk(mu);
                if (wait) {
                    if (stopping) break;
                    show(waiting(due));
                } else {
                    // Tested again after each wakeup, since a condition variable may return with
                    // nothing changed. Without a due time only wake() or stop() ends the wait.
                    while (!stopping && !woken && !(due && TaskClock::now() >= *due)) {
                        show(waiting(due));
                        if (due)
                            cv.wait_until(lk, *due);
                        else
                            cv.wait(lk);
                    }
                    if (stopping) break;
                }
            }
            if (wait) {
                wait(due);
                // stop() may have come while `wait` ran without the lock; the body must not start
                // then.
                std::lock_guard lk(mu);
                if (stopping) break;
            }
            {
                std::lock_guard lk(mu);
                // Cleared before the run, not after it: under the task's own wait, a wake() during
                // the body then leads to another run at once.
                woken = false;
                show("выполняется");
            }
            TaskRun run(*this);
            TaskDue next;
            try {
                next = body(run);
            } catch (const std::exception& e) {
                // A lock poisoned under it or a fault of its own: the task cannot go on safely.
                log_warn("background task {} ended: {}", name, e.what());
                std::lock_guard lk(mu);
                note = fmt::format("ошибка: {}", e.what());
                stopping = true;
                break;
            }
            std::lock_guard lk(mu);
            due = next;
        }
        std::lock_guard lk(mu);
        show("остановлена");
    }
};

bool TaskRun::stopping() const {
    std::lock_guard lk(impl_.mu);
    return impl_.stopping;
}

bool TaskRun::pause(std::chrono::milliseconds d) {
    std::unique_lock lk(impl_.mu);
    // wait_for returns the predicate's value, so a wake() during the pause does not end it.
    return !impl_.cv.wait_for(lk, d, [this] { return impl_.stopping; });
}

void TaskRun::note(std::string text) {
    std::lock_guard lk(impl_.mu);
    impl_.note = std::move(text);
    impl_.show("выполняется");
}

struct BackgroundTask::Impl : TaskRun::Impl {};

std::shared_ptr<BackgroundTask> BackgroundTask::start(std::shared_ptr<ServiceStatusBoard> status, TaskOptions options,
                                                      TaskBody body) {
    auto impl = std::make_shared<Impl>();
    impl->name = std::move(options.name);
    impl->board = std::move(status);
    impl->body = std::move(body);
    impl->wait = std::move(options.wait);
    impl->interrupt = std::move(options.interrupt);
    if (options.first) impl->due = TaskClock::now() + *options.first;
    {
        // Written before the thread exists, so it cannot overwrite a later state.
        std::lock_guard lk(impl->mu);
        impl->show(TaskRun::Impl::waiting(impl->due));
    }
    // The thread keeps its own share, so a handle dropped on it leaves nothing half gone.
    impl->thread = std::thread([impl] { impl->loop(); });
    return std::shared_ptr<BackgroundTask>(new BackgroundTask(std::move(impl)));
}

BackgroundTask::~BackgroundTask() { stop(); }

void BackgroundTask::wake() {
    {
        std::lock_guard lk(impl_->mu);
        // Set under `mu`, so it cannot change between the loop's test and its wait, where the
        // notification would be lost.
        impl_->woken = true;
    }
    impl_->cv.notify_all();
    if (impl_->interrupt) impl_->interrupt();
}

void BackgroundTask::stop() {
    {
        std::lock_guard lk(impl_->mu);
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    if (impl_->interrupt) impl_->interrupt();
    // Already joined or detached by an earlier call, as when the destructor follows stop().
    if (!impl_->thread.joinable()) return;
    // A thread cannot join itself, so a stop made inside the body lets the loop end on its own.
    if (impl_->thread.get_id() == std::this_thread::get_id())
        impl_->thread.detach();
    else
        impl_->thread.join();
}

const std::string& BackgroundTask::name() const { return impl_->name; }

}  // namespace tarvik
