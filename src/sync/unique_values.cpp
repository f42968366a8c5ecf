/*
 * Settles the case where a received row cannot be stored because another local record holds its
 * UNIQUE value. clashing_column turns the database error into a column entry, and settle_clash
 * uses that entry to choose who keeps the value: the record created earlier, or the smaller
 * record_uid on a tie. A local holder that loses is changed just on the device that created it,
 * while other devices keep the received row waiting for that change. Counter rows are merged
 * instead of renamed. The returned step tells the caller whether to retry the row, let it wait or
 * take it as merged.
 */
#include "sync/unique_values.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/time.h"
#include "orders/numbering.h"
#include "orders/status.h"
#include "sync/replication.h"

namespace tarvik::sync {

using json::Json;

namespace {

// Every UNIQUE column of the synchronised tables but record_uid, except product_stock's pair
// of product and trade point, which the stock levels merge.
constexpr UniqueColumn kUniqueColumns[] = {
    {"shops", "prefix", UniqueMerge::Suffix},
    {"companies", "inn", UniqueMerge::Suffix},
    {"products", "article", UniqueMerge::Suffix},
    {"orders", "order_number", UniqueMerge::OrderNumber},
    {"trade_point_counters", "prefix", UniqueMerge::CounterMax},
};
// SQLite's message goes on with table and column, as in "shops.prefix", which clashing_column
// compares with the table above.
constexpr std::string_view kUniqueFailed = "UNIQUE constraint failed: ";
// Bounds the search in add_suffix, which tries "-2" up to "-10000" and then fails.
constexpr int kMaxSuffix = 10'000;

// Table and column names cannot be bound as SQL parameters, so they go into the statement text
// through this, while values are bound.
std::string quoted(std::string_view name) { return fmt::format("\"{}\"", name); }

// The received value as SQLite stores it in a TEXT column; none for other kinds.
std::optional<std::string> text_value(const Json& row, std::string_view column) {
    // An integer 7701 gives "7701", matching what a TEXT column would hold. A missing member,
    // null, boolean or fraction gives none, and settle_clash then leaves the clash alone.
    auto it = row.find(column);
    if (it == row.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    return std::nullopt;
}

// Missing and non-string members both come back as an empty string instead of throwing.
std::string member_text(const Json& row, std::string_view name) {
    auto it = row.find(name);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A stamp later than `prev`, so the change wins last-writer-wins on every device even after
// this device's clock stepped back.
std::string stamp_after(std::string_view prev) {
    std::string now = now_rfc3339();
    std::string p = normalized_utc(prev);
    if (normalized_utc(now) > p) return now;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    long ns = 0;
    // All seven fields must parse, otherwise the plain current time is returned. The fraction is
    // read as a count of nanoseconds, so this depends on normalized_utc writing nine digits.
    if (std::sscanf(p.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%9ldZ", &y, &mo, &d, &h, &mi, &s, &ns) != 7) return now;
    using namespace std::chrono;
    // One microsecond past the previous stamp is enough to win: with the clock at 09:00 and a
    // previous stamp of 10:00:00.250000, the result is 10:00:00.250001.
    SysTime t = sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}} + hours{h} +
                minutes{mi} + seconds{s} + nanoseconds{ns} + microseconds{1};
    return format_rfc3339(t);
}

// Whether the value is taken: by a row here, or by a received row that waits.
Result<bool> value_held(db::Db& db, const UniqueColumn& c, const std::string& value) {
    {
        auto st = TRY(db.prepare_cached(
            fmt::format("SELECT 1 FROM {} WHERE {} = ?1 LIMIT 1", quoted(c.table), quoted(c.column))));
        st.bind(1, value);
        if (TRY(st.step())) return true;
    }
    // A waiting row is not in its table yet, so the table's UNIQUE index knows nothing of its
    // value. Handing that value out would make the waiting row clash again when it is retried.
    auto st = TRY(db.prepare_cached(
        "SELECT 1 FROM sync_pending WHERE table_name = ?1 AND json_extract(row_json, ?2) = ?3 LIMIT 1"));
    st.bind_all(c.table, fmt::format("$.{}", c.column), value);
    return TRY(st.step());
}

// The local row that holds the value, other than the received record itself.
struct Holder {
    std::int64_t id = 0;
    // uid and created decide who keeps the value, device helps tell who may change the row, and
    // updated is the stamp the change must exceed.
    std::string uid, created, device, updated;
};

Result<std::optional<Holder>> find_holder(db::Db& db, const UniqueColumn& c, const std::string& value,
                                          const std::string& uid) {
    auto st = TRY(db.prepare_cached(
        fmt::format("SELECT id, record_uid, created_at, device_id, updated_utc FROM {} WHERE {} = ?1 AND "
                    "record_uid <> ?2 LIMIT 1",
                    quoted(c.table), quoted(c.column))));
    st.bind_all(value, uid);
    if (!TRY(st.step())) return std::optional<Holder>();
    return std::optional<Holder>(Holder{st.col_int(0), st.col_text(1), st.col_text(2), st.col_text(3), st.col_text(4)});
}

// The received row's creation time; a version that left it out has the local copy's.
Result<std::string> created_of(db::Db& db, const UniqueColumn& c, const Json& row, const std::string& uid) {
    // Yields an empty string when neither the received row nor a local copy has a creation time.
    if (auto it = row.find("created_at"); it != row.end() && it->is_string()) return it->get<std::string>();
    auto st = TRY(db.prepare_cached(fmt::format("SELECT created_at FROM {} WHERE record_uid = ?1", quoted(c.table))));
    st.bind(1, uid);
    return TRY(st.step()) ? st.col_text(0) : std::string();
}

// The device that made the row: for an order the device of its creation line in the history.
Result<std::string> creator_of(db::Db& db, const UniqueColumn& c, const Holder& h) {
    // An order's device_id is overwritten when it is renumbered, so it can name a later editor.
    // The earliest history line still names the creator; an order without history falls back to
    // device_id.
    if (c.merge == UniqueMerge::OrderNumber) {
        auto st = TRY(db.prepare_cached(
            "SELECT device_id FROM order_status_history WHERE order_id = ?1 ORDER BY changed_at, id LIMIT 1"));
        st.bind(1, h.id);
        if (TRY(st.step())) return st.col_text(0);
    }
    return h.device;
}

// The prefix an order's number counts in: its own, else the number's part before the last "/".
Result<std::string> order_prefix(db::Db& db, std::int64_t id, const std::string& number) {
    auto st = TRY(db.prepare_cached("SELECT coalesce(order_prefix, '') FROM orders WHERE id = ?1"));
    st.bind(1, id);
    std::string prefix = TRY(st.step()) ? st.col_text(0) : std::string();
    // The stored prefix counts only if the number really begins with it. Otherwise "A/B/17" gives
    // "A/B", while "17" and "/17" give an empty prefix, which sends settle_clash to add_suffix.
    if (!prefix.empty() && number.starts_with(prefix + "/")) return prefix;
    auto slash = number.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : number.substr(0, slash);
}

Status renumber_order(db::Db& db, const UniqueColumn& c, const Holder& h, const std::string& old,
                      std::string_view own_device, const std::string& prefix) {
    orders::OrderNumber next;
    // A number may already be in use by a stored or waiting order, so drawing goes on until a free
    // one comes. The loop relies on next_order_number giving a different number at each call.
    do next = TRY(orders::next_order_number(db, prefix));
    while (TRY(value_held(db, c, next.number)));
    // Number and counter are written together so that they keep matching. The later stamp and
    // raised revision mark this as a new version of the order for the other devices.
    auto st = TRY(db.prepare_cached(
        "UPDATE orders SET order_number = ?1, order_counter = ?2, updated_utc = ?3, revision = revision + 1, "
        "device_id = ?4 WHERE id = ?5"));
    st.bind_all(next.number, next.counter, stamp_after(h.updated), own_device, h.id);
    TRY(st.run());
    // The history line needs a status although just the number changed, so the order's present one
    // is repeated.
    auto status = TRY(db.prepare_cached("SELECT status FROM orders WHERE id = ?1"));
    status.bind(1, h.id);
    std::string current = TRY(status.step()) ? status.col_text(0) : std::string();
    (void)status.reset();
    return orders::add_order_status_history(
        db, own_device, h.id, current,
        fmt::format("номер заказа изменён с {} на {}: этот номер получил и заказ другого устройства", old,
                    next.number));
}

Status add_suffix(db::Db& db, const UniqueColumn& c, const Holder& h, const std::string& old,
                  std::string_view own_device) {
    std::string value;
    // A taken "AB" becomes "AB-2", or "AB-3" if "AB-2" is held too. A value that already has a
    // suffix gets another: "AB-2" becomes "AB-2-2".
    for (int k = 2;; ++k) {
        if (k > kMaxSuffix) return fail(ErrorKind::Other, fmt::format("нет свободного значения {}.{}", c.table, c.column));
        value = fmt::format("{}-{}", old, k);
        if (!TRY(value_held(db, c, value))) break;
    }
    // Orders have no updated_at of their own.
    auto st = TRY(db.prepare_cached(
        fmt::format("UPDATE {} SET {} = ?1, updated_utc = ?2, {}revision = revision + 1, device_id = ?3 WHERE id = ?4",
                    quoted(c.table), quoted(c.column), c.merge == UniqueMerge::Suffix ? "updated_at = ?2, " : "")));
    st.bind_all(value, stamp_after(h.updated), own_device, h.id);
    return st.run();
}

// Two counter rows of one prefix become one: the smaller record_uid, the greater counter.
Result<ClashResult> merge_counter(db::Db& db, const Json& row, const std::string& uid, const std::string& prefix) {
    auto look = TRY(db.prepare_cached(
        "SELECT id, record_uid FROM trade_point_counters WHERE prefix = ?1 AND record_uid <> ?2 LIMIT 1"));
    look.bind_all(prefix, uid);
    if (!TRY(look.step())) return ClashResult{};
    // Both values are copied out before the reset, which ends the row they are read from.
    const std::int64_t id = look.col_int(0);
    const std::string local_uid = look.col_text(1);
    (void)look.reset();
    auto c = row.find("counter");
    // A missing or non-integer counter counts as 0, so max() keeps a local counter of zero or
    // more.
    std::int64_t counter = c != row.end() && c->is_number_integer() ? c->get<std::int64_t>() : 0;
    // Say the local row is "b" with counter 12. A received "a" with 15 turns it into "a" with 15,
    // and the retry then meets its own record. A received "c" with 15 leaves "b" in place with 15
    // and is reported as merged. Smaller uid and greater counter give the same outcome in
    // whichever order devices meet the two rows.
    if (uid < local_uid) {
        // A local row of the received record under another prefix would be a second copy.
        auto mine = TRY(db.prepare_cached("SELECT 1 FROM trade_point_counters WHERE record_uid = ?1"));
        mine.bind(1, uid);
        if (TRY(mine.step())) return ClashResult{};
        auto st = TRY(db.prepare_cached(
            "UPDATE trade_point_counters SET record_uid = ?1, counter = max(counter, ?2) WHERE id = ?3"));
        st.bind_all(uid, counter, id);
        TRY(st.run());
        return ClashResult{ClashStep::Retry, {}};
    }
    auto st = TRY(db.prepare_cached("UPDATE trade_point_counters SET counter = max(counter, ?1) WHERE id = ?2"));
    st.bind_all(counter, id);
    TRY(st.run());
    return ClashResult{ClashStep::Merged, {}};
}

}  // namespace

// Gives nullptr for other errors and for UNIQUE failures outside the table above. The text after
// the prefix must match in full, so a constraint over two columns, whose message lists both,
// matches no entry. The pointer refers to a static entry and stays valid.
const UniqueColumn* clashing_column(std::string_view table, const AppError& e) {
    if (e.kind != ErrorKind::Db || e.sqlite_code != SQLITE_CONSTRAINT_UNIQUE) return nullptr;
    auto at = e.message.find(kUniqueFailed);
    if (at == std::string::npos) return nullptr;
    std::string_view named = std::string_view(e.message).substr(at + kUniqueFailed.size());
    for (const auto& c : kUniqueColumns)
        if (c.table == table && named == fmt::format("{}.{}", c.table, c.column)) return &c;
    return nullptr;
}

// Taking the later writer's value could lower a counter, so this column is singled out;
// raise_counter does the matching write.
bool merges_as_maximum(std::string_view table, std::string_view column) {
    return table == "trade_point_counters" && column == "counter";
}

Result<ClashResult> settle_clash(db::Db& db, const UniqueColumn& c, const Json& row, std::string_view own_device) {
    const std::string uid = member_text(row, "record_uid");
    auto value = text_value(row, c.column);
    if (!value) return ClashResult{};
    // Counters leave here before any comparison of creation times, since neither row has to give
    // up its prefix.
    if (c.merge == UniqueMerge::CounterMax) return merge_counter(db, row, uid, *value);

    auto holder = TRY(find_holder(db, c, *value, uid));
    if (!holder) return ClashResult{};
    const std::string created = TRY(created_of(db, c, row, uid));
    // Here "mine" is the received row and "theirs" the local holder. Creation time is compared
    // first and uid breaks a tie, so devices that see the same two records reach the same
    // decision. A holder from 09:00 beats a received row from 10:00, which then waits with nothing
    // written to the holder.
    const auto mine = std::pair{normalized_utc(created), uid};
    const auto theirs = std::pair{normalized_utc(holder->created), holder->uid};
    if (theirs < mine)
        return ClashResult{ClashStep::Wait,
                           fmt::format("{}: ждёт нового значения {}.{}: «{}» уже у записи {}, созданной раньше", uid,
                                       c.table, c.column, *value, holder->uid)};

    const std::string creator = TRY(creator_of(db, c, *holder));
    // The holder has lost, but if several devices renamed it they could pick different values, so
    // all but its creator wait. An empty own_device must not pass as the creator, even when the
    // creator is empty too.
    if (own_device.empty() || creator != own_device)
        return ClashResult{ClashStep::Wait,
                           fmt::format("{}: ждёт, пока запись {} получит новое значение {}.{} вместо «{}»", uid,
                                       holder->uid, c.table, c.column, *value)};
    if (c.merge == UniqueMerge::OrderNumber) {
        // An order without a usable prefix cannot draw a number from a counter, so it falls
        // through to the suffix below.
        std::string prefix = TRY(order_prefix(db, holder->id, *value));
        if (!prefix.empty()) {
            TRY(renumber_order(db, c, *holder, *value, own_device, prefix));
            return ClashResult{ClashStep::Retry, {}};
        }
    }
    TRY(add_suffix(db, c, *holder, *value, own_device));
    // The holder has given up the value, so the received row can now be tried again with it.
    return ClashResult{ClashStep::Retry, {}};
}

// Finds the row by record_uid, unlike merge_counter, which goes by prefix. The counter can just
// rise: a local 12 becomes 15 when 15 arrives, while 9 matches no row and changes nothing. Other
// tables and rows without an integer counter succeed without a write.
Status raise_counter(db::Db& db, std::string_view table, const Json& row) {
    if (table != "trade_point_counters") return {};
    auto c = row.find("counter");
    if (c == row.end() || !c->is_number_integer()) return {};
    auto st = TRY(db.prepare_cached(
        "UPDATE trade_point_counters SET counter = ?2 WHERE record_uid = ?1 AND counter < ?2"));
    st.bind_all(member_text(row, "record_uid"), c->get<std::int64_t>());
    return st.run();
}

}  // namespace tarvik::sync
