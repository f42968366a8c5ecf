#include "state/checkpoints.h"

#include <sqlite3.h>

#include "core/log.h"
#include "state/task.h"

namespace tarvik {

Checkpoints::~Checkpoints() { stop(); }

int Checkpoints::on_commit(void* self, sqlite3*, const char*, int pages) {
    if (pages >= kPages) static_cast<Checkpoints*>(self)->wake();
    return SQLITE_OK;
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
            const int rc = sqlite3_wal_checkpoint_v2(conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            if (rc != SQLITE_OK && rc != SQLITE_BUSY) log_warn("checkpoint: {}", sqlite3_errstr(rc));
            return std::nullopt;
        });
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
}

std::shared_ptr<void> start_checkpoints(const AppState& s) {
    if (!s.checkpoints) return {};
    s.checkpoints->start(s);
    auto held = s.checkpoints;
    return std::shared_ptr<void>(nullptr, [held](void*) { held->stop(); });
}

}  // namespace tarvik
