/*
 * Gives SQLite's connections, statements and transactions owners that clean up after themselves,
 * and turns its result codes into AppError values. Db compiles statements either afresh or through
 * a cache of idle ones, to which a cached Statement hands its handle back when dropped.
 * Transaction and ReadSnapshot keep a pointer to their Db, so they have to end before it is closed
 * or moved.
 */
#include "db/connection.h"
#include "db/name_keys.h"

#include <atomic>
#include <unordered_map>

#include <fmt/format.h>

#include "core/files.h"

namespace tarvik::db {

namespace {

// The engine's failures a user can act on carry a code, so the page words them in its language;
// the others (a broken query, a constraint) keep only their text.
AppError with_engine_code(AppError e) {
    // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 &
    // 0xff is 10, SQLITE_IOERR.
    switch (e.sqlite_code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return std::move(e).with(err::db_busy);
        case SQLITE_FULL: return std::move(e).with(err::db_full);
        case SQLITE_READONLY:
        case SQLITE_PERM: return std::move(e).with(err::db_read_only);
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return std::move(e).with(err::db_damaged);
        case SQLITE_CANTOPEN: return std::move(e).with(err::db_cannot_open);
        case SQLITE_IOERR: return std::move(e).with(err::db_io);
        default: return e;
    }
}

}  // namespace

AppError db_error(sqlite3* handle, int rc) {
    AppError e{ErrorKind::Db, {}, rc, false};
    // The handle describes only its latest failed call, so this has to run before anything else
    // uses the connection. Without a handle, only the general text for `rc` is available.
    if (handle) {
        e.sqlite_code = sqlite3_extended_errcode(handle);
        e.message = sqlite3_errmsg(handle);
    } else {
        e.message = sqlite3_errstr(rc);
    }
    return with_engine_code(std::move(e));
}

Statement& Statement::bind(int idx, std::nullptr_t) {
    sqlite3_bind_null(st_, idx);
    return *this;
}
Statement& Statement::bind(int idx, std::int64_t v) {
    sqlite3_bind_int64(st_, idx, v);
    return *this;
}
Statement& Statement::bind(int idx, double v) {
    sqlite3_bind_double(st_, idx, v);
    return *this;
}
Statement& Statement::bind(int idx, std::string_view v) {
    // SQLite binds a null pointer as NULL, so a view without data is given "" to stay an empty
    // text.
    sqlite3_bind_text64(st_, idx, v.data() ? v.data() : "", v.size(), borrow_texts_ ? SQLITE_STATIC : SQLITE_TRANSIENT,
                        SQLITE_UTF8);
    return *this;
}

Statement& Statement::bind_copy(int idx, std::string_view v) {
    sqlite3_bind_text64(st_, idx, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Statement& Statement::bind_blob(int idx, std::string_view bytes) {
    sqlite3_bind_blob64(st_, idx, bytes.data() ? bytes.data() : "", bytes.size(),
                        borrow_texts_ ? SQLITE_STATIC : SQLITE_TRANSIENT);
    return *this;
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(db_error(db_, rc));
}

Status Statement::run() {
    while (TRY(step())) {
    }
    return {};
}

Status Statement::reset() {
    // sqlite3_reset reports the failure of the last step once more, so an error here need not be a
    // new one. The bindings are cleared in either case, which drops pointers to borrowed texts.
    int rc = sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    if (rc != SQLITE_OK) return std::unexpected(db_error(db_, rc));
    return {};
}

std::string Statement::col_text(int col) const {
    // The text is fetched before its size because fetching may convert the value, and the size has
    // to be that of the converted text. NULL comes back as an empty string; col_opt_text tells the
    // two apart.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    if (!p) return {};
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

std::optional<std::string> Statement::col_opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return col_text(col);
}

std::optional<std::int64_t> Statement::col_opt_int(int col) const {
    if (is_null(col)) return std::nullopt;
    return col_int(col);
}

std::optional<double> Statement::col_opt_double(int col) const {
    if (is_null(col)) return std::nullopt;
    return col_double(col);
}

Status make_database_files_private(const std::string& path, bool create) {
    TRY(make_private_file(path, create));
    for (const char* suffix : {"-wal", "-shm", "-journal"}) TRY(make_private_file(path + suffix));
    return {};
}

Result<Db> Db::open_raw(const std::string& path, int flags) {
    // Names SQLite does not treat as a file on disk are left to it.
    bool on_disk = !path.empty() && path != ":memory:" && !path.starts_with("file:");
    // Before the open, so a new file never exists with the umask's wider mode, and an older
    // one is tightened before SQLite copies its mode onto new -wal and -shm files.
    // A failure here is left for SQLite to report in its own words.
    bool private_files = on_disk && (flags & SQLITE_OPEN_CREATE);
    if (private_files) (void)make_database_files_private(path, true);
    sqlite3* h = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &h, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and has to be
        // closed, so the error is read first.
        AppError e = db_error(h, rc);
        sqlite3_close_v2(h);
        return std::unexpected(e);
    }
    sqlite3_extended_result_codes(h, 1);
    // From here the handle has an owner, so the early returns below close it.
    Db db(h);
    // Repeated because the first result was ignored; this time a failure ends the open.
    if (private_files) TRY(make_database_files_private(path));
    // Any connection may write a client, whose name key a trigger computes with it.
    TRY(register_name_key_function(db));
    return db;
}

Result<Statement> Db::prepare(std::string_view sql) {
    sqlite3_stmt* st = nullptr;
    // The length is passed because the view need not end in a NUL. Only the first statement of the
    // text is compiled.
    int rc = sqlite3_prepare_v2(h_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(db_error(h_, rc));
    return Statement(h_, st);
}

struct StatementCache {
    // Holds idle statements only; one in use belongs to its Statement and is finalized or returned
    // by it.
    std::unordered_map<std::string, sqlite3_stmt*> idle;
    ~StatementCache() {
        for (auto& [sql, st] : idle) sqlite3_finalize(st);
    }
};

namespace {
constexpr std::size_t kMaxCachedStatements = 128;
// Passed as a function pointer because the header knows StatementCache only as an incomplete type,
// which it could not delete itself.
void drop_cache(StatementCache* c) { delete c; }
}  // namespace

void give_back(StatementCache* cache, std::string&& sql, sqlite3_stmt* st) {
    // Reset before it is kept, so an idle statement neither holds a read open nor points at texts
    // its last user lent it.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    // When two nested uses of one text end, the first to return is kept and the second finalized.
    // A full cache finalizes the newcomer and evicts nothing.
    if (cache->idle.size() >= kMaxCachedStatements || cache->idle.contains(sql)) {
        sqlite3_finalize(st);
        return;
    }
    cache->idle.emplace(std::move(sql), st);
}

Result<Statement> Db::prepare_cached(std::string_view sql) {
    if (!cache_) cache_ = {new StatementCache, drop_cache};
    std::string key(sql);
    // A statement in use is out of the cache, so a nested use of the same text prepares anew.
    if (auto node = cache_->idle.extract(key)) return Statement(h_, node.mapped(), cache_.get(), std::move(key));
    sqlite3_stmt* st = nullptr;
    // The persistent flag tells SQLite the statement will live long, so it spares the small
    // lookaside memory meant for short-lived allocations.
    int rc = sqlite3_prepare_v3(h_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(db_error(h_, rc));
    return Statement(h_, st, cache_.get(), std::move(key));
}

Status Db::exec_batch(std::string_view sql) {
    // Copied because sqlite3_exec needs a NUL at the end. It stops at the first failing statement,
    // and outside a transaction the earlier ones stay in effect.
    std::string text(sql);
    char* msg = nullptr;
    int rc = sqlite3_exec(h_, text.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        AppError e{ErrorKind::Db, msg ? msg : sqlite3_errstr(rc), sqlite3_extended_errcode(h_), false};
        sqlite3_free(msg);
        return std::unexpected(with_engine_code(std::move(e)));
    }
    return {};
}

void Db::close() {
    cache_.reset();  // its statements are finalized before the connection closes
    if (h_) sqlite3_close_v2(h_);
    h_ = nullptr;
}

Result<Transaction> Transaction::begin(Db& db) {
    if (!db.in_transaction()) {
        // IMMEDIATE takes the write lock now, so a busy database is reported here and not at a
        // later write.
        TRY(db.exec_batch("BEGIN IMMEDIATE"));
        return Transaction(&db, {});
    }
    static std::atomic<unsigned> counter{0};
    // Nested savepoints need distinct names, because SQLite applies RELEASE and ROLLBACK TO to the
    // latest one of that name. The counter serves the whole process: sp_0, sp_1 and so on.
    std::string sp = fmt::format("sp_{}", counter.fetch_add(1));
    TRY(db.exec_batch(fmt::format("SAVEPOINT {}", sp)));
    return Transaction(&db, std::move(sp));
}

Transaction::~Transaction() {
    if (!db_) return;
    // ROLLBACK TO undoes the work but leaves the savepoint open, hence the RELEASE after it; the
    // caller's own transaction goes on.
    if (savepoint_.empty()) {
        (void)db_->exec_batch("ROLLBACK");
    } else {
        (void)db_->exec_batch(fmt::format("ROLLBACK TO {0}; RELEASE {0}", savepoint_));
    }
}

Status Transaction::commit() {
    if (!db_) return fail(ErrorKind::Other, "transaction already finished");
    // Releasing a savepoint only merges its work into the enclosing transaction, which can still
    // roll it back.
    auto r = savepoint_.empty() ? db_->exec_batch("COMMIT") : db_->exec_batch(fmt::format("RELEASE {}", savepoint_));
    if (!r) return r;  // still open: the destructor rolls it back
    db_ = nullptr;
    return {};
}

Result<ReadSnapshot> ReadSnapshot::begin(Db& db) {
    if (db.in_transaction()) return ReadSnapshot(nullptr);
    // A plain BEGIN takes no lock yet: the state seen is fixed by the first read, not by this
    // call.
    TRY(db.exec_batch("BEGIN"));
    return ReadSnapshot(&db);
}

ReadSnapshot::~ReadSnapshot() {
    // SQLite may have ended the transaction itself after an error, so there may be nothing left to
    // commit.
    if (db_ && db_->in_transaction()) (void)db_->exec_batch("COMMIT");
}

Result<std::optional<std::string>> find_damage(Db& db) {
    // A broken file can fail while the check is being prepared or partway through it. These codes
    // are then returned as a finding, and other errors stay errors.
    auto damaged_code = [](const AppError& e) {
        int primary = e.sqlite_code & 0xff;
        return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
    };
    // Three findings say enough, and the check stops early on a badly broken file.
    auto st = db.prepare("PRAGMA quick_check(3)");
    if (!st) {
        if (damaged_code(st.error())) return std::optional<std::string>(st.error().message);
        return std::unexpected(st.error());
    }
    std::string found;
    for (;;) {
        auto row = st->step();
        if (!row) {
            if (damaged_code(row.error())) return std::optional<std::string>(row.error().message);
            return std::unexpected(row.error());
        }
        if (!*row) break;
        std::string line = st->col_text(0);
        // A whole file gives the single row "ok", which leaves `found` empty and the result none;
        // other rows are findings, joined with "; ".
        if (line == "ok") continue;
        if (!found.empty()) found += "; ";
        found += line;
    }
    if (found.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(found));
}

}  // namespace tarvik::db
