#include "state/checkpoints.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/locks.h"
#include "core/log.h"
#include "state/task.h"

namespace tarvik {

Checkpoints::~Checkpoints() { stop(); }

int Checkpoints::on_commit(void* self, sqlite3*, const char*, int pages) {
    auto* c = static_cast<Checkpoints*>(self);
    c->log_pages_.store(pages, std::memory_order_relaxed);
    c->restart_due_.store(false, std::memory_order_relaxed);  // this commit started the log again, if it could
    if (pages >= kPages) c->wake();
    return SQLITE_OK;
}

void Checkpoints::folded(bool all) {
    {
        std::lock_guard lock(fold_mutex_);
        if (all) {
            log_pages_.store(0, std::memory_order_relaxed);  // the next commit says how long it is again
            restart_due_.store(true, std::memory_order_relaxed);
        }
        ++folds_;
    }
    fold_cv_.notify_all();
}

void Checkpoints::keep_up() {
    if (log_pages_.load(std::memory_order_relaxed) >= kBehind) {
        assert_database_not_held("the folding of the write-ahead log");
        const auto until = std::chrono::steady_clock::now() + kKeepUpWait;
        // A run may fold only part of the log while a reader still needs the rest: the task is
        // woken again until one folds it all.
        while (log_pages_.load(std::memory_order_relaxed) >= kBehind && std::chrono::steady_clock::now() < until) {
            std::unique_lock lock(fold_mutex_);
            const std::uint64_t seen = folds_;
            lock.unlock();
            wake();
            lock.lock();
            fold_cv_.wait_until(lock,
                                std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
                                [&] { return folds_ != seen; });
        }
    }
    if (restart_due_.exchange(false, std::memory_order_relaxed)) restart_log();
}

void Checkpoints::restart_log() {
    assert_database_not_held("the restart of the write-ahead log");
    std::lock_guard run(run_);
    if (path_.empty()) return;
    auto conn = db::Db::open_raw(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!conn) return;
    // The commit that writes the log from its beginning again syncs the log's header, which waits
    // for the disk; made here, on a connection of its own, it waits with no one holding the
    // database. Rewriting the user version is the smallest commit there is. A writer already at
    // work (no wait for it) starts the log itself.
    auto done = conn->exec_batch("PRAGMA busy_timeout = 0; PRAGMA synchronous = NORMAL; BEGIN IMMEDIATE");
    if (!done) return;
    auto version = conn->scalar_int("PRAGMA user_version");
    if (version) done = conn->exec_batch(fmt::format("PRAGMA user_version = {}; COMMIT", *version));
    if (!version || !done) (void)conn->exec_batch("ROLLBACK");
}

void Checkpoints::wake() {
    std::lock_guard lock(task_mutex_);
    if (task_) task_->wake();
}

void Checkpoints::attach(db::Db& main) {
    {
        std::lock_guard lock(task_mutex_);
        if (!task_) return;
    }
    if (main) sqlite3_wal_hook(main.raw(), &Checkpoints::on_commit, this);
}

void Checkpoints::start(const AppState& s) {
    if (!s.readers || !s.db) return;
    const std::string path = s.db_path.string();
    {
        std::lock_guard lock(task_mutex_);
        if (task_) return;
        task_ = BackgroundTask::start(s, {.name = "checkpoints", .first = std::nullopt}, [this, path](TaskRun&) -> TaskDue {
            std::lock_guard run(run_);
            // A connection of its own for each run, closed after it, so none stays open on the
            // file when a restore replaces it.
            auto conn = db::Db::open_raw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
            if (!conn) {
                log_warn("checkpoint: {}", conn.error().display());
                return std::nullopt;
            }
            // A connection finds the log on its first read; until then it checkpoints nothing.
            if (auto read = conn->exec_batch("PRAGMA schema_version"); !read) {
                log_warn("checkpoint: {}", read.error().display());
                return std::nullopt;
            }
            // Passive: it copies what no reader still needs and never waits for the writer.
            int log = -1, copied = -1;
            const int rc = sqlite3_wal_checkpoint_v2(conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
            if (rc != SQLITE_OK && rc != SQLITE_BUSY) log_warn("checkpoint: {}", sqlite3_errstr(rc));
            folded(rc == SQLITE_OK && copied == log);
            return std::nullopt;
        });
    }
    {
        std::lock_guard run(run_);
        path_ = path;
    }
    db_ = s.db;
    auto db = s.db->lock();
    attach(*db);
}

void Checkpoints::stop() {
    if (auto guarded = db_.lock()) {
        auto db = guarded->lock();
        if (*db) sqlite3_wal_autocheckpoint(db->raw(), kPages);
    }
    std::shared_ptr<BackgroundTask> task;
    {
        std::lock_guard lock(task_mutex_);
        task = std::move(task_);
    }
    if (task) task->stop();
    log_pages_.store(0, std::memory_order_relaxed);  // nobody is held for a task that is gone
    restart_due_.store(false, std::memory_order_relaxed);
    fold_cv_.notify_all();
}

std::shared_ptr<void> start_checkpoints(const AppState& s) {
    if (!s.checkpoints) return {};
    s.checkpoints->start(s);
    auto held = s.checkpoints;
    return std::shared_ptr<void>(nullptr, [held](void*) { held->stop(); });
}

}  // namespace tarvik
