/*
 * Fills an empty installation from an older SQLite database inside one transaction. A constant map
 * pairs each old table with a current one, and its target names are checked during compilation.
 * The import opens the source, empties the mapped tables and copies the accounts first, because
 * that step fills the id map through which later tables translate their user columns. Each mapped
 * table is then read by one SELECT and written by one INSERT that lists the columns in the same
 * order; on the way text is repaired, limits are applied and time stamps become UTC. The start-up
 * entry runs the same import and drops its result.
 */
#include "exchange/legacy_import.h"

#include <array>
#include <cstdlib>
#include <ranges>
#include <set>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "catalog/records.h"
#include "catalog/stock_records.h"
#include "clients/records.h"
#include "core/limits.h"
#include "core/random.h"
#include "core/text.h"
#include "core/time.h"
#include "db/app_meta.h"
#include "db/migrations.h"
#include "db/tables.h"
#include "exchange/normalize.h"
#include "orders/lines_records.h"
#include "orders/records.h"
#include "orders/stored_totals.h"
#include "pipeline/interaction_records.h"
#include "pipeline/lead_records.h"
#include "pipeline/stage_records.h"
#include "pipeline/task_records.h"

namespace tarvik::exchange {

namespace fs = std::filesystem;

namespace {

// The columns of the old table and the columns of ours they fill in `table`.
template <std::size_t N>
struct Onto {
    std::string_view table;
    // A fixed array, because a vector filled during compilation could not outlive it; copied()
    // turns it into the vector of a LegacyTable at run time.
    std::array<LegacyColumn, N> columns;
};

// Onto the table of R: each column it fills is checked, as this compiles, against R's
// declaration, so the map cannot name a column the program's table lacks.
template <rec::Declared R, std::size_t N>
consteval Onto<N> onto(const LegacyColumn (&columns)[N]) {
    static_assert(db::Stored<R>);
    Onto<N> out{R::kTable, {}};
    for (std::size_t i = 0; i < N; ++i) {
        bool declared = false;
        // Only `to` is compared with the record. For {"order", "sort_order"} the loop looks for
        // sort_order and does not see order, so a misspelt old name compiles and fails later, when
        // copy_table prepares its SELECT.
        rec::for_each_field<R>([&](const auto& f, auto) { declared = declared || (f.is_column() && f.name == columns[i].to); });
        // Reaching a throw in a consteval function is a compile error, so this never becomes an
        // exception at run time.
        if (!declared) throw "the record of the table declares no such column";
        out.columns[i] = columns[i];
    }
    return out;
}

// Onto a table no record describes (the order counters): only the table is checked.
template <std::size_t N>
consteval Onto<N> onto_table(std::string_view table, const LegacyColumn (&columns)[N]) {
    if (!db::has_table(table)) throw "no such table";
    Onto<N> out{table, {}};
    for (std::size_t i = 0; i < N; ++i) out.columns[i] = columns[i];
    return out;
}

// time_column is an old name and has to be among the listed columns as well, since updated_utc_of
// looks it up there. One that is not listed is passed over as if it were empty.
template <std::size_t N>
LegacyTable copied(std::string_view from, const Onto<N>& to, std::string_view time_column) {
    return {from, to.table, {to.columns.begin(), to.columns.end()}, time_column};
}

}  // namespace

// Each list starts with "id", and copy_table relies on that when it names a refused row by its
// column 0. The order of the entries serves twice: rows are copied from first to last, and the
// target tables are emptied from last to first. A new entry therefore belongs after the tables it
// refers to.
const std::vector<LegacyTable> kLegacyTableMap = {
    copied("shops_shop",
           onto<catalog::Shop>({"id", "name", "address", "phone", "responsible_phone", "qr_code", "prefix", "latitude",
                                "longitude", "opening_hours", "is_active", "created_at", "updated_at"}),
           "updated_at"),
    copied("shops_warehouse",
           onto<catalog::Warehouse>(
               {"id", "name", "address", "phone", "responsible_phone", "is_active", "created_at", "updated_at"}),
           "updated_at"),
    copied("products_category", onto<catalog::Category>({"id", "name", {"order", "sort_order"}, "parent_id"}), ""),
    copied("clients_company",
           onto<clients::Company>({"id", "name", "phone", "email", "inn", "kpp", "ogrn", "legal_address",
                                   "actual_address", "website", "note", "shop_id", "created_at", "updated_at"}),
           "updated_at"),
    copied("clients_client",
           onto<clients::Client>({"id", "full_name", "phone", "email", "delivery_address", "source", "note",
                                  "company_id", "shop_id", "created_at", "updated_at"}),
           "updated_at"),
    copied("clients_contact",
           onto<clients::Contact>({"id", "full_name", "position", "phone", "email", "is_main", "note", "company_id",
                                   "created_at", "updated_at"}),
           "updated_at"),
    copied("products_product",
           onto<catalog::Product>({"id", "article", "name", "base_price", "cost_price", "unit", "description", "photo",
                                   "is_active", "category_id", "created_at", "updated_at"}),
           "updated_at"),
    copied("orders_order",
           onto<orders::Order>({"id", "created_at", "total_amount", "prepayment", "warehouse_arrival_date",
                                "client_shipment_date", "delivery_cost", "lift_cost", "assembly_cost", "status",
                                "status_updated_at", "client_id", "shop_id", "date_error_message", "discount_amount",
                                "discount_percent", "created_by_id", "order_counter", "order_number",
                                "order_prefix"}),
           "status_updated_at"),
    copied("orders_orderitem", onto<orders::OrderItem>({"id", "quantity", "order_id", "product_id", "price"}), ""),
    copied("orders_orderstatushistory",
           onto<orders::OrderStatusHistoryEntry>({"id", "status", "changed_at", "comment", "changed_by_id", "order_id"}),
           "changed_at"),
    copied("orders_tradepointcounter", onto_table("trade_point_counters", {"id", "counter", "prefix"}), ""),
    copied("orders_productstock",
           onto<catalog::ProductStock>({"id", "quantity", "reserved_quantity", "updated_at", "product_id", "shop_id"}),
           "updated_at"),
    copied("orders_stockmovement",
           onto<catalog::StockMovement>({"id", "quantity", "movement_type", "comment", "created_at", "created_by_id",
                                         "order_id", "product_id", "shop_id", "target_shop_id"}),
           "created_at"),
    copied("crm_dealstage",
           onto<pipeline::DealStage>({"id", "name", {"order", "sort_order"}, "probability", "color", "shop_id"}), ""),
    copied("crm_lead",
           onto<pipeline::Lead>({"id", "full_name", "phone", "email", "source", "status", "comment", "budget",
                                 "assigned_to_id", "converted_to_order_id", "shop_id", "created_at", "updated_at"}),
           "updated_at"),
    copied("crm_task",
           onto<pipeline::Task>({"id", "title", "description", "due_date", "completed_at", "priority", "status",
                                 "client_id", "created_by_id", "lead_id", "order_id", "shop_id", "assigned_to_id",
                                 "created_at", "updated_at"}),
           "updated_at"),
    copied("crm_interaction",
           onto<pipeline::Interaction>({"id", "interaction_type", "description", "created_by_id", "task_id",
                                        "order_id", "client_id", "company_id", "duration_minutes", "is_completed",
                                        "lead_id", "created_at"}),
           "created_at"),
    copied("orders_factoryrequest", onto<orders::FactoryRequest>({"id", "created_at", "order_id", "status"}),
           "created_at"),
};

namespace {

// Columns naming a user (db/tables.h): the old ids are translated to the new ids of the
// copied users.
bool names_user(std::string_view table, std::string_view column) {
    // Both names are those of the new database. A table the lookup does not find counts as having
    // no user columns, so its numbers are copied unchanged.
    const db::Table* t = db::find_table(table);
    return t && t->is_user_ref(column);
}

// Makes a name usable as an SQL identifier, doubling any quote inside it. The old column order
// depends on this: unquoted it is the keyword ORDER, and the SELECT would not parse.
std::string quoted(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

// The old file: read-only, its schema not trusted, defensive, and whole.
Result<db::Db> open_legacy(const fs::path& source) {
    db::Db src = TRY(db::Db::open_raw(source.string(), SQLITE_OPEN_READONLY));
    // These settings come before the first statement is prepared, so they hold for each query on
    // the file. With views switched off, a view that bears the name of an expected table makes the
    // copy fail instead of supplying rows.
    sqlite3_db_config(src.raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(src.raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(src.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(src.raw(), SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    // A quoted column name the table lacks must fail, not read as a text constant.
    sqlite3_db_config(src.raw(), SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(src.raw(), SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    TRY(src.exec_batch("PRAGMA query_only = ON; PRAGMA trusted_schema = OFF; PRAGMA cell_size_check = ON"));
    // This walks the whole file, so its time grows with the size of the old database. The argument
    // 1 stops it at the first problem, and a sound file answers with the single row "ok".
    // References between tables are not part of this check.
    auto check = TRY(src.prepare("PRAGMA integrity_check(1)"));
    if (!TRY(check.step()) || check.col_text(0) != "ok")
        return std::unexpected(make_error(ErrorKind::Db, "файл базы повреждён: проверка целостности не пройдена"));
    return src;
}

// EXISTS stops at the first row, so large tables cost no more than small ones. A table that is not
// there counts as empty.
Result<bool> holds_business_rows(db::Db& db) {
    for (std::string_view table : db::table_names<db::HoldsData>()) {
        if (!TRY(db::table_exists(db, table))) continue;
        if (TRY(db.scalar_int(fmt::format("SELECT EXISTS (SELECT 1 FROM {})", quoted(table)))) != 0) return true;
    }
    return false;
}

// Only a date and time as the old edition wrote them ("2024-03-01 10:15:30..."), not any text
// that happens to start with a digit and hold a space.
bool forms_date_time(std::string_view t) {
    // Both helpers test the length first, so a text that is too short fails the test and nothing
    // is read past its end.
    auto digit = [&](std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
    auto at = [&](std::size_t i, char c) { return i < t.size() && t[i] == c; };
    // The positions follow "2024-03-01 10:15": digits for year, month, day, hour and minute, with
    // the separators at 4, 7, 10 and 13 tested below. Seconds and whatever follows are left to
    // timestamp_to_utc, which has to match the whole text.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15})
        if (!digit(i)) return false;
    return at(4, '-') && at(7, '-') && (at(10, ' ') || at(10, 'T')) && at(13, ':');
}

std::optional<std::string> row_text(sqlite3_stmt* st, int col) {
    // The type is asked before the text is fetched: sqlite3_column_text converts a number in
    // place, after which the reported type is no longer reliable. Numbers, blobs and NULL all give
    // nothing here.
    if (sqlite3_column_type(st, col) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    if (!p) return std::nullopt;
    // The byte count is taken after the text call, so it is the length of the UTF-8 form, and a
    // zero byte inside the value does not cut it short.
    return repair_utf8(std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))));
}

// Picks the row's replication time: the table's own time column, then created_at, then `now`. A
// cell that is blank or not text moves on to the next choice, but text that is no valid stamp does
// not: it is returned trimmed. Rows of orders_orderitem list neither column and so get `now`.
std::string updated_utc_of(sqlite3_stmt* st, const LegacyTable& t, const std::string& now) {
    auto from_column = [&](std::string_view name) -> std::optional<std::string> {
        // The index in t.columns is also the result column, because copy_table builds its SELECT
        // from the same list in the same order.
        for (std::size_t i = 0; i < t.columns.size(); ++i)
            if (t.columns[i].from == name) {
                auto v = row_text(st, static_cast<int>(i));
                if (v && !trim_white(*v).empty()) return normalize_timestamp_text(*v);
            }
        return std::nullopt;
    };
    if (!t.time_column.empty())
        if (auto v = from_column(t.time_column)) return *v;
    if (auto v = from_column("created_at")) return *v;
    return now;
}

// Filled by copy_users and only read afterwards. It has to be complete before the first copy_table
// call, because an id it lacks is stored as NULL.
struct UserMap {
    std::unordered_map<std::int64_t, std::int64_t> ids;  // old id -> new id
};

// A copied value keeps the bounds the commands keep for the same column (core/limits): a
// picture is data, any other text a name or a note by its column, every number an amount, and
// stock counts quantities. The refusal names the column.
bool is_quantity_column(std::string_view column) { return column == "quantity" || column == "reserved_quantity"; }

std::optional<AppError> legacy_out_of_bounds(sqlite3_stmt* st, int col, std::string_view column,
                                                std::string_view text) {
    // SQLite types each value, not each column, so the choice goes by what this cell holds. `text`
    // matters only for a text cell; for the other types the caller passes an empty view.
    switch (sqlite3_column_type(st, col)) {
        case SQLITE_INTEGER:
            if (is_quantity_column(column)) return limits::check_quantity(column, sqlite3_column_int64(st, col));
            return std::nullopt;
        case SQLITE_FLOAT:
            // A stock count stored as a floating-point number is refused whatever its size, 2.5
            // just like 1e30, so no fraction is silently rounded.
            if (is_quantity_column(column))
                return validation_error(limits::quantity_out_of_bounds(fmt::format("поле {}", column)))
                    .with(err::quantity_out_of_range, {{"field", column}, {"max", limits::kQuantity}});
            return limits::check_amount(column, sqlite3_column_double(st, col));
        case SQLITE_TEXT:
            return limits::check_text(column, text,
                                      column == "photo" ? limits::TextKind::Data : limits::text_kind_of(column));
        default: return std::nullopt;
    }
}

Status bind_value(db::Statement& ins, int idx, sqlite3_stmt* st, int col, std::string_view column, bool user_ref,
                  const UserMap& users) {
    // Text is left out here because its limit applies to the repaired form, which exists only
    // further down.
    if (sqlite3_column_type(st, col) != SQLITE_TEXT)
        if (auto refused = legacy_out_of_bounds(st, col, column, {})) return std::unexpected(std::move(*refused));
    switch (sqlite3_column_type(st, col)) {
        case SQLITE_INTEGER: {
            std::int64_t v = sqlite3_column_int64(st, col);
            if (user_ref) {
                // An old id without a copied account becomes NULL. Keeping the number would attach
                // the row to whichever local account happens to have that id.
                auto it = users.ids.find(v);
                if (it == users.ids.end())
                    ins.bind(idx, nullptr);
                else
                    ins.bind(idx, it->second);
            } else {
                ins.bind(idx, v);
            }
            break;
        }
        case SQLITE_FLOAT: ins.bind(idx, sqlite3_column_double(st, col)); break;
        case SQLITE_TEXT: {
            auto v = row_text(st, col);
            if (!v) {
                ins.bind(idx, nullptr);
                break;
            }
            std::string text = std::move(*v);
            // The limit is checked on the text as it was written, before a stamp is rewritten as
            // UTC.
            if (auto refused = legacy_out_of_bounds(st, col, column, text)) return std::unexpected(std::move(*refused));
            // Only a whole stamp becomes UTC; a note that merely opens with a date and time
            // ("2024-03-05 09:00 позвонить клиенту") is free text and stays as it was written.
            if (forms_date_time(trim_white(text)))
                if (auto stamp = timestamp_to_utc(text)) text = std::move(*stamp);
            ins.bind(idx, text);
            break;
        }
        default: ins.bind(idx, nullptr); break;  // NULL, and blobs, which no mapped column holds
    }
    return {};
}

// Parameters 1 to 5 are the replication columns, and mapped column i is parameter i + 6. The
// result is the number of rows written. On the first refused row the function returns, leaving the
// earlier rows to be undone with the caller's transaction.
Result<std::int64_t> copy_table(db::Db& src, db::Db& dst, const LegacyTable& t, const UserMap& users,
                                JobControl* job) {
    std::string select = "SELECT ";
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (i) select += ", ";
        select += quoted(t.columns[i].from);
    }
    select += " FROM " + quoted(t.from);
    auto read = TRY(src.prepare(select));

    std::string insert = fmt::format("INSERT INTO {} (record_uid, updated_utc, revision, device_id, deleted", quoted(t.to));
    for (const auto& c : t.columns) insert += fmt::format(", {}", quoted(c.to));
    // A client's name key goes in with its row, sparing the trigger's second write of it.
    std::size_t name_at = 0;
    // Zero means no name column, since a mapped parameter is never below 6. For clients, full_name
    // has index 1, so name_at is 7 and the INSERT uses ?7 twice: once as full_name and once inside
    // name_sort_key. One bind serves both.
    if (t.to == std::string_view("clients"))
        for (std::size_t i = 0; i < t.columns.size(); ++i)
            if (t.columns[i].to == std::string_view("full_name")) name_at = i + 6;
    if (name_at) insert += ", name_key";
    insert += ") VALUES (";
    // One parameter for each mapped column and five for the replication columns: the 11 columns of
    // clients give ?1 to ?16.
    for (std::size_t i = 1; i <= t.columns.size() + 5; ++i) insert += fmt::format("{}?{}", i > 1 ? ", " : "", i);
    if (name_at) insert += fmt::format(", name_sort_key(?{})", name_at);
    insert += ")";
    auto ins = TRY(dst.prepare(insert));
    std::vector<bool> user_refs;
    // Worked out once per table, so the lookup is not repeated for each cell.
    for (const auto& c : t.columns) user_refs.push_back(names_user(t.to, c.to));

    // Taken once, so rows of this table without a time of their own share the same stamp.
    const std::string now = now_rfc3339();
    std::int64_t count = 0;
    while (TRY(read.step())) {
        sqlite3_stmt* st = read.raw();
        // SQLite refuses to bind to a statement that has run and not been reset. bind_value binds
        // its parameter on every path that succeeds, NULL included, so no value of the previous
        // row can linger.
        TRY(ins.reset());
        // The order has to match the column names at the head of the INSERT: record_uid,
        // updated_utc, revision, device_id, deleted.
        ins.bind(1, uuid_v4()).bind(2, updated_utc_of(st, t, now)).bind(3, std::int64_t{1});
        ins.bind(4, kLegacyDeviceId).bind(5, std::int64_t{0});
        for (std::size_t i = 0; i < t.columns.size(); ++i) {
            auto bound =
                bind_value(ins, static_cast<int>(i) + 6, st, static_cast<int>(i), t.columns[i].to, user_refs[i], users);
            // `count` holds the rows already written, so the failing row is count + 1, in the
            // order the SELECT returned them.
            if (!bound) {
                // Which row of the old file, by its place and its id.
                return std::unexpected(validation_error(fmt::format("таблица {}, строка {} (id {}): {}", t.from, count + 1,
                                                                    row_text(st, 0).value_or(std::to_string(
                                                                        sqlite3_column_int64(st, 0))),
                                                                    bound.error().display())));
            }
        }
        TRY(ins.run());
        ++count;
        // True at 1024, 2048 and so on: often enough for a cancel to be noticed inside a large
        // table without asking on each row.
        if (job && (count & 1023) == 0) TRY(job->check());
    }
    return count;
}

// The old accounts, inactive and without roles, under new ids; a name a local account holds
// gets a suffix.
Result<std::int64_t> copy_users(db::Db& src, db::Db& dst, UserMap& users) {
    // The fixed order decides who keeps a contested name: among old accounts with the same name,
    // the one with the lowest id.
    auto read = TRY(src.prepare(
        "SELECT id, username, first_name, last_name, email, is_active FROM " + quoted("auth_user") + " ORDER BY id"));
    // Names are compared in ASCII lower case, so "Ivan" and "ivan" count as the same name.
    std::set<std::string> taken;
    {
        auto names = TRY(dst.prepare("SELECT username FROM users"));
        while (TRY(names.step())) taken.insert(ascii_lower(names.col_text(0)));
    }
    std::int64_t count = 0;
    while (TRY(read.step())) {
        // A NULL in any of the six columns ends the whole import, not just this account.
        for (int col = 0; col < 6; ++col)
            if (read.is_null(col)) return std::unexpected(make_error(ErrorKind::Db, "auth_user: пустое значение в учётной записи"));
        const std::int64_t old_id = read.col_int(0);
        std::string base = repair_utf8(read.col_text(1));
        std::string name = base;
        // If "ivan" is taken, the loop tries "ivan_legacy", then "ivan_legacy2" and
        // "ivan_legacy3"; there is no "_legacy1". Each attempt starts from `base`, so suffixes do
        // not pile up.
        for (int n = 1; taken.contains(ascii_lower(name)); ++n)
            name = n == 1 ? base + "_legacy" : fmt::format("{}_legacy{}", base, n);
        // The chosen name is recorded too, so a later old account cannot receive it.
        taken.insert(ascii_lower(name));
        // The trim removes the space left over when the first or last name is empty; with both
        // empty the result is an empty string.
        std::string full_name =
            trim_white(fmt::format("{} {}", repair_utf8(read.col_text(2)), repair_utf8(read.col_text(3))));
        TRY(dst.execute("INSERT INTO users (username, full_name, email, is_active) VALUES (?1, ?2, ?3, 0)", name,
                        full_name, repair_utf8(read.col_text(4))));
        // This has to follow its INSERT directly, because another insert on the connection would
        // change the value.
        users.ids[old_id] = dst.last_insert_rowid();
        ++count;
    }
    return count;
}

}  // namespace

Result<LegacyImportReport> import_legacy_db(db::Db& db, const fs::path& source, bool has_peers, JobControl* job) {
    // The repaired form is for messages, the report and the stored setting; the file itself is
    // opened through `source`.
    const std::string shown = repair_utf8(source.string());
    if (!source.is_absolute())
        return std::unexpected(validation_error(fmt::format("укажите полный путь к файлу базы: {}", shown)));
    std::error_code ec;
    // With the error code the call does not throw, and a path that cannot be examined is reported
    // as not found.
    if (!fs::is_regular_file(source, ec))
        return std::unexpected(not_found(fmt::format("файл базы не найден: {}", shown), "database_files"));
    if (has_peers)
        return std::unexpected(validation_error(
            "импорт старой базы возможен только в новую установку: сначала удалите связанные устройства"));
    // Opened before the transaction begins, so the long integrity check does not run inside it.
    db::Db src = TRY(open_legacy(source));

    auto tx = TRY(db::Transaction::begin(db));
    // Asked inside the transaction, so the answer and the deletes below rest on the same state of
    // the data. It covers only the tables in its own set.
    if (TRY(holds_business_rows(db)))
        return std::unexpected(validation_error(
            "импорт старой базы возможен только в новую установку: в этой базе уже есть данные"));
    // Rows refer to each other in any order (a category to its parent): checked at the commit.
    TRY(db.exec_batch("PRAGMA defer_foreign_keys = ON"));
    // Emptied children before parents, the map's tables backwards. The users table is not among
    // them: local accounts stay.
    for (const auto& t : kLegacyTableMap | std::views::reverse)
        TRY(db.execute(fmt::format("DELETE FROM {}", quoted(t.to))));

    UserMap users;
    const std::int64_t user_rows = TRY(copy_users(src, db, users));
    LegacyImportReport report;
    report.source_path = shown;
    // The tables are the steps: the accounts first, then each of the map's.
    const std::uint64_t steps = kLegacyTableMap.size() + 1;
    // With 18 tables in the map there are 19 steps: the first table is announced as 1, the last as
    // 18 and the commit as 19.
    std::uint64_t step = 1;
    for (const auto& t : kLegacyTableMap) {
        // The start-up import passes no job, so progress and cancelling are optional throughout.
        if (job) {
            job->progress(step++, steps, "copying");
            TRY(job->check());
        }
        std::int64_t n = TRY(copy_table(src, db, t, users, job));
        report.tables.push_back(LegacyTableRows{std::string(t.to), n});
        report.total_rows += n;
    }
    report.tables.push_back(LegacyTableRows{"users", user_rows});
    report.total_rows += user_rows;
    // Written in the same transaction as the rows, so the mark cannot outlive a failed import.
    TRY(set_app_meta(db, meta_keys::kImportDone, "1"));
    TRY(set_app_meta(db, meta_keys::kImportSource, shown));
    // The old program stored an order's total as its lines alone: the next start's pass puts
    // the copied orders under the amounts rule.
    TRY(orders::recheck_stored_totals(db));
    if (job) {
        job->progress(steps, steps, "commit");
        // The last point at which a cancel is noticed; after it the commit goes ahead.
        TRY(job->check());
    }
    // The deferred foreign keys are checked here, so one reference in the old file to a missing
    // row fails the whole import, even though each table was copied without an error.
    TRY(tx.commit());
    return report;
}

void startup_legacy_import(db::Db& db, bool has_peers) {
    auto done = get_app_meta(db, meta_keys::kImportDone);
    // A failure to read the mark is treated like a mark that is set: no import is attempted.
    if (!done || *done) return;
    const char* env = std::getenv("TARVIK_LEGACY_DB");
    if (!env || !is_valid_utf8(env)) return;
    fs::path path(env);
    std::error_code ec;
    // import_legacy_db makes these two checks as well; here they end the attempt before it begins.
    // Since the mark is stored only with a successful commit, a failed import is tried again at
    // the next start for as long as the variable names the file.
    if (!path.is_absolute() || !fs::is_regular_file(path, ec)) return;
    (void)import_legacy_db(db, path, has_peers);
}

}  // namespace tarvik::exchange
