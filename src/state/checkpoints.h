#pragma once
// The write-ahead log is folded into the database file by a task of its own, not by the commit
// that fills it: a checkpoint writes and syncs the file, which on a busy disk takes hundreds of
// milliseconds, and a commit runs while it holds the database lock.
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
    // it; a log folded whole is then started again from its beginning here.
    void keep_up();
    // While held no checkpoint runs, so no connection of the task is open on the file.
    std::unique_lock<std::mutex> pause() { return std::unique_lock(run_); }

private:
    static int on_commit(void* self, sqlite3* db, const char* name, int pages);
    void wake();
    void folded(bool all);
    void restart_log();

    std::atomic<int> log_pages_{0};  // the log's length after the last commit
    std::atomic<bool> restart_due_{false};  // folded whole, and no commit since
    std::mutex fold_mutex_;
    std::condition_variable fold_cv_;
    std::uint64_t folds_ = 0;  // checkpoints that folded the whole log
    std::mutex run_;
    std::mutex task_mutex_;
    std::shared_ptr<BackgroundTask> task_;
    std::weak_ptr<Guarded<db::Db>> db_;
    std::string path_;  // under run_
};

// Starts the checkpoints of `s`; they stop when the handle is dropped.
std::shared_ptr<void> start_checkpoints(const AppState& s);

}  // namespace tarvik
