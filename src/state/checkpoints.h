#pragma once
// The write-ahead log is folded into the database file by a task of its own, not by the commit
// that fills it: a checkpoint writes and syncs the file, which on a busy disk takes hundreds of
// milliseconds, and a commit runs while it holds the database lock. For the same reason the task
// starts a log it folded whole over itself: that commit syncs the log's header.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "state/app_state.h"

namespace tarvik {

class BackgroundTask;

class Checkpoints {
public:
    // The log is folded once it holds this many pages (SQLite's own default).
    static constexpr int kPages = 1000;
    // A passive checkpoint never waits for the writer, so a writer that commits without pause
    // outruns it and the log grows without end (gigabytes in a first sync), and the disk's
    // writeback of it stalls the commits. Past this many pages keep_up() holds such a writer.
    static constexpr int kBehind = 4 * kPages;
    static constexpr std::chrono::milliseconds kKeepUpWait{2000};

    Checkpoints() = default;
    ~Checkpoints();
    Checkpoints(const Checkpoints&) = delete;
    Checkpoints& operator=(const Checkpoints&) = delete;

    // Starts the task ("checkpoints" in service_status) and hands it the main connection's
    // checkpoints; a state without a database file keeps SQLite's own.
    void start(const AppState& s);
    // Gives the checkpoints back to the main connection's commits and ends the task.
    void stop();
    // Hands a main connection opened again (after a swap) to the running task.
    void attach(db::Db& main);
    // For a writer of many parts, before each, without the database held: once the log has
    // outgrown kBehind pages, waits (at most kKeepUpWait) until a checkpoint has folded all of
    // it, and while the task starts a log it folded over, for that; a log folded whole that the
    // task could not start over is started here. Then reads the stretch of the log the next
    // commits write over (warm_log).
    void keep_up();
    // For a writer of many parts, before each, instead of taking the database: keep_up(), then
    // the database, once a transaction begun under it would not start the log over (its commit
    // would sync the log under the database); such a log is started over first, without it.
    Guarded<db::Db>::Guard lock_part(const AppState& s);
    // While held no checkpoint runs, so no connection of the task is open on the file.
    std::unique_lock<std::mutex> pause() { return std::unique_lock(run_); }

private:
    static int on_commit(void* self, sqlite3* db, const char* name, int pages);
    void wake();
    void folded(bool all, bool restart_due);
    void restarting(bool now);
    void restart_log();
    void warm_log();
    void forget_warmed();

    std::atomic<int> log_pages_{0};  // the log's length after the last commit
    std::atomic<bool> restart_due_{false};  // folded whole, not started over, and no commit since
    std::mutex fold_mutex_;
    std::condition_variable fold_cv_;
    std::uint64_t folds_ = 0;  // checkpoints that folded the whole log
    bool restarting_ = false;  // under fold_mutex_: the task is starting a log it folded over
    std::mutex run_;
    std::mutex task_mutex_;
    std::shared_ptr<BackgroundTask> task_;
    std::weak_ptr<Guarded<db::Db>> db_;
    std::string path_;  // under run_
    std::mutex warm_mutex_;
    std::string log_path_;         // under warm_mutex_
    // Under warm_mutex_: how far the log has been read ahead of the writer, and the log's length
    // then (a shorter log since was started again), with what follows.
    std::int64_t warmed_to_ = 0;
    std::int64_t warmed_pages_ = 0;
    bool warmed_to_end_ = false;  // the last reading stopped at the file's end
    std::int64_t frame_ = 0;      // a frame's bytes, from the log's header once read
};

// Starts the checkpoints of `s`; they stop when the handle is dropped.
std::shared_ptr<void> start_checkpoints(const AppState& s);

}  // namespace tarvik
