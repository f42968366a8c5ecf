#pragma once
// The write-ahead log is checkpointed into the database file by a task of its own, not by the
// commit that fills it: a checkpoint writes and syncs the file, which on a busy disk takes
// hundreds of milliseconds, and a commit runs while it holds the database lock. For the same
// reason the task itself resets a log it checkpointed whole (the next writer then writes it from
// its beginning): the commit that resets the log syncs the log's header.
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
    // The log is checkpointed once it holds this many pages (SQLite's own default).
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
    // outgrown kBehind pages, waits (at most kKeepUpWait) until a checkpoint has copied all of
    // it back, and while the task resets a log it checkpointed, for that; a log checkpointed whole
    // that the task could not reset is reset here. Then reads the stretch of the log the next
    // commits write over (warm_log).
    void keep_up();
    // For a writer of many parts, before each, instead of taking the database: keep_up(), then
    // the database, once a transaction begun under it would not reset the log (its commit would
    // sync the log's header under the database); such a log is reset first, without it.
    Guarded<db::Db>::Guard lock_part(const AppState& s);
    // While held no checkpoint runs, so no connection of the task is open on the file.
    std::unique_lock<std::mutex> pause() { return std::unique_lock(run_); }

private:
    static int on_commit(void* self, sqlite3* db, const char* name, int pages);
    void wake();
    void checkpointed(bool all, bool reset_due);
    void resetting(bool now);
    void reset_log();
    void warm_log();
    void forget_warmed();

    std::atomic<int> log_pages_{0};  // the log's length after the last commit
    std::atomic<bool> reset_due_{false};  // checkpointed whole, not reset, and no commit since
    std::mutex checkpoint_mutex_;
    std::condition_variable checkpoint_cv_;
    std::uint64_t full_checkpoints_ = 0;  // checkpoints that copied back the whole log
    bool resetting_ = false;  // under checkpoint_mutex_: the task is resetting a log it checkpointed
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
