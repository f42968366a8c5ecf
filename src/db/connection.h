#pragma once
// Thin RAII layer over the SQLite C interface; every failure is an AppError of kind Db.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace tarvik::db {

AppError db_error(sqlite3* handle, int rc);

// The prepared statements a connection keeps for reuse (Db::prepare_cached).
struct StatementCache;
void give_back(StatementCache* cache, std::string&& sql, sqlite3_stmt* st);

class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
    Statement(sqlite3* db, sqlite3_stmt* st, StatementCache* home, std::string sql)
        : db_(db), st_(st), home_(home), sql_(std::move(sql)) {}
    Statement(Statement&& o) noexcept
        : db_(o.db_),
          st_(std::exchange(o.st_, nullptr)),
          home_(std::exchange(o.home_, nullptr)),
          sql_(std::move(o.sql_)),
          borrow_texts_(o.borrow_texts_) {}
    Statement& operator=(Statement&& o) noexcept {
        if (this != &o) {
            finalize();
            db_ = o.db_;
            st_ = std::exchange(o.st_, nullptr);
            home_ = std::exchange(o.home_, nullptr);
            sql_ = std::move(o.sql_);
            borrow_texts_ = o.borrow_texts_;
        }
        return *this;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { finalize(); }

    // Parameters are 1-based, as in the SQL text (?1, ?2 ...).
    Statement& bind(int idx, std::nullptr_t);
    Statement& bind(int idx, std::int64_t v);
    Statement& bind(int idx, int v) { return bind(idx, static_cast<std::int64_t>(v)); }
    Statement& bind(int idx, bool v) { return bind(idx, static_cast<std::int64_t>(v ? 1 : 0)); }
    Statement& bind(int idx, double v);
    Statement& bind(int idx, std::string_view v);
    // Always copied, for a text that does not outlive the call.
    Statement& bind_copy(int idx, std::string_view v);
    // Bytes as a BLOB, borrowed or copied as texts are.
    Statement& bind_blob(int idx, std::string_view bytes);
    Statement& bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
    Statement& bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
    template <class T>
    Statement& bind(int idx, const std::optional<T>& v) {
        return v ? bind(idx, *v) : bind(idx, nullptr);
    }
    // Texts bound from now on are not copied: the caller keeps them as they are until the
    // statement is reset. For bulk writes from records that stay put meanwhile.
    void borrow_texts(bool on) { borrow_texts_ = on; }
    template <class... Args>
    Statement& bind_all(const Args&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps until done; for statements that return no rows.
    Status run();
    Status reset();

    bool is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
    std::int64_t col_int(int col) const { return sqlite3_column_int64(st_, col); }
    double col_double(int col) const { return sqlite3_column_double(st_, col); }
    bool col_bool(int col) const { return col_int(col) != 0; }
    std::string col_text(int col) const;
    std::optional<std::string> col_opt_text(int col) const;
    std::optional<std::int64_t> col_opt_int(int col) const;
    std::optional<double> col_opt_double(int col) const;
    int column_count() const { return sqlite3_column_count(st_); }
    std::string column_name(int col) const { return sqlite3_column_name(st_, col); }

    sqlite3_stmt* raw() const { return st_; }

private:
    void finalize() {
        if (st_ && home_)
            give_back(home_, std::move(sql_), st_);
        else if (st_)
            sqlite3_finalize(st_);
        st_ = nullptr;
        home_ = nullptr;
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt* st_ = nullptr;
    StatementCache* home_ = nullptr;  // a cached statement goes back there, reset, when done
    std::string sql_;
    bool borrow_texts_ = false;
};

class Db {
public:
    Db() = default;
    explicit Db(sqlite3* h) : h_(h) {}
    Db(Db&& o) noexcept : h_(std::exchange(o.h_, nullptr)), cache_(std::move(o.cache_)) {}
    Db& operator=(Db&& o) noexcept {
        if (this != &o) {
            close();
            h_ = std::exchange(o.h_, nullptr);
            cache_ = std::move(o.cache_);
        }
        return *this;
    }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db() { close(); }

    // Opens without configuring anything; see open_database for the application's connection.
    // With SQLITE_OPEN_CREATE a file path is made private first (make_database_files_private).
    static Result<Db> open_raw(const std::string& path, int flags);

    Result<Statement> prepare(std::string_view sql);
    // The same, reusing a statement this connection prepared before for the same text; it goes
    // back reset when the Statement is dropped, which must be before the connection closes.
    // For the few statements run on every call of a frequent command.
    Result<Statement> prepare_cached(std::string_view sql);
    template <class... Args>
    Result<Statement> query(std::string_view sql, const Args&... args) {
        auto st = TRY(prepare(sql));
        st.bind_all(args...);
        return st;
    }
    // Runs one statement with bound values to completion; returns the number of changed rows.
    template <class... Args>
    Result<int> execute(std::string_view sql, const Args&... args) {
        auto st = TRY(query(sql, args...));
        TRY(st.run());
        return changes();
    }
    // First column of the first row as an integer (0 when there is no row).
    template <class... Args>
    Result<std::int64_t> scalar_int(std::string_view sql, const Args&... args) {
        auto st = TRY(query(sql, args...));
        if (!TRY(st.step())) return std::int64_t{0};
        return st.col_int(0);
    }
    // Runs a batch of statements separated by semicolons, with no bound values.
    Status exec_batch(std::string_view sql);

    std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(h_); }
    int changes() const { return sqlite3_changes(h_); }
    bool in_transaction() const { return sqlite3_get_autocommit(h_) == 0; }
    sqlite3* raw() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void close();

private:
    sqlite3* h_ = nullptr;
    std::unique_ptr<StatementCache, void (*)(StatementCache*)> cache_{nullptr, nullptr};
};

// Leaves the database file and its -wal, -shm and -journal companions, where they exist, to
// their owner alone; the database file itself is created (empty, 0600) when `create` is set.
// SQLite gives the companions it creates the database file's mode, so they follow it.
// Io error naming the file.
Status make_database_files_private(const std::string& path, bool create = false);

// Writes that belong together. Outside a transaction it begins one; inside one it takes a
// savepoint, so a unit of work composes with the caller's transaction. Rolls back unless
// commit() succeeded.
class Transaction {
public:
    static Result<Transaction> begin(Db& db);
    Transaction(Transaction&& o) noexcept
        : db_(std::exchange(o.db_, nullptr)), savepoint_(std::move(o.savepoint_)) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Status commit();

private:
    Transaction(Db* db, std::string sp) : db_(db), savepoint_(std::move(sp)) {}
    Db* db_ = nullptr;
    std::string savepoint_;  // empty: a top-level transaction
};

// Several reads that must see one state of the file, also on a reader connection that no lock
// keeps still beside the writer: a read transaction, ended when the snapshot goes. Inside a
// caller's transaction it adds nothing.
class ReadSnapshot {
public:
    static Result<ReadSnapshot> begin(Db& db);
    ReadSnapshot(ReadSnapshot&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(ReadSnapshot&&) = delete;
    ~ReadSnapshot();

private:
    explicit ReadSnapshot(Db* db) : db_(db) {}
    Db* db_ = nullptr;
};

// What `PRAGMA quick_check` finds wrong with the file the connection is on (every page read,
// every b-tree walked; indexes are not compared with their tables): none when it is whole, else
// its first findings. A file the engine calls malformed or no database while checking is
// damaged too; an error only when the check could not run for another reason.
Result<std::optional<std::string>> find_damage(Db& db);

}  // namespace tarvik::db
