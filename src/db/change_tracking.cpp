/*
 * Numbers the changes to the tables in kSyncTables from one counter row, through triggers for
 * ordinary writes and through reserved blocks for bulk inserts. ensure_change_tracking compares a
 * count of the schema's objects with the expected total and runs set_up only when they differ or
 * the counter row is gone. set_up repairs the schema, numbers old rows and builds the triggers in
 * one transaction. BulkNumbering takes its block from the same counter and may switch the
 * connection's triggers off until it is destroyed.
 */
#include "db/change_tracking.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/name_keys.h"
#include "db/tables.h"

namespace tarvik::db {

namespace {

// Each statement here can run again on a database that already has some of the objects. IF NOT
// EXISTS leaves an existing table's columns as they are, though, so a column added to a definition
// here also needs an ALTER in set_up and a term in presence_query.
constexpr std::string_view kHelperSql = R"sql(
CREATE TABLE IF NOT EXISTS sync_change_counter (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    value INTEGER NOT NULL
);
-- Received rows that failed to apply, one per peer and record, at most a few thousand per peer.
-- state: 'waiting' rows are tried again after each pull (a parent not here yet, a clash that a
-- later change mends); 'rejected' rows hold values this schema can never store and are not
-- tried again. Both are shown per peer, replaced by a newer copy of their record, and removed
-- with their peer. A further state is a new word here and in sync/replication.cpp's retry.
CREATE TABLE IF NOT EXISTS sync_pending (
    peer_id TEXT NOT NULL,
    table_name TEXT NOT NULL,
    record_uid TEXT NOT NULL,
    row_json TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 1,
    last_error TEXT NOT NULL DEFAULT '',
    first_failed TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'waiting',
    PRIMARY KEY (peer_id, table_name, record_uid)
);
-- A received reference written as NULL because its row was not here yet.
CREATE TABLE IF NOT EXISTS sync_unresolved_refs (
    table_name TEXT NOT NULL,
    record_uid TEXT NOT NULL,
    column_name TEXT NOT NULL,
    ref_table TEXT NOT NULL,
    ref_uid TEXT NOT NULL,
    PRIMARY KEY (table_name, record_uid, column_name)
);
CREATE INDEX IF NOT EXISTS idx_sync_unresolved_refs_target ON sync_unresolved_refs(ref_table, ref_uid);
-- Stock levels that received rows touched, summed again from the movements when a pull settles.
CREATE TABLE IF NOT EXISTS sync_stock_dirty (
    product_id INTEGER NOT NULL,
    shop_id INTEGER NOT NULL,
    PRIMARY KEY (product_id, shop_id)
) WITHOUT ROWID;
)sql";

// Made after the columns they name exist (an older sync_pending gains its state first).
constexpr std::string_view kLateSql = R"sql(
CREATE INDEX IF NOT EXISTS idx_sync_pending_state ON sync_pending(peer_id, state);
)sql";
// The sums of one level, each read from one index alone.
constexpr std::string_view kMovementIndexSql = R"sql(
CREATE INDEX IF NOT EXISTS idx_stock_movements_level
    ON stock_movements(product_id, shop_id, deleted, movement_type, quantity);
CREATE INDEX IF NOT EXISTS idx_stock_movements_level_in
    ON stock_movements(product_id, target_shop_id, deleted, quantity) WHERE movement_type = 'transfer';
)sql";

// Has to match what the three batches above create. An object left out of this list would not be
// noticed when it goes missing, and a name that nothing creates would keep the count short and
// send every start through set_up.
constexpr std::string_view kHelperNames[] = {"sync_change_counter",
                                             "sync_pending",
                                             "sync_unresolved_refs",
                                             "idx_sync_unresolved_refs_target",
                                             "sync_stock_dirty",
                                             "idx_sync_pending_state",
                                             "idx_stock_movements_level",
                                             "idx_stock_movements_level_in"};

std::string insert_trigger(std::string_view t) { return fmt::format("sync_seq_ins_{}", t); }
std::string update_trigger(std::string_view t) { return fmt::format("sync_seq_upd_{}", t); }
std::string seq_index(std::string_view t) { return fmt::format("idx_{}_sync_seq", t); }
// Used both to write the trigger's condition and to search for it in the stored trigger text, so
// the two have to stay identical. IS treats two NULLs as equal, where = would give NULL and the
// condition would not hold.
std::string local_unchanged(std::string_view column) { return fmt::format("NEW.\"{0}\" IS OLD.\"{0}\"", column); }

// One query over the schema listing every object this sets up.
const std::string& presence_query() {
    // Built on the first call and reused afterwards.
    static const std::string sql = [] {
        std::string names;
        auto add = [&](std::string_view n) { names += fmt::format("{}'{}'", names.empty() ? "" : ", ", n); };
        for (auto n : kHelperNames) add(n);
        for (auto t : kSyncTables) {
            add(insert_trigger(t));
            add(update_trigger(t));
            add(seq_index(t));
        }
        // The columns added to a helper table after it was first made count too, and so does
        // an update trigger that leaves out the local columns.
        std::string local;
        // Each subquery adds 1 or 0. A trigger written before a column was listed as local lacks
        // its condition, which lowers the sum by one and makes set_up write the trigger again.
        for (const auto& c : kLocalColumns)
            local += fmt::format(
                " + (SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = '{}' AND instr(sql, '{}') > 0)",
                update_trigger(c.table), local_unchanged(c.column));
        return fmt::format(
            "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE name IN ({})) + "
            "(SELECT COUNT(*) FROM pragma_table_info('sync_pending') WHERE name = 'state'){}",
            names, local);
    }();
    return sql;
}
// Must equal the sum presence_query gives on a complete schema: the helper names, two triggers and
// an index per table, one for the state column, and one per local column. With ten tables and two
// local columns that is 8 + 30 + 1 + 2 = 41.
constexpr std::int64_t kObjectCount =
    std::size(kHelperNames) + 3 * std::size(kSyncTables) + 1 + std::size(kLocalColumns);

// Both raise the counter and give the row its value. The update trigger leaves out the update
// that sets the number itself, so neither fires the other, and the one that sets only a column
// the device derives for itself (`local`: those the table has).
std::string trigger_sql(std::string_view t, const std::vector<std::string_view>& local) {
    // The counter is raised before it is read, so the row gets a new number. With the counter at
    // 41, an insert moves it to 42 and writes 42 into the row; that inner update changes sync_seq
    // from NULL to 42, so the update trigger's condition is false.
    constexpr std::string_view kBody =
        "BEGIN\n"
        "    UPDATE sync_change_counter SET value = value + 1 WHERE id = 1;\n"
        "    UPDATE \"{0}\" SET sync_seq = (SELECT value FROM sync_change_counter WHERE id = 1)"
        " WHERE rowid = NEW.rowid;\n"
        "END;\n";
    std::string body = fmt::format(fmt::runtime(kBody), t);
    std::string unchanged;
    // Joined with AND, so an update takes a number only if all the local columns keep their
    // values. A local column is therefore to be written by a statement of its own.
    for (auto c : local) unchanged += " AND " + local_unchanged(c);
    return fmt::format("CREATE TRIGGER \"{}\" AFTER INSERT ON \"{}\"\n{}", insert_trigger(t), t, body) +
           fmt::format("CREATE TRIGGER \"{}\" AFTER UPDATE ON \"{}\" WHEN NEW.sync_seq IS OLD.sync_seq{}\n{}",
                       update_trigger(t), t, unchanged, body);
}

// The order matters: columns come before the indexes that name them, old triggers go before rows
// are numbered, and new triggers come last. Any failed TRY returns early, and the destructor of
// `tx` then rolls the whole set-up back.
Status set_up(Db& db) {
    auto tx = TRY(Transaction::begin(db));
    TRY(db.exec_batch(kHelperSql));
    // What each table has, in one read of the schema.
    struct Shape {
        bool without_rowid = false, numbered = false;
    };
    // The transparent comparator lets find() and contains() look a name up without building a
    // std::string.
    std::map<std::string, Shape, std::less<>> shapes;
    if (TRY(db.scalar_int("SELECT COUNT(*) FROM pragma_table_info('sync_pending') WHERE name = 'state'")) == 0)
        TRY(db.exec_batch("ALTER TABLE sync_pending ADD COLUMN state TEXT NOT NULL DEFAULT 'waiting'"));
    TRY(db.exec_batch(kLateSql));
    {
        // Only ordinary tables of the main schema are read, so a view or virtual table bearing a
        // synchronised name counts as absent.
        auto st = TRY(
            db.prepare("SELECT l.name, l.wr, EXISTS (SELECT 1 FROM pragma_table_info(l.name) WHERE name = 'sync_seq')\n"
                       "FROM pragma_table_list AS l WHERE l.schema = 'main' AND l.type = 'table'"));
        while (TRY(st.step())) shapes[st.col_text(0)] = {st.col_bool(1), st.col_bool(2)};
    }
    std::vector<std::string_view> present;
    std::string ddl;
    for (auto t : kSyncTables) {
        auto shape = shapes.find(t);
        if (shape == shapes.end()) continue;
        // The triggers find the changed row by its rowid.
        if (shape->second.without_rowid)
            return fail(ErrorKind::Other, fmt::format("таблица {} без rowid: её изменения не пронумеровать", t));
        // Added without a default, so existing rows hold NULL, which is what the numbering further
        // down selects.
        if (!shape->second.numbered) ddl += fmt::format("ALTER TABLE \"{}\" ADD COLUMN sync_seq INTEGER;\n", t);
        // Existing triggers are dropped even when they look right, because trigger_sql creates
        // them without IF NOT EXISTS and would fail on a name still in use.
        ddl += fmt::format(
            "CREATE INDEX IF NOT EXISTS \"{}\" ON \"{}\"(sync_seq);\n"
            "DROP TRIGGER IF EXISTS \"{}\";\nDROP TRIGGER IF EXISTS \"{}\";\n",
            seq_index(t), t, insert_trigger(t), update_trigger(t));
        present.push_back(t);
    }
    if (shapes.contains("stock_movements")) ddl += kMovementIndexSql;
    TRY(db.exec_batch(ddl));
    // A counter row lost by hand restarts above every number given out that is still in use.
    std::int64_t highest = 0;
    // The counter row has to exist before the loop below, which reads and raises it. If the
    // tables' highest numbers are 40 and 57, a missing row is made with 57 and the next change
    // takes 58; an existing row keeps its value, because the insert is ignored.
    for (auto t : present)
        highest =
            std::max(highest, TRY(db.scalar_int(fmt::format("SELECT coalesce(MAX(sync_seq), 0) FROM \"{}\"", t))));
    TRY(db.execute("INSERT OR IGNORE INTO sync_change_counter (id, value) VALUES (1, ?1)", highest));
    std::string triggers;
    for (auto t : present) {
        // Read again for each table, because the one before may have raised it. With the counter
        // at 57 and three rows unnumbered, k runs from 1 to 3, the rows get 58 to 60, and the
        // counter moves to 60, so the next table starts at 61.
        std::int64_t base = TRY(last_change_seq(db));
        int numbered = TRY(db.execute(fmt::format("UPDATE \"{0}\" SET sync_seq = ?1 + n.k\n"
                                                  "FROM (SELECT rowid AS r, row_number() OVER (ORDER BY rowid) AS k\n"
                                                  "      FROM \"{0}\" WHERE sync_seq IS NULL) AS n\n"
                                                  "WHERE \"{0}\".rowid = n.r",
                                                  t),
                                      base));
        if (numbered > 0)
            TRY(db.execute("UPDATE sync_change_counter SET value = value + ?1 WHERE id = 1",
                           static_cast<std::int64_t>(numbered)));
        std::vector<std::string_view> local;
        // A trigger that names a column its table lacks would make updates of that table fail, so
        // each column is looked up first.
        for (const auto& c : kLocalColumns)
            if (c.table == t && TRY(db.scalar_int("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2",
                                                  c.table, c.column)) > 0)
                local.push_back(c.column);
        triggers += trigger_sql(t, local);
    }
    TRY(db.exec_batch(triggers));
    return tx.commit();
}

}  // namespace

Status ensure_change_tracking(Db& db) {
    // Both checks are needed: without the counter row the triggers would still run, but write NULL
    // as the number. The second is evaluated only once the first has found the objects complete,
    // so it does not query a table that may not exist.
    if (TRY(db.scalar_int(presence_query())) == kObjectCount &&
        TRY(db.scalar_int("SELECT COUNT(*) FROM sync_change_counter WHERE id = 1")) == 1)
        return {};
    return set_up(db);
}

Result<std::int64_t> last_change_seq(Db& db) {
    return db.scalar_int("SELECT value FROM sync_change_counter WHERE id = 1");
}

Status advance_change_seq(Db& db, std::int64_t n) {
    // Zero or a negative `n` changes nothing, so this call cannot move the counter back.
    if (n <= 0) return {};
    TRY(db.execute("UPDATE sync_change_counter SET value = value + ?1 WHERE id = 1", n));
    return {};
}

Result<BulkNumbering> BulkNumbering::begin(Db& db, std::string_view table, std::int64_t count) {
    // The raised counter and the rows that use its numbers then commit or roll back together.
    if (!db.in_transaction())
        return fail(ErrorKind::Other, "номера изменений берутся только внутри транзакции");
    if (std::ranges::find(kSyncTables, table) == std::end(kSyncTables))
        return fail(ErrorKind::Other, fmt::format("таблица не синхронизируется: {}", table));
    count = std::max<std::int64_t>(count, 0);
    const std::int64_t last = TRY(last_change_seq(db));
    // The whole block is counted at once: with the last number at 100 and a count of 5, the
    // counter goes to 105 and next() hands out 101 to 105. A count of 0 gives an empty range, from
    // 101 to 100.
    TRY(advance_change_seq(db, count));
    // Any other trigger on the table (or a change-number one missing) keeps them all on; the
    // name keys' and live counts' are left off too, the caller writing those itself.
    auto st = TRY(db.prepare("SELECT COUNT(*), COUNT(*) FILTER (WHERE name IN (?2, ?3)) FROM sqlite_master "
                             "WHERE type = 'trigger' AND tbl_name = ?1 AND name NOT IN (?4, ?5, ?6, ?7, ?8)"));
    // The arguments fill ?1 to ?8 in this order. A further name key trigger would need its own
    // placeholder in the query as well as an argument here.
    st.bind_all(table, insert_trigger(table), update_trigger(table), kNameKeyTriggers[0], kNameKeyTriggers[1],
                kNameKeyTriggers[2], kNameKeyTriggers[3], kNameKeyTriggers[4]);
    // Exactly two triggers, both of them the numbering ones. A foreign trigger gives 3 and 2, a
    // missing one 1 and 1, and either case leaves the triggers on.
    const bool ours_alone = TRY(st.step()) && st.col_int(0) == 2 && st.col_int(1) == 2;
    // SQLite writes the resulting state here. Starting from 1 means the triggers count as off only
    // when it has reported so.
    int off = 1;
    if (!ours_alone || sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &off) != SQLITE_OK || off != 0)
        return BulkNumbering(nullptr, last + 1, last + count);
    return BulkNumbering(&db, last + 1, last + count);
}

// After 101 to 103 of a block ending at 105 are used, next_ is 104, so 2 is subtracted and the
// counter returns to 103. end_ becomes 103, which makes next() return none and a second call do
// nothing. With the triggers on nothing is given back, since they have taken numbers above the
// block.
Status BulkNumbering::give_back_rest() {
    if (!db_ || next_ > end_) return {};
    TRY(db_->execute("UPDATE sync_change_counter SET value = value - ?1 WHERE id = 1", end_ - next_ + 1));
    end_ = next_ - 1;
    return {};
}

BulkNumbering::~BulkNumbering() {
    // db_ is null when the triggers stayed on or the object was moved from. It is a plain pointer,
    // so the Db has to stay alive and in place until here.
    if (db_) sqlite3_db_config(db_->raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr);
}

}  // namespace tarvik::db
