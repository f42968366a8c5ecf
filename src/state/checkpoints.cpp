#include "state/checkpoints.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/locks.h"
#include "core/log.h"
#include "state/task.h"

namespace tarvik {

Checkpoints::~Checkpoints() { stop(); }

int Checkpoints::on_commit(void* self, sqlite3*, const char*, int pages) {
    auto* c = static_cast<Checkpoints*>(self);
    c->log_pages_.store(pages, std::memory_order_relaxed);
    c->reset_due_.store(false, std::memory_order_relaxed);  // this commit started the log again, if it could
    if (pages >= kPages) c->wake();
    return SQLITE_OK;
}

void Checkpoints::checkpointed(bool all, bool reset_due) {
    {
        std::lock_guard lock(checkpoint_mutex_);
        if (all) {
            log_pages_.store(0, std::memory_order_relaxed);  // the next commit says how long it is again
            reset_due_.store(reset_due, std::memory_order_relaxed);
        }
        ++full_checkpoints_;
    }
    checkpoint_cv_.notify_all();
}

void Checkpoints::resetting(bool now) {
    {
        std::lock_guard lock(checkpoint_mutex_);
        resetting_ = now;
    }
    if (!now) checkpoint_cv_.notify_all();
}

void Checkpoints::keep_up() {
    if (log_pages_.load(std::memory_order_relaxed) >= kBehind) {
        assert_database_not_held("the checkpoint of the write-ahead log");
        const auto until = std::chrono::steady_clock::now() + kKeepUpWait;
        // A run may copy back only part of the log while a reader still needs the rest: the
        // task is woken again until one copies it all.
        while (log_pages_.load(std::memory_order_relaxed) >= kBehind && std::chrono::steady_clock::now() < until) {
            std::unique_lock lock(checkpoint_mutex_);
            const std::uint64_t seen = full_checkpoints_;
            lock.unlock();
            wake();
            lock.lock();
            checkpoint_cv_.wait_until(lock,
                                std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
                                [&] { return full_checkpoints_ != seen; });
        }
    }
    {
        // A commit begun now would reset the log itself, under the database.
        std::unique_lock lock(checkpoint_mutex_);
        checkpoint_cv_.wait_for(lock, kKeepUpWait, [&] { return !resetting_; });
    }
    if (reset_due_.exchange(false, std::memory_order_relaxed)) reset_log();
    warm_log();
}

// A frame is a page and a 24-byte header, so a commit writes parts of the system's pages of the
// log file, and the system reads a page it has dropped from memory back before writing part of
// it: under the database, one read from a slow disk makes a hold of a hundred milliseconds. The
// system drops pages used only seconds ago here and there, so the stretch about to be written is
// read just before, by the writer itself (or by the task that reset the log), with
// nothing held.
void Checkpoints::warm_log() {
    // Ahead of the log's end: more than any one part of a batch writes.
    constexpr std::int64_t kAhead = 4 << 20;
    assert_database_not_held("the read-ahead of the write-ahead log");
    std::lock_guard lock(warm_mutex_);
    if (log_path_.empty()) return;
    // After a checkpoint the next commit may reset the log and write it from its beginning.
    const std::int64_t pages = log_pages_.load(std::memory_order_relaxed);
    const auto next_write = [&] { return 32 + pages * frame_; };
    // Most parts find the stretch ahead read already, or read to the file's end, past which the
    // log only grows until it is reset, and touch no file.
    if (frame_ > 0 && pages >= warmed_pages_ &&
        (warmed_to_end_ || (warmed_to_ >= next_write() && warmed_to_ - next_write() > kAhead - kAhead / 4))) {
        warmed_pages_ = pages;
        return;
    }
    const int fd = ::open(log_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (frame_ == 0) {
        std::array<unsigned char, 32> header{};
        if (::pread(fd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size())) {
            const std::uint32_t page = (std::uint32_t{header[8]} << 24) | (std::uint32_t{header[9]} << 16) |
                                       (std::uint32_t{header[10]} << 8) | header[11];
            const std::int64_t size = page == 1 ? 65536 : page;
            if (size >= 512 && size <= 65536) frame_ = 24 + size;
        }
    }
    struct stat st {};
    if (frame_ > 0 && ::fstat(fd, &st) == 0) {
        const std::int64_t next = next_write();
        if (pages < warmed_pages_ || warmed_to_ < next) {
            warmed_to_ = next;
            warmed_to_end_ = false;
        }
        warmed_pages_ = pages;
        // Past the file's end a write reads nothing back.
        const std::int64_t end = std::min<std::int64_t>(next + kAhead, st.st_size);
        if (end > warmed_to_ && (end == st.st_size || end - warmed_to_ >= kAhead / 4)) {
            thread_local std::vector<char> buffer(256 << 10);
            for (std::int64_t at = warmed_to_; at < end;) {
                const ssize_t n = ::pread(fd, buffer.data(), std::min<std::int64_t>(buffer.size(), end - at), at);
                if (n <= 0) break;
                at += n;
            }
            warmed_to_ = end;
        }
        warmed_to_end_ = warmed_to_ >= st.st_size;
    }
    ::close(fd);
}

namespace {

// The commit that writes the log from its beginning again syncs the log's header, which waits
// for the disk; made on a connection of the task's, it waits with no one holding the database.
// Rewriting the user version is the smallest commit there is. A writer at work is waited for a
// moment (its transaction, begun before the checkpoint, does not reset the log); after that it starts
// the log itself.
bool reset_on(db::Db& conn) {
    // Polled every millisecond: the writer's transactions are short, and it waits for this one.
    sqlite3_busy_handler(
        conn.raw(),
        [](void*, int tries) {
            if (tries >= 250) return 0;
            ::usleep(1000);
            return 1;
        },
        nullptr);
    auto done = conn.exec_batch("PRAGMA synchronous = NORMAL; BEGIN IMMEDIATE");
    if (!done) return false;
    auto version = conn.scalar_int("PRAGMA user_version");
    if (version) done = conn.exec_batch(fmt::format("PRAGMA user_version = {}; COMMIT", *version));
    if (!version || !done) (void)conn.exec_batch("ROLLBACK");
    return version && done;
}

// Whether the log was checkpointed whole and not reset, so that a transaction begun now resets
// it in its commit. Read from the log's index in shared memory, whose layout SQLite documents as
// its own (not part of the file format): trusted only while it carries the version this was
// written for and both copies of its header agree (SQLite writes the second copy first, then the
// first); otherwise the answer is no and the writer resets the log itself, as it would without
// this read. Offsets: the header's frame count (mxFrame) at byte 16 of each 48-byte copy, the
// frames copied back (nBackfill) at byte 96.
bool checkpointed_not_reset(db::Db& db) {
    constexpr std::uint32_t kIndexVersion = 3007000;
    constexpr std::size_t kHeaderWords = 48 / 4;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
        return false;
    volatile void* region = nullptr;
    if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK || !region) return false;
    const auto* words = static_cast<const volatile std::uint32_t*>(region);
    std::array<std::uint32_t, 2 * kHeaderWords> header{};
    for (std::size_t i = 0; i < header.size(); ++i) header[i] = words[i];
    const std::uint32_t backfilled = words[96 / 4];
    if (header[0] != kIndexVersion) return false;
    if (!std::equal(header.begin(), header.begin() + kHeaderWords, header.begin() + kHeaderWords)) return false;
    const std::uint32_t frames = header[16 / 4];
    return frames > 0 && backfilled == frames;
}

}  // namespace

Guarded<db::Db>::Guard Checkpoints::lock_part(const AppState& s) {
    keep_up();
    {
        // Without the task the file may keep no log at all.
        std::lock_guard lock(warm_mutex_);
        if (log_path_.empty()) return lock_db(s);
    }
    for (int tries = 0; tries < 2; ++tries) {
        {
            auto db = lock_db(s);
            if (!*db || !checkpointed_not_reset(*db)) return db;
        }
        reset_log();
    }
    return lock_db(s);
}

void Checkpoints::reset_log() {
    assert_database_not_held("the reset of the write-ahead log");
    std::lock_guard run(run_);
    if (path_.empty()) return;
    auto conn = db::Db::open_raw(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (conn) (void)reset_on(*conn);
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
    forget_warmed();
}

// A file opened anew (or again, after a swap) has had none of its log read ahead.
void Checkpoints::forget_warmed() {
    std::lock_guard lock(warm_mutex_);
    warmed_to_ = warmed_pages_ = frame_ = 0;
    warmed_to_end_ = false;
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
            // A log checkpointed whole (all the frames it found, and no writer added more since)
            // is reset at once, so that no writer's commit does it, waiting for the disk
            // under the database; its beginning is read for the writers that come next.
            const bool whole = rc == SQLITE_OK && log > 0 && copied == log && checkpointed_not_reset(*conn);
            if (whole) resetting(true);
            const bool reset = whole && reset_on(*conn);
            checkpointed(whole || (rc == SQLITE_OK && log == 0), whole && !reset);
            if (whole) resetting(false);
            if (reset) warm_log();
            return std::nullopt;
        });
    }
    {
        std::lock_guard run(run_);
        path_ = path;
    }
    {
        std::lock_guard lock(warm_mutex_);
        log_path_ = path + "-wal";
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
    {
        std::lock_guard lock(warm_mutex_);
        log_path_.clear();
    }
    log_pages_.store(0, std::memory_order_relaxed);  // nobody is held for a task that is gone
    reset_due_.store(false, std::memory_order_relaxed);
    checkpoint_cv_.notify_all();
}

std::shared_ptr<void> start_checkpoints(const AppState& s) {
    if (!s.checkpoints) return {};
    s.checkpoints->start(s);
    auto held = s.checkpoints;
    return std::shared_ptr<void>(nullptr, [held](void*) { held->stop(); });
}

}  // namespace tarvik
