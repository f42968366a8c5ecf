/*
 * Exports the changed rows of a synchronised table as JSON batches and applies such batches from a
 * peer, keeping for each record_uid the version with the later time. On the way out local ids
 * become record_uids; on the way in Applier turns them back into this database's ids, and
 * sync_unresolved_refs remembers the ones whose row has not arrived. Rows that fail go to
 * sync_pending, from which retry_pending applies them again. Each table's batch runs in one
 * transaction, and an Applier's start must come before its apply. Cursors in sync_watermarks and
 * lines in sync_log are kept by small functions at the end.
 */
#include "sync/replication.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "db/stamping.h"
#include "db/tables.h"
#include "sync/unique_values.h"
#include "sync/row_values.h"
#include "sync/stock_levels.h"

namespace tarvik::sync {

using json::Json;

namespace {

// The change number is this database's own: export reads it as the row's position and leaves it
// out of the members, and Applier does not write a received one.
constexpr std::string_view kSeqColumn = "sync_seq";
// Only the texts are capped; the counters in ApplyOutcome go on counting past this.
constexpr std::size_t kMaxErrors = 16;
// A time too far ahead would win against later edits made with a right clock, so apply fails a row
// stamped more than this beyond now. Exactly 24 hours ahead still passes.
constexpr std::int64_t kFutureAllowanceSeconds = 24 * 3600;

// Users are not synchronised: a column naming a local account (db/tables.h) never travels.
bool is_user_ref(std::string_view table, std::string_view column) {
    const db::Table* t = db::find_table(table);
    return t && t->is_user_ref(column);
}
bool keeps_id(std::string_view table) { return db::table_is(table, db::KeepsId); }
// A reference's `table` is the table it refers to.
using ForeignKey = db::Reference;
// Returns the catalogue's own entry, or null when the table or the column is not a known
// reference. Besides finding references it serves as a check: names read back from
// sync_unresolved_refs must pass through here before they are put into SQL.
const ForeignKey* foreign_key(std::string_view table, std::string_view column) {
    const db::Table* t = db::find_table(table);
    if (!t) return nullptr;
    for (const auto& fk : t->references())
        if (fk.column == column) return &fk;
    return nullptr;
}

// Quotes an identifier for SQL, doubling a quote inside it: a"b becomes "a""b". Names cannot be
// bound as parameters, so each one formatted into a statement goes through this.
std::string sql_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

// Whether the query, one of the fixed texts here, finds a row.
template <class... Args>
Result<bool> exists(db::Db& db, std::string_view sql, const Args&... args) {
    auto st = TRY(db.prepare_cached(sql));
    st.bind_all(args...);
    return TRY(st.step());
}

// The public entry points that format a table name into SQL call this first, so a name outside the
// synchronised set ends as an error before a statement is built.
Status check_table(std::string_view table) {
    if (!is_sync_table(table)) return fail(ErrorKind::Other, fmt::format("таблица не синхронизируется: {}", table));
    return {};
}

void add_error(ApplyOutcome& out, std::string text) {
    if (out.errors.size() < kMaxErrors) out.errors.push_back(std::move(text));
}

}  // namespace

// Adds one part's counters to a running total. The texts go through add_error, so a total over
// many tables still holds at most kMaxErrors of them, the earliest ones.
void add_outcome(ApplyOutcome& total, ApplyOutcome part) {
    total.applied += part.applied;
    total.skipped += part.skipped;
    total.failed += part.failed;
    total.waiting += part.waiting;
    total.deleted += part.deleted;
    total.held_back += part.held_back;
    for (auto& e : part.errors) add_error(total, std::move(e));
}

namespace {

// ---- times ---------------------------------------------------------------------------------

struct UtcTime {
    // Compared member by member, seconds first. For a time before the epoch the seconds are
    // negative while nanos still counts forward from that second.
    std::int64_t seconds = 0;  // since the epoch
    std::int64_t nanos = 0;
    auto operator<=>(const UtcTime&) const = default;
};

// Reads exactly n digits and checks the length itself, so callers may pass a position at or past
// the end. After a false result `out` may hold a partial number.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Accepts date, time, an optional fraction of 1 to 9 digits and an optional zone; without a zone
// the time is taken as UTC. "2024-03-01T02:30:00+03:00" has offset 10800 and comes out as
// 2024-02-29 23:30:00 UTC. Anything else, trailing text included, gives none.
std::optional<UtcTime> parse_utc(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The length test stands before the first direct index: from here on positions up to 18 exist,
    // so the separators can be read without further checks.
    if (!read_digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !read_digits(s, 5, 2, mo) || s[7] != '-' ||
        !read_digits(s, 8, 2, d))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!read_digits(s, 11, 2, h) || s[13] != ':' || !read_digits(s, 14, 2, mi) || s[16] != ':' ||
        !read_digits(s, 17, 2, se))
        return std::nullopt;
    std::size_t p = 19;
    std::int64_t nanos = 0;
    if (p < s.size() && s[p] == '.') {
        std::size_t start = ++p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
            // A tenth digit is refused, not rounded: two different texts would otherwise become
            // the same moment.
            if (p - start == 9) return std::nullopt;
            nanos = nanos * 10 + (s[p] - '0');
            ++p;
        }
        if (p == start) return std::nullopt;
        // Scales the fraction to nanoseconds: ".5" reads as 5 with one digit, and eight
        // multiplications by ten make it 500000000.
        for (std::size_t k = p - start; k < 9; ++k) nanos *= 10;
    }
    int offset = 0;  // seconds east of UTC
    if (p < s.size()) {
        char c = s[p];
        if (c == 'Z' || c == 'z') {
            ++p;
        } else if (c == '+' || c == '-') {
            int oh, om;
            // The increment steps over the sign; the colon between hours and minutes is optional,
            // so +03:00 and +0300 are read alike.
            if (!read_digits(s, ++p, 2, oh)) return std::nullopt;
            p += 2;
            if (p < s.size() && s[p] == ':') ++p;
            if (!read_digits(s, p, 2, om)) return std::nullopt;
            p += 2;
            if (oh > 23 || om > 59) return std::nullopt;
            offset = (c == '+' ? 1 : -1) * (oh * 3600 + om * 60);
        } else {
            return std::nullopt;
        }
    }
    // The position must have reached the end of the text. Second 60 is refused too, so a leap
    // second's stamp is not parsed.
    if (p != s.size() || h > 23 || mi > 59 || se > 59) return std::nullopt;
    using namespace std::chrono;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Catches dates that pass as digits but do not exist, such as month 13 or 30 February.
    if (!ymd.ok()) return std::nullopt;
    std::int64_t days_since = sys_days(ymd).time_since_epoch().count();
    return UtcTime{days_since * 86400 + h * 3600 + mi * 60 + se - offset, nanos};
}

// Writes the one form in which times are compared as text: fixed width, nine fraction digits, Z.
// That width is what makes the order of the texts the order of the times.
std::optional<std::string> format_utc(const UtcTime& t) {
    using namespace std::chrono;
    std::int64_t day_count = t.seconds / 86400, rest = t.seconds % 86400;
    // Division rounds toward zero, so times before the epoch need a step back: -1 second gives day
    // 0 and rest -1, corrected to day -1 and rest 86399, which is 1969-12-31T23:59:59.
    if (rest < 0) {
        rest += 86400;
        --day_count;
    }
    year_month_day ymd{sys_days{days{day_count}}};
    int y = static_cast<int>(ymd.year());
    // A year outside four digits would break the fixed width and with it the comparison as text.
    if (y < 0 || y > 9999) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", y, static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), rest / 3600, rest / 60 % 60, rest % 60, t.nanos);
}

UtcTime utc_now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return {ns.count() / 1'000'000'000, ns.count() % 1'000'000'000};
}

// Which of two versions of one record is kept: the later time, then the greater device.
bool newer(std::string_view norm_a, std::string_view device_a, std::string_view norm_b, std::string_view device_b) {
    // Both times must already be normalised. The test is strict: the same time from the same
    // device is not newer, so a batch delivered twice changes nothing the second time. With equal
    // times the device decides, which lets each side reach the same choice without asking the
    // other.
    if (norm_a != norm_b) return norm_a > norm_b;
    return device_a > device_b;
}

// ---- values --------------------------------------------------------------------------------

Json column_value(const db::Statement& st, int col) {
    sqlite3_stmt* raw = st.raw();
    switch (sqlite3_column_type(raw, col)) {
        case SQLITE_INTEGER:
            return Json(static_cast<std::int64_t>(sqlite3_column_int64(raw, col)));
        case SQLITE_FLOAT: {
            double v = sqlite3_column_double(raw, col);
            // JSON has no infinity or NaN, so such a value travels as 0.
            return std::isfinite(v) ? Json(v) : Json(std::int64_t{0});
        }
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
            auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(raw, col));
            auto n = static_cast<std::size_t>(sqlite3_column_bytes(raw, col));
            // Text and blobs both travel as strings, and JSON strings must be UTF-8, hence the
            // repair. SQLite gives a null pointer for a zero-length value, which becomes an empty
            // string.
            return Json(p ? repair_utf8(std::string_view(reinterpret_cast<const char*>(p), n)) : std::string());
        }
        default:
            return Json(nullptr);
    }
}

void bind_json(db::Statement& st, int idx, const Json& v) {
    if (v.is_boolean()) {
        st.bind(idx, static_cast<std::int64_t>(v.get<bool>() ? 1 : 0));
    } else if (v.is_number_unsigned()) {
        // Tested before the signed case because the library counts unsigned numbers as integers
        // too. Values above the largest signed 64-bit number are clamped to it, SQLite's integers
        // being signed.
        auto u = v.get<std::uint64_t>();
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        st.bind(idx, static_cast<std::int64_t>(std::min(u, kMax)));
    } else if (v.is_number_integer()) {
        st.bind(idx, v.get<std::int64_t>());
    } else if (v.is_number_float()) {
        st.bind(idx, v.get<double>());
    } else if (v.is_string()) {
        st.bind(idx, v.get_ref<const std::string&>());
    } else {
        st.bind(idx, nullptr);  // null, an array, an object
    }
}

// Null when the member is absent or is not a string. The pointer leads into `row` and is good only
// as long as that row lives unchanged.
const std::string* string_member(const Json& row, std::string_view name) {
    auto it = row.find(name);
    if (it == row.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// A cursor names a position in the exporting device's change sequence; anything else is none.
std::int64_t cursor_position(const std::optional<std::string>& since) {
    // Eighteen digits cannot overflow a signed 64-bit number, so the loop needs no check. An
    // absent or malformed cursor gives 0, and the export then selects from sync_seq 1 on.
    if (!since || since->empty() || since->size() > 18) return 0;
    std::int64_t v = 0;
    for (char c : *since) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
    }
    return v;
}

// ---- apply ---------------------------------------------------------------------------------

// Waiting: kept until a change made elsewhere mends it (a unique value another device renames);
// HeldBack: failed and not kept (the peer's kept rows are at their cap).
enum class RowKind { Applied, Skipped, Failed, Waiting, HeldBack };
struct RowResult {
    // Failed is the starting value, so each early return in apply that only fills in `error`
    // already reports a failure.
    RowKind kind = RowKind::Failed;
    // Set for an applied row that is marked deleted; it feeds the `deleted` counter and does not
    // change how the row is written.
    bool tombstone = false;
    bool rejected = false;  // the failure comes again on every try: kept as 'rejected'
    std::string error;
};

// These two texts are stored in sync_pending.state, and queries here spell 'rejected' out
// literally, so the constant and the queries must change together.
constexpr std::string_view kWaiting = "waiting";
constexpr std::string_view kRejected = "rejected";

// One batch of one table: what it knows of the table, its statements, and what it learnt.
class Applier {
public:
    // The clock is read once per batch, so all its rows are measured against the same moment. A
    // later retry builds a new Applier and with it a new reading.
    Applier(db::Db& db, std::string_view table, std::string_view peer_id, std::string_view own_device)
        : db_(db), table_(table), peer_(peer_id), own_device_(own_device), now_(utc_now()) {}

    // Must succeed before apply or outdated is called. It loads the columns, their kinds and
    // references, prepares the version lookup, and reads flags that let apply leave out queries
    // for tables with nothing remembered or kept. With `retrying` set the Applier leaves
    // sync_pending alone: retry_table then looks after the kept rows itself.
    Status start(bool retrying) {
        retrying_ = retrying;
        auto names = TRY(table_columns(db_, table_));
        if (names.empty()) return fail(ErrorKind::Other, fmt::format("нет таблицы {}", table_));
        cols_.reserve(names.size());
        for (auto& n : names) {
            Column c;
            // Columns left out here are ignored when received, so an existing row keeps its own
            // value: the change number, a local account, a local column, and the id unless the
            // table keeps ids across devices.
            c.upsert = n != kSeqColumn && (n != "id" || keeps_id(table_)) && !is_user_ref(table_, n) &&
                       !db::is_local_column(table_, n);
            c.name = std::move(n);
            cols_.push_back(std::move(c));
        }
        // The keys are views of the names inside cols_, so the map is built only after the vector
        // is complete; adding a column later could leave the views dangling.
        for (std::size_t i = 0; i < cols_.size(); ++i) by_name_.emplace(cols_[i].name, static_cast<int>(i));
        kinds_ = TRY(column_kinds(db_, table_));
        // kinds_ and cols_ are read by the same index, so they must describe the same list of
        // columns.
        if (kinds_.size() != cols_.size()) return fail(ErrorKind::Other, fmt::format("столбцы {} изменились", table_));
        const db::Table* catalogued = db::find_table(table_);
        if (!catalogued) return fail(ErrorKind::Other, fmt::format("таблица не синхронизируется: {}", table_));
        for (const auto& fk : catalogued->references()) {
            auto it = by_name_.find(fk.column);
            // A catalogued reference whose column this table does not have is passed over.
            if (it != by_name_.end()) fks_.push_back({it->second, &fk, false, std::nullopt});
        }
        // Kept for the whole batch and run for each row, so whoever steps it must read its columns
        // first and reset it afterwards.
        lww_ = TRY(db_.prepare_cached(
            fmt::format("SELECT updated_utc, device_id FROM {} WHERE record_uid = ?1", sql_name(table_))));
        refs_from_ = TRY(exists(db_, "SELECT 1 FROM sync_unresolved_refs WHERE table_name = ?1 LIMIT 1", table_));
        refs_to_ = TRY(exists(db_, "SELECT 1 FROM sync_unresolved_refs WHERE ref_table = ?1 LIMIT 1", table_));
        if (!retrying_) {
            pending_ = TRY(exists(db_, "SELECT 1 FROM sync_pending WHERE peer_id = ?1 AND table_name = ?2 LIMIT 1",
                                  peer_, table_));
            // Both counts span all tables of the peer, because the cap is per peer; keep_failed
            // adds to them as the batch goes on.
            kept_waiting_ = TRY(db_.scalar_int(
                "SELECT COUNT(*) FROM sync_pending WHERE peer_id = ?1 AND state != 'rejected'", peer_));
            kept_rejected_ = TRY(db_.scalar_int(
                "SELECT COUNT(*) FROM sync_pending WHERE peer_id = ?1 AND state = 'rejected'", peer_));
        }
        levels_ = table_ == kLevelTable;
        movements_ = table_ == kMovementTable;
        return {};
    }

    // A failure of the row is its result; an error gives up the batch.
    Result<RowResult> apply(const Json& row) {
        // The steps depend on their order: identify the row, compare versions, resolve references,
        // settle the stock identity, write, and only then remember and fill references. A row with
        // no record_uid or no updated_utc fails without being kept, as it has no key to be kept
        // under or no version to compare.
        RowResult r;
        if (!row.is_object()) {
            r.error = "строка не является объектом";
            return r;
        }
        const std::string* uid = string_member(row, "record_uid");
        if (!uid) {
            r.error = "нет record_uid";
            return r;
        }
        const std::string* updated = string_member(row, "updated_utc");
        if (!updated) {
            r.error = fmt::format("{}: нет updated_utc", *uid);
            return r;
        }
        auto when = parse_utc(*updated);
        // The row is kept as waiting, not rejected: once the clock here comes within a day of the
        // stamp, a retry accepts it.
        if (when && when->seconds > now_.seconds + kFutureAllowanceSeconds) {
            r.error = fmt::format("{}: время изменения опережает часы устройства", *uid);
            if (!retrying_) TRY(keep_failed(row, *uid, r));
            return r;
        }
        // An unreadable time does not fail the row; its text is then compared as it stands.
        auto fixed = when ? format_utc(*when) : std::nullopt;
        std::string norm = fixed ? std::move(*fixed) : *updated;
        const std::string* device = string_member(row, "device_id");
        std::string_view device_id = device ? std::string_view(*device) : std::string_view();

        lww_.bind(1, *uid);
        bool local = TRY(lww_.step());
        if (local) {
            // Read before the reset, which ends access to the current row of the statement.
            std::string local_norm = normalized_utc(lww_.col_text(0));
            std::string local_device = lww_.col_text(1);
            (void)lww_.reset();
            if (!newer(norm, device_id, local_norm, local_device)) {
                TRY(raise_counter(db_, table_, row));
                r.kind = RowKind::Skipped;
                // Even a skipped row can outdate a kept one: if the kept copy is no newer than
                // this version, the local row has already overtaken both.
                if (pending_) TRY(drop_superseded_pending(*uid, norm, device_id));
                return r;
            }
        } else {
            (void)lww_.reset();
        }

        // The values by column; references are resolved to local ids.
        values_.assign(cols_.size(), nullptr);
        // The entries point into `row`. A null pointer means the column was not received and stays
        // as it is locally; a received JSON null is a real pointer and writes NULL. Members the
        // table has no column for are dropped.
        for (auto it = row.begin(); it != row.end(); ++it) {
            auto c = by_name_.find(it.key());
            if (c != by_name_.end()) values_[static_cast<std::size_t>(c->second)] = &*it;
        }
        unresolved_.clear();
        for (auto& fk : fks_) {
            // The Fk entries are reused from row to row, so what the previous row resolved must be
            // cleared first.
            fk.from_uid = false;
            fk.id.reset();
            const Json* v = values_[static_cast<std::size_t>(fk.col)];
            if (!v || !v->is_string()) continue;  // other kinds are written as they came
            const auto& ref_uid = v->get_ref<const std::string&>();
            fk.from_uid = true;
            // An empty record_uid names nothing: the column is written as NULL and nothing is
            // remembered for it.
            if (ref_uid.empty()) continue;
            fk.id = TRY(local_id(fk.key->table, ref_uid));
            // The column is written as NULL for now; remember_references stores the wanted
            // record_uid once the row itself is in.
            if (!fk.id) unresolved_.push_back({fk.key, ref_uid});
        }

        // Has to come before the value check and the mask, so that the received quantity is
        // neither judged nor written.
        if (levels_) drop_level_quantity();
        if (auto why = value_problem_of_row()) {
            r.error = fmt::format("{}: {}", *uid, *why);
            // The same value would meet the same declared type on each retry, so the row is marked
            // rejected and not tried again.
            r.rejected = true;
            if (!retrying_) TRY(keep_failed(row, *uid, r));
            return r;
        }
        if (levels_ || movements_) {
            // Needs the references already resolved, and must run before the mask is built,
            // because it may put another id and record_uid into values_.
            if (TRY(stock_before_write(*uid, local, norm, device_id))) {
                r.kind = RowKind::Skipped;
                if (pending_) TRY(drop_superseded_pending(*uid, norm, device_id));
                return r;
            }
        }

        // One character per column, '1' where a received value is written. With columns id,
        // record_uid, name, sync_seq and a table that does not keep ids, a row bringing all four
        // gives "0110". Rows with the same mask share one statement.
        std::string mask(cols_.size(), '0');
        for (std::size_t i = 0; i < cols_.size(); ++i)
            if (cols_[i].upsert && values_[i]) mask[i] = '1';
        db::Statement& st = *TRY(upsert_for(mask));
        int param = 0;
        for (std::size_t i = 0; i < cols_.size(); ++i) {
            if (mask[i] != '1') continue;
            ++param;
            // A reference that came as a record_uid is bound as its local id, or as NULL if none
            // was found; other values are bound as received.
            const Fk* fk = fk_at(static_cast<int>(i));
            if (fk && fk->from_uid) {
                st.bind(param, fk->id);
            } else {
                bind_json(st, param, *values_[i]);
            }
        }
        // The outcome is held while the statement is reset, because the statement is shared and
        // must be ready for the next row, or for the same row written again by settle_unique.
        auto done = st.step();
        (void)st.reset();
        if (!done) {
            // On some errors, such as a full disk, SQLite rolls back the whole transaction by
            // itself. The batch's earlier rows are then gone, and going on would write the rest
            // outside any transaction.
            if (!db_.in_transaction()) return std::unexpected(done.error());  // the engine gave the batch up
            if (const UniqueColumn* column = clashing_column(table_, done.error()))
                if (auto settled = TRY(settle_unique(*column, row, *uid, norm, device_id))) return std::move(*settled);
            r.error = fmt::format("{}: {}", *uid, done.error().message);
            if (!retrying_) TRY(keep_failed(row, *uid, r));
            return r;
        }
        r.kind = RowKind::Applied;
        auto del = row.find("deleted");
        // The mark may arrive as the number 1 or as true; other values are not counted as
        // deletions.
        r.tombstone = del != row.end() && ((del->is_number_integer() && del->get<std::int64_t>() == 1) ||
                                           (del->is_boolean() && del->get<bool>()));
        // Comes before filling so that a new row referring to itself works: its own record_uid is
        // not found at first, is remembered here, which switches refs_to_ on, and fill_references
        // then sets the id at once.
        TRY(remember_references(*uid));
        if (refs_to_) TRY(fill_references(*uid));
        if (pending_) TRY(drop_superseded_pending(*uid, norm, device_id));
        if (levels_ || movements_) TRY(stock_after_write(*uid));
        return r;
    }

    // Whether the local copy is as new as the row or newer (a kept row that has nothing left
    // to give).
    Result<bool> outdated(const Json& row) {
        // A kept row that lacks its record_uid or time cannot be compared, so it is not called
        // outdated and stays kept.
        const std::string* uid = row.is_object() ? string_member(row, "record_uid") : nullptr;
        const std::string* updated = uid ? string_member(row, "updated_utc") : nullptr;
        if (!updated) return false;
        const std::string* device = string_member(row, "device_id");
        lww_.bind(1, *uid);
        bool local = TRY(lww_.step());
        bool out = local && !newer(normalized_utc(*updated), device ? *device : std::string(),
                                   normalized_utc(lww_.col_text(0)), lww_.col_text(1));
        (void)lww_.reset();
        return out;
    }

private:
    struct Column {
        std::string name;
        bool upsert = false;
    };
    struct Fk {
        int col = -1;
        const ForeignKey* key = nullptr;
        // Also true for an empty string, which is why from_uid with no id means NULL and not a
        // value to bind as received.
        bool from_uid = false;           // the member was a record_uid: written as the local id
        std::optional<std::int64_t> id;  // none: not here (yet), written as NULL
    };
    struct Unresolved {
        const ForeignKey* key;
        std::string ref_uid;
    };

    // A unique value that a local row holds: merged, renamed here and written again, or waiting.
    // None leaves it an ordinary failure.
    Result<std::optional<RowResult>> settle_unique(const UniqueColumn& column, const Json& row, const std::string& uid,
                                                   std::string_view norm, std::string_view device) {
        // Allows one new attempt per row. If the rewritten row clashes again, this returns none
        // and the clash becomes an ordinary failure, so apply and settle_unique cannot call each
        // other without end.
        if (settling_) return std::optional<RowResult>();
        ClashResult clash = TRY(settle_clash(db_, column, row, own_device_));
        RowResult r;
        switch (clash.step) {
            case ClashStep::Retry: {
                // The flag is lowered before the result is unwrapped, so an error from the second
                // apply does not leave it set. The whole of apply runs again, since settling may
                // have changed the local rows that it compares with.
                settling_ = true;
                auto again = apply(row);
                settling_ = false;
                return std::optional<RowResult>(TRY(std::move(again)));
            }
            case ClashStep::Merged:
                if (pending_) TRY(drop_superseded_pending(uid, norm, device));
                // Nothing more is written for a merged row, yet it counts as applied and a kept
                // copy it supersedes goes.
                r.kind = RowKind::Applied;
                return std::optional<RowResult>(std::move(r));
            case ClashStep::Wait:
                r.kind = RowKind::Waiting;
                r.error = std::move(clash.reason);
                // At the peer's cap this can turn Waiting into HeldBack, so the result is returned
                // only after the call.
                if (!retrying_) TRY(keep_failed(row, uid, r));
                return std::optional<RowResult>(std::move(r));
            case ClashStep::Unsettled:
                break;
        }
        return std::optional<RowResult>();
    }

    const Fk* fk_at(int col) const {
        for (const auto& fk : fks_)
            if (fk.col == col) return &fk;
        return nullptr;
    }

    // Finds the local id of a record_uid, remembering hits for the length of the batch. None means
    // the row is not in the table at this moment.
    Result<std::optional<std::int64_t>> local_id(std::string_view ref_table, const std::string& ref_uid) {
        auto& known = ids_[ref_table];
        if (auto it = known.find(ref_uid); it != known.end()) return it->second;
        auto st = TRY(db_.prepare_cached(fmt::format("SELECT id FROM {} WHERE record_uid = ?1", sql_name(ref_table))));
        st.bind(1, ref_uid);
        if (!TRY(st.step())) return std::optional<std::int64_t>();
        std::int64_t id = st.col_int(0);
        known.emplace(ref_uid, id);  // only found ids: a missing row may arrive later in the batch
        return std::optional<std::int64_t>(id);
    }

    // Builds the upsert for one mask, or returns the one already built. For "0110" over id,
    // record_uid, name, sync_seq it inserts record_uid and name, and on a clash sets only name.
    // Column names come from the table itself, never from the received row. The returned pointer
    // stays good as the map grows, because std::map does not move its entries.
    Result<db::Statement*> upsert_for(const std::string& mask) {
        auto it = upserts_.find(mask);
        if (it != upserts_.end()) return &it->second;
        std::string names, marks, updates;
        for (std::size_t i = 0; i < cols_.size(); ++i) {
            if (mask[i] != '1') continue;
            std::string q = sql_name(cols_[i].name);
            names += (names.empty() ? "" : ", ") + q;
            marks += marks.empty() ? "?" : ", ?";
            // This is the key the conflict is found by, so it is equal on both sides and needs no
            // update.
            if (cols_[i].name == "record_uid") continue;
            if (!updates.empty()) updates += ", ";
            // For a column merged as a maximum, a newer version cannot lower the value: local 7
            // and received 5 stay 7.
            updates += merges_as_maximum(table_, cols_[i].name) ? fmt::format("{0} = max({0}, excluded.{0})", q)
                                                                : fmt::format("{0} = excluded.{0}", q);
        }
        std::string sql =
            fmt::format("INSERT INTO {} ({}) VALUES ({})\n         ON CONFLICT(record_uid) DO UPDATE SET {}",
                        sql_name(table_), names, marks, updates);
        auto st = TRY(db_.prepare_cached(sql));
        return &upserts_.emplace(mask, std::move(st)).first->second;
    }

    // What this version leaves unresolved replaces what an earlier one left.
    Status remember_references(const std::string& uid) {
        for (const auto& fk : fks_) {
            if (!values_[static_cast<std::size_t>(fk.col)]) continue;  // not received: the local value stays
            // References are matched by the address of their catalogue entry; both lists took it
            // from the same place in start.
            auto miss = std::ranges::find_if(unresolved_, [&](const Unresolved& u) { return u.key == fk.key; });
            if (miss != unresolved_.end()) {
                auto st = TRY(db_.prepare_cached(
                    "INSERT INTO sync_unresolved_refs (table_name, record_uid, column_name, ref_table, ref_uid)\n"
                    "VALUES (?1, ?2, ?3, ?4, ?5)\n"
                    "ON CONFLICT(table_name, record_uid, column_name) DO UPDATE SET ref_table = excluded.ref_table, "
                    "ref_uid = excluded.ref_uid"));
                st.bind_all(table_, uid, fk.key->column, fk.key->table, miss->ref_uid);
                TRY(st.run());
                // Raised as soon as something is stored, so a later version of the record in this
                // same batch knows it has an entry to delete.
                refs_from_ = true;
                if (fk.key->table == table_) refs_to_ = true;
            } else if (refs_from_) {
                auto st = TRY(db_.prepare_cached(
                    "DELETE FROM sync_unresolved_refs WHERE table_name = ?1 AND record_uid = ?2 AND column_name = ?3"));
                // This version brought a value that resolved or was empty, so what an older
                // version was waiting for no longer applies.
                st.bind_all(table_, uid, fk.key->column);
                TRY(st.run());
            }
        }
        return {};
    }

    // Rows that named this one before it arrived get its local id now.
    Status fill_references(const std::string& uid) {
        struct Waiting {
            std::string table;  // the table of the row that refers
            const ForeignKey* key;
            std::string record_uid;
        };
        // The list is collected in full before any update, so the lookup is finished with when the
        // tables and the remembered entries start to change.
        std::vector<Waiting> waiting;
        {
            auto st =
                TRY(db_.prepare_cached("SELECT table_name, record_uid, column_name FROM sync_unresolved_refs WHERE "
                                       "ref_table = ?1 AND ref_uid = ?2"));
            st.bind_all(table_, uid);
            while (TRY(st.step())) {
                // Only a reference the map knows reaches SQL text.
                std::string from = st.col_text(0);
                const ForeignKey* key = foreign_key(from, st.col_text(2));
                if (key && key->table == table_) waiting.push_back({std::move(from), key, st.col_text(1)});
            }
        }
        if (waiting.empty()) return {};
        // Without an id the remembered entries stay, to be filled when the row is found by a later
        // call.
        auto id = TRY(local_id(table_, uid));
        if (!id) return {};
        for (const auto& w : waiting) {
            // The IS NULL condition keeps a value that was put into the column after the reference
            // was remembered.
            auto st =
                TRY(db_.prepare_cached(fmt::format("UPDATE {0} SET {1} = ?1 WHERE record_uid = ?2 AND {1} IS NULL",
                                                   sql_name(w.table), sql_name(w.key->column))));
            st.bind_all(*id, w.record_uid);
            TRY(st.run());
            // A transfer's target filled in only now changes the level there.
            if (w.table == kMovementTable) TRY(touch_movement_levels(db_, w.record_uid));
        }
        auto st = TRY(db_.prepare_cached("DELETE FROM sync_unresolved_refs WHERE ref_table = ?1 AND ref_uid = ?2"));
        st.bind_all(table_, uid);
        return st.run();
    }

    // A kept copy as new as the one written now has nothing left to give.
    Status drop_superseded_pending(const std::string& uid, std::string_view norm, std::string_view device) {
        auto kept = TRY(pending_copy(uid));
        if (!kept) return {};
        // A kept copy newer than the version just written still has something to give, so it stays
        // for its retry. An equal one goes.
        if (newer(kept->first, kept->second, norm, device)) return {};
        auto st = TRY(
            db_.prepare_cached("DELETE FROM sync_pending WHERE peer_id = ?1 AND table_name = ?2 AND record_uid = ?3"));
        st.bind_all(peer_, table_, uid);
        return st.run();
    }

    // The normalised time and device of the copy kept for this record, if one is.
    Result<std::optional<std::pair<std::string, std::string>>> pending_copy(const std::string& uid) {
        auto st = TRY(db_.prepare_cached(
            "SELECT row_json FROM sync_pending WHERE peer_id = ?1 AND table_name = ?2 AND record_uid = ?3"));
        st.bind_all(peer_, table_, uid);
        if (!TRY(st.step())) return std::optional<std::pair<std::string, std::string>>();
        // A kept text that is not a JSON object gives an empty time and device. Those are not
        // newer than anything, so such a copy yields to whatever version comes next.
        Json kept = json::parse_loose(st.col_text(0));
        std::string time, device;
        if (kept.is_object()) {
            if (auto* t = string_member(kept, "updated_utc")) time = normalized_utc(*t);
            if (auto* d = string_member(kept, "device_id")) device = *d;
        }
        return std::optional<std::pair<std::string, std::string>>(std::pair{std::move(time), std::move(device)});
    }

    // A newer failing copy replaces the older; an older one leaves the kept copy as it is. A
    // new waiting record beyond the peer's cap is held back, not kept, so it comes again. A
    // rejected one would never apply, so beyond its own cap it is only reported: holding the
    // cursor for it would stop the table from this peer for good.
    Status keep_failed(const Json& row, const std::string& uid, RowResult& r) {
        // Relies on apply having found updated_utc as a string before it calls this; the pointer
        // is not tested here.
        std::string norm = normalized_utc(*string_member(row, "updated_utc"));
        const std::string* device = string_member(row, "device_id");
        auto kept = TRY(pending_copy(uid));
        // Only a strictly newer kept copy stops the write. The same version failing again replaces
        // itself and raises its number of attempts.
        if (kept && newer(kept->first, kept->second, norm, device ? *device : std::string())) return {};
        std::int64_t& count = r.rejected ? kept_rejected_ : kept_waiting_;
        // The cap concerns new records only; one that already has a kept copy can be replaced at
        // the cap, since the number of rows does not grow.
        if (!kept && count >= kMaxKeptRowsPerPeer) {
            if (!r.rejected) r.kind = RowKind::HeldBack;
            return {};
        }
        auto st = TRY(db_.prepare_cached(
            "INSERT INTO sync_pending (peer_id, table_name, record_uid, row_json, attempts, last_error, first_failed, "
            "state)\n"
            "VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?7)\n"
            "ON CONFLICT(peer_id, table_name, record_uid) DO UPDATE SET row_json = excluded.row_json, "
            "attempts = attempts + 1, last_error = excluded.last_error, state = excluded.state"));
        // Invalid UTF-8 is replaced while the row is turned to text; by default the library would
        // throw. On a repeated failure first_failed keeps its first value, because the update does
        // not name it.
        st.bind_all(peer_, table_, uid, row.dump(-1, ' ', false, Json::error_handler_t::replace), r.error,
                    now_rfc3339(), r.rejected ? kRejected : kWaiting);
        TRY(st.run());
        if (!kept) ++count;
        // Later rows of this batch may carry a newer version of the same record, and apply looks
        // for kept copies only while this is set.
        pending_ = true;
        return {};
    }

    // ---- received values against the declared types (sync/row_values.h) ----

    // The first value that its column cannot hold, as "column: reason".
    std::optional<std::string> value_problem_of_row() const {
        // Columns that will not be written are not checked, so an odd value in an ignored column
        // does not fail the row.
        for (std::size_t i = 0; i < cols_.size(); ++i) {
            const Json* v = values_[i];
            if (!cols_[i].upsert || !v) continue;
            const Fk* fk = fk_at(static_cast<int>(i));
            // A reference travels as the record_uid it names and is written as a local id.
            ColumnKind kind = fk && fk->from_uid ? ColumnKind::Any : kinds_[i];
            if (auto why = value_problem(kind, *v)) return fmt::format("{}: {}", cols_[i].name, *why);
        }
        return std::nullopt;
    }

    // ---- stock levels follow the movements (sync/stock_levels.h) ----

    std::optional<std::int64_t> resolved(std::string_view column) const {
        // Gives the local id that a column of the current row will hold: the looked-up one for a
        // record_uid, or the integer as received. None covers a column not received, NULL, and a
        // reference still unresolved.
        for (const auto& fk : fks_) {
            if (fk.key->column != column) continue;
            if (fk.from_uid) return fk.id;
            const Json* v = values_[static_cast<std::size_t>(fk.col)];
            if (v && v->is_number_integer()) return v->get<std::int64_t>();
        }
        return std::nullopt;
    }

    // A level row never brings its quantity: the movements here make it.
    void drop_level_quantity() {
        if (auto q = by_name_.find(kLevelQuantity); q != by_name_.end())
            values_[static_cast<std::size_t>(q->second)] = nullptr;
    }

    // A level row that meets a local row of the same product and trade point under another
    // record_uid merges with it: the smaller record_uid stays and the newer version's columns
    // win. True when the local row wins (nothing to write). A movement's levels before a
    // change to it are noted here, its new ones after the write.
    Result<bool> stock_before_write(const std::string& uid, bool local, std::string_view norm,
                                    std::string_view device) {
        if (movements_) {
            if (local) TRY(touch_movement_levels(db_, uid));
            return false;
        }
        if (local) return false;
        auto product = resolved("product_id"), shop = resolved("shop_id");
        // Without both ids the row cannot be matched to a level here, so it goes on as an ordinary
        // write.
        if (!product || !shop) return false;
        auto other = TRY(level_at(db_, *product, *shop));
        if (!other || other->record_uid == uid) return false;
        const bool received_wins = newer(norm, device, normalized_utc(other->updated_utc), other->device_id);
        auto id_col = by_name_.find("id"), uid_col = by_name_.find("record_uid");
        // Say "a1" arrives and "b2" is here: the local row is renamed to "a1", and the upsert then
        // meets it by record_uid if the received version is newer. If "c3" arrives instead, a
        // newer version is written over "b2" under that name. Either way the smaller record_uid
        // remains, whichever row came first.
        if (uid < other->record_uid) {
            const Json* id = id_col == by_name_.end() ? nullptr : values_[static_cast<std::size_t>(id_col->second)];
            // The id follows the identity when the row brings one as text; otherwise the local row
            // keeps its own.
            std::string new_id = id && id->is_string() ? id->get<std::string>() : other->id;
            // Refused (the id is another row's): the upsert fails on the clash and the row waits.
            if (!TRY(take_level_identity(db_, other->record_uid, new_id, uid))) return false;
            // The rename stands even if the local version wins; only the write of the other
            // columns is skipped.
            return !received_wins;
        }
        if (!received_wins) return true;
        // Written over the local row: under its identity.
        level_id_ = other->id;
        // Held as members because values_ stores pointers: a local variable would be gone by the
        // time the upsert binds them.
        level_uid_ = other->record_uid;
        if (id_col != by_name_.end()) values_[static_cast<std::size_t>(id_col->second)] = &level_id_;
        if (uid_col != by_name_.end()) values_[static_cast<std::size_t>(uid_col->second)] = &level_uid_;
        return false;
    }

    // Runs after the upsert so that the product and trade point are the new ones. Together with
    // the call before the write, this covers both the place a movement left and the one it now
    // names.
    Status stock_after_write(const std::string& uid) {
        if (movements_) return touch_movement_levels(db_, uid);
        auto product = resolved("product_id"), shop = resolved("shop_id");
        if (product && shop) TRY(touch_level(db_, *product, *shop));
        return {};
    }

    db::Db& db_;
    std::string table_;
    std::string peer_;
    std::string own_device_;
    UtcTime now_;
    bool retrying_ = false;
    bool settling_ = false;  // writing again after a unique value was settled
    std::vector<Column> cols_;
    // Views into the names held by cols_.
    std::unordered_map<std::string_view, int> by_name_;
    std::vector<Fk> fks_;
    db::Statement lww_;
    std::map<std::string, db::Statement> upserts_;
    // By referred table, then record_uid. The outer keys are views of the catalogue's names or of
    // table_, which outlive the map.
    std::map<std::string_view, std::unordered_map<std::string, std::int64_t>> ids_;
    // Hints that save queries: while one is false, nothing of its kind is known in the database.
    // They may be raised during a batch but are not lowered.
    bool refs_from_ = false, refs_to_ = false, pending_ = false;
    std::int64_t kept_waiting_ = 0, kept_rejected_ = 0;  // this peer's kept rows, all tables
    std::vector<ColumnKind> kinds_;
    bool levels_ = false, movements_ = false;
    Json level_id_, level_uid_;  // the local level's identity a received row is written under
    // Pointers into the row being applied, or to level_id_ and level_uid_; they mean nothing once
    // that row's apply has returned.
    std::vector<const Json*> values_;
    std::vector<Unresolved> unresolved_;
};

void count(ApplyOutcome& out, RowResult&& r) {
    switch (r.kind) {
        case RowKind::Applied:
            ++out.applied;
            if (r.tombstone) ++out.deleted;
            break;
        case RowKind::Skipped:
            ++out.skipped;
            break;
        case RowKind::Failed:
            ++out.failed;
            add_error(out, std::move(r.error));
            break;
        case RowKind::Waiting:
            // The reason is not added to the errors; it is stored as last_error and waiting_rows
            // reports it from there.
            ++out.waiting;
            break;
        case RowKind::HeldBack:
            // A held-back row counts as failed as well, so `failed` includes held_back and the two
            // must not be added together.
            ++out.failed;
            ++out.held_back;
            add_error(out, std::move(r.error));
            break;
    }
}

// Deleting a row that is no longer kept is no error.
Status drop_kept(db::Db& db, std::string_view peer_id, std::string_view table, const std::string& uid) {
    auto st =
        TRY(db.prepare_cached("DELETE FROM sync_pending WHERE peer_id = ?1 AND table_name = ?2 AND record_uid = ?3"));
    st.bind_all(peer_id, table, uid);
    return st.run();
}

// The kept rows of one table for one peer, applied again in the order they were first kept;
// rejected ones are only dropped once a newer local copy outdates them.
Result<ApplyOutcome> retry_table(db::Db& db, std::string_view table, std::string_view peer_id,
                                 std::string_view own_device) {
    struct Kept {
        std::string uid, text;
        bool rejected;
    };
    // The kept rows are read into memory first, because the loop below updates and deletes in the
    // table they come from.
    std::vector<Kept> kept;
    {
        auto st = TRY(db.prepare_cached(
            "SELECT record_uid, row_json, state = 'rejected' FROM sync_pending WHERE peer_id = ?1 AND table_name = ?2 "
            "ORDER BY rowid"));
        st.bind_all(peer_id, table);
        while (TRY(st.step())) kept.push_back({st.col_text(0), st.col_text(1), st.col_bool(2)});
    }
    ApplyOutcome out;
    if (kept.empty()) return out;
    auto tx = TRY(db::Transaction::begin(db));
    Applier applier(db, table, peer_id, own_device);
    TRY(applier.start(true));
    for (const auto& [uid, text, rejected] : kept) {
        // A text that cannot be read as an object fails in apply like any bad row, and so stays
        // kept with that reason.
        Json row = json::parse_loose(text);
        if (rejected) {
            // A rejected row is never applied here; it waits only for the local copy to reach or
            // pass its version.
            if (TRY(applier.outdated(row))) TRY(drop_kept(db, peer_id, table, uid));
            continue;
        }
        RowResult r = TRY(applier.apply(row));
        // HeldBack cannot occur in a retry, since keep_failed is not called then. What reaches the
        // other branch was applied or skipped, and its kept copy has served.
        if (r.kind == RowKind::Failed || r.kind == RowKind::Waiting) {
            auto st = TRY(
                db.prepare_cached("UPDATE sync_pending SET attempts = attempts + 1, last_error = ?4, state = ?5\n"
                                  "WHERE peer_id = ?1 AND table_name = ?2 AND record_uid = ?3"));
            st.bind_all(peer_id, table, uid, r.error, r.rejected ? kRejected : kWaiting);
            TRY(st.run());
        } else {
            TRY(drop_kept(db, peer_id, table, uid));
        }
        // Last, because it moves the error text out of the result that the update above still
        // binds.
        count(out, std::move(r));
    }
    TRY(tx.commit());
    return out;
}

}  // namespace

const std::vector<std::string>& sync_tables() {
    static const std::vector<std::string> tables(db::kSyncTables.begin(), db::kSyncTables.end());
    return tables;
}

bool is_sync_table(std::string_view name) {
    return db::table_is(name, db::Synced);
}

// In table order, which start relies on when it pairs the names with their kinds. A table that
// does not exist gives an empty list, not an error.
Result<std::vector<std::string>> table_columns(db::Db& db, std::string_view table) {
    auto st = TRY(db.prepare_cached("SELECT name FROM pragma_table_info(?1) ORDER BY cid"));
    st.bind(1, table);
    std::vector<std::string> out;
    while (TRY(st.step())) out.push_back(st.col_text(0));
    return out;
}

Result<ChangeBatch> export_changes(db::Db& db, std::string_view table, const std::optional<std::string>& since) {
    // The name is formatted into SQL below, so it is checked before anything else.
    TRY(check_table(table));
    // Remembered references go out in place of the NULL they are stored as, so a device further
    // along learns them too.
    bool remembered = TRY(exists(db, "SELECT 1 FROM sync_unresolved_refs WHERE table_name = ?1 LIMIT 1", table));
    auto st = TRY(db.prepare_cached(
        fmt::format("SELECT * FROM {} WHERE sync_seq > ?1 ORDER BY sync_seq LIMIT ?2", sql_name(table))));
    // The bound is exclusive: with cursor "41" the batch begins at the first row numbered above 41
    // and holds at most kBatchSize rows.
    st.bind(1, cursor_position(since)).bind(2, static_cast<std::int64_t>(kBatchSize));

    struct Out {
        int col;
        std::string name;
        const ForeignKey* fk = nullptr;
        bool user_ref = false;
    };
    std::vector<Out> order;  // the members in byte order of their names
    int seq_col = -1, uid_col = -1;
    const int n = st.column_count();
    for (int i = 0; i < n; ++i) {
        std::string name = st.column_name(i);
        // The change number is not sent as a member; its column index is kept to fill positions
        // and next_since.
        if (name == kSeqColumn) {
            seq_col = i;
            continue;
        }
        if (db::is_local_column(table, name)) continue;
        if (name == "record_uid") uid_col = i;
        order.push_back({i, name, foreign_key(table, name), is_user_ref(table, name)});
    }
    // Sorted once here, so each row's members come out in the same order, whatever the order of
    // the columns in this database.
    std::ranges::sort(order, {}, &Out::name);
    if (seq_col < 0) return fail(ErrorKind::Other, fmt::format("у таблицы {} нет номера изменения", table));

    std::map<std::string_view, std::unordered_map<std::int64_t, std::optional<std::string>>> uids;
    // Misses are remembered too, unlike in Applier::local_id: nothing is written during an export,
    // so an id without a row will not gain one halfway.
    auto uid_of = [&](std::string_view ref, std::int64_t id) -> Result<std::optional<std::string>> {
        auto& known = uids[ref];
        if (auto it = known.find(id); it != known.end()) return it->second;
        auto look = TRY(db.prepare_cached(fmt::format("SELECT record_uid FROM {} WHERE id = ?1", sql_name(ref))));
        look.bind(1, id);
        std::optional<std::string> uid;
        if (TRY(look.step())) uid = look.col_text(0);
        known.emplace(id, uid);
        return uid;
    };

    ChangeBatch batch;
    std::int64_t last_seq = 0;
    while (TRY(st.step())) {
        Json::object_t obj;
        // Members are appended straight to the object's container with no search for the key,
        // which needs names that do not repeat; a table's columns have distinct ones.
        obj.Container::reserve(order.size());
        bool null_ref = false;
        for (const Out& o : order) {
            Json v;
            if (o.user_ref) {
                // A column naming a local account goes out as null, and the receiving Applier
                // leaves its own value in place.
                v = nullptr;
            } else if (o.fk && sqlite3_column_type(st.raw(), o.col) == SQLITE_INTEGER) {
                // An id whose row is gone also travels as null, but does not set null_ref: only a
                // column stored as NULL can have a remembered reference.
                auto uid = TRY(uid_of(o.fk->table, st.col_int(o.col)));
                v = uid ? Json(*uid) : Json(nullptr);
            } else {
                v = column_value(st, o.col);
                if (o.fk && v.is_null()) null_ref = true;
            }
            obj.Container::emplace_back(o.name, std::move(v));
        }
        // The extra query is made only for rows that have an empty reference in a table that has
        // remembered ones at all.
        if (remembered && null_ref && uid_col >= 0) {
            auto look = TRY(db.prepare_cached(
                "SELECT column_name, ref_uid FROM sync_unresolved_refs WHERE table_name = ?1 AND record_uid = ?2"));
            look.bind_all(table, st.col_text(uid_col));
            while (TRY(look.step())) {
                std::string column = look.col_text(0);
                // Only a member that is still null and is a known reference is replaced, so a
                // remembered entry cannot cover a value the row really has.
                for (auto& [name, v] : obj)
                    if (name == column && v.is_null() && foreign_key(table, name)) v = look.col_text(1);
            }
        }
        last_seq = st.col_int(seq_col);
        // Stays in step with `rows`, one position for each. Rows numbered 42 and 45 give positions
        // 42 and 45 and next_since "45".
        batch.positions.push_back(last_seq);
        batch.rows.emplace_back(std::move(obj));
    }
    // An empty batch leaves next_since untouched, so there is no new cursor to take from it.
    if (!batch.rows.empty()) batch.next_since = std::to_string(last_seq);
    return batch;
}

Result<ApplyOutcome> apply_changes(db::Db& db, std::string_view table, const std::vector<json::Json>& rows,
                                   std::string_view peer_id, std::string_view own_device, bool settle) {
    TRY(check_table(table));
    // All rows share this transaction and the commit is reached only without an error, so a batch
    // given up halfway is not committed. Rows that merely failed do not prevent it: they are in
    // sync_pending, within the same transaction.
    auto tx = TRY(db::Transaction::begin(db));
    Applier applier(db, table, peer_id, own_device);
    TRY(applier.start(false));
    ApplyOutcome out;
    for (const Json& row : rows) count(out, TRY(applier.apply(row)));
    // Levels touched by the rows are settled before the commit, so rows and quantities appear
    // together. With `settle` false that work is left for a later settle_levels.
    if (settle) TRY(settle_levels(db));
    TRY(tx.commit());
    return out;
}

// Collects, table by table, the record_uids that applying rows [from, to) will look up. Uids may
// repeat, and a table may appear more than once, for instance when a table refers to itself.
References references_of(std::string_view table, const std::vector<json::Json>& rows, std::size_t from,
                         std::size_t to) {
    References out;
    const db::Table* t = db::find_table(table);
    if (!t || !t->is(db::Synced)) return out;
    const std::size_t begin = std::min(from, rows.size());
    const auto first = rows.begin() + static_cast<std::ptrdiff_t>(begin);
    // Out-of-range bounds shrink to what exists: with 5 rows, 3 to 9 covers rows 3 and 4, while a
    // start of 7, or an end before the start, covers none.
    const auto last = rows.begin() + static_cast<std::ptrdiff_t>(std::clamp(to, begin, rows.size()));
    const auto gather = [&](std::string_view table_of, std::string_view column) {
        std::vector<std::string> uids;
        for (auto r = first; r != last; ++r)
            if (const std::string* uid = string_member(*r, column)) uids.push_back(*uid);
        if (!uids.empty()) out.emplace_back(table_of, std::move(uids));
    };
    // The rows' own: each is looked up by its record_uid before it is written.
    gather(t->name, "record_uid");
    for (const auto& ref : t->references()) gather(ref.table, ref.column);
    return out;
}

void read_references(db::Db& reader, const References& refs) {
    // Runs the lookups for the sake of the reading alone: results and errors are dropped, and a
    // table whose statement cannot be prepared is passed over. Nothing that follows may depend on
    // this having worked.
    for (const auto& [table, uids] : refs) {
        // The uids go in as one JSON array, so each referenced table is one cached statement.
        auto st = reader.prepare_cached(fmt::format(
            "SELECT 1 FROM {} WHERE record_uid IN (SELECT value FROM json_each(?1))", sql_name(table)));
        if (!st) continue;
        st->bind(1, Json(uids).dump());
        (void)st->run();
    }
}

Result<ApplyOutcome> retry_pending(db::Db& db, std::string_view peer_id, std::string_view own_device) {
    // Tables go in the order of sync_tables(), each in a transaction of its own, so an error in
    // one leaves the tables before it committed. The levels they touched are settled together
    // afterwards.
    ApplyOutcome out;
    for (const std::string& table : sync_tables())
        add_outcome(out, TRY(retry_table(db, table, peer_id, own_device)));
    auto tx = TRY(db::Transaction::begin(db));
    TRY(settle_levels(db));
    TRY(tx.commit());
    return out;
}

Result<std::vector<WaitingRows>> waiting_rows(db::Db& db) {
    // The comparison inside SUM yields 1 or 0, so it counts the rejected rows: one waiting and two
    // rejected give 3 and 2. The total thus includes the rejected ones.
    std::vector<WaitingRows> out;
    {
        auto st = TRY(db.prepare_cached(
            "SELECT peer_id, COUNT(*), SUM(state = 'rejected') FROM sync_pending GROUP BY peer_id ORDER BY peer_id"));
        while (TRY(st.step())) out.push_back({st.col_text(0), st.col_int(1), st.col_int(2), {}});
    }
    // Reasons are read in a second pass, rejected rows first and then the longest kept, up to
    // kWaitingReasons for each peer.
    for (auto& w : out) {
        auto st = TRY(db.prepare_cached(
            "SELECT table_name, last_error FROM sync_pending WHERE peer_id = ?1\n"
            "ORDER BY state = 'rejected' DESC, rowid LIMIT ?2"));
        st.bind_all(w.peer_id, static_cast<std::int64_t>(kWaitingReasons));
        while (TRY(st.step())) w.reasons.push_back(fmt::format("{}: {}", st.col_text(0), st.col_text(1)));
    }
    return out;
}

Status forget_peer(db::Db& db, std::string_view peer_id) {
    // Both deletions stand or fall together. With the cursors gone, load_watermark finds none for
    // this peer, and an export asked for without a cursor starts from the beginning.
    auto tx = TRY(db::Transaction::begin(db));
    TRY(db.execute("DELETE FROM sync_pending WHERE peer_id = ?1", peer_id));
    TRY(db.execute("DELETE FROM sync_watermarks WHERE peer_id = ?1", peer_id));
    return tx.commit();
}

// None means nothing was stored for this pair yet. The text is handed back as stored; despite the
// column's name it is whatever cursor store_watermark was given.
Result<std::optional<std::string>> load_watermark(db::Db& db, std::string_view peer_id, std::string_view table) {
    auto st = TRY(db.prepare_cached("SELECT last_utc FROM sync_watermarks WHERE peer_id = ?1 AND table_name = ?2"));
    st.bind_all(peer_id, table);
    if (!TRY(st.step())) return std::optional<std::string>();
    return std::optional<std::string>(st.col_text(0));
}

// Overwrites without comparing, so a smaller cursor moves the position back. It opens no
// transaction of its own and joins the caller's if there is one.
Status store_watermark(db::Db& db, std::string_view peer_id, std::string_view table, std::string_view cursor) {
    auto st =
        TRY(db.prepare_cached("INSERT INTO sync_watermarks (peer_id, table_name, last_utc) VALUES (?1, ?2, ?3)\n"
                              "         ON CONFLICT(peer_id, table_name) DO UPDATE SET last_utc = excluded.last_utc"));
    st.bind_all(peer_id, table, cursor);
    return st.run();
}

// The stamp is taken here and not from the entry, so lines carry the time they were written.
Status write_sync_log(db::Db& db, const SyncLogEntry& e) {
    auto st = TRY(db.prepare_cached(
        "INSERT INTO sync_log\n"
        "         (ts, direction, peer_id, peer_name, table_name, rows_sent, rows_recv, status, detail)\n"
        "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    st.bind_all(now_rfc3339(), e.direction, e.peer_id, e.peer_name, e.table_name, e.rows_sent, e.rows_recv, e.status,
                e.detail);
    return st.run();
}

// Deletes log lines older than the given number of days. A negative number counts as 0, which
// removes whatever was stamped before this moment.
Status prune_sync_log(db::Db& db, int days) {
    UtcTime cutoff = utc_now();
    cutoff.seconds -= static_cast<std::int64_t>(std::max(days, 0)) * 86400;
    std::string norm = *format_utc(cutoff);
    // Whole seconds before the cutoff's compare as text on the fixed-width head of the stamp;
    // lines within its second are compared in full.
    std::string head = norm.substr(0, 19);
    std::string next_head = head;
    // Raises the last character to make an upper bound for texts that start with `head`. For a
    // second ending in 9 it becomes ':', the character after '9', which still sorts right:
    // "12:00:09.1Z" lies between "12:00:09" and "12:00:0:".
    ++next_head.back();
    auto tx = TRY(db::Transaction::begin(db));
    TRY(db.execute("DELETE FROM sync_log WHERE ts < ?1", head));
    // With a cutoff at .25 of its second, a stamp ending ".1Z" is normalised to ".100000000Z" and
    // deleted, while ".3Z" stays. The ids are gathered first so that the deletion does not disturb
    // the query.
    std::vector<std::int64_t> old;
    {
        auto st = TRY(db.prepare("SELECT id, ts FROM sync_log WHERE ts >= ?1 AND ts < ?2"));
        st.bind_all(head, next_head);
        while (TRY(st.step()))
            if (normalized_utc(st.col_text(1)) < norm) old.push_back(st.col_int(0));
    }
    for (std::int64_t id : old) TRY(db.execute("DELETE FROM sync_log WHERE id = ?1", id));
    return tx.commit();
}

// Brings a time to the fixed form that newer compares; text that cannot be parsed comes back
// unchanged. Raw texts would sort wrongly: "10:00:00Z" stands after "10:00:00.5Z", since 'Z'
// follows '.', though it is earlier. Normalising twice gives the same text.
std::string normalized_utc(std::string_view text) {
    if (auto t = parse_utc(text))
        if (auto s = format_utc(*t)) return std::move(*s);
    return std::string(text);
}

}  // namespace tarvik::sync
