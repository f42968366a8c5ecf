// Row replication over 100k realistic client cards: one exported batch of 500 rows against the
// same SELECT with the reference look-ups done as plain statements, one applied batch of 500
// newer versions against a plain upsert of the same rows in one transaction, and one applied
// batch of 500 new orders, each number free (no clash to settle), against the plain upsert.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client_seed.h"
#include "core/random.h"
#include "core/time.h"
#include "db/migrations.h"
#include "figures.h"
#include "program.h"
#include "sync/replication.h"

using namespace tarvik;
using tarvik::bench::Target;

namespace {

// The report labels in main spell this out as "100k in the table", so a new number here needs new
// labels there.
constexpr int kClients = 100'000;
constexpr int kRounds = 15;          // each time is the best of this many
// Export times are divided by this again in the report, which turns the time of a whole case into
// the time of one batch.
constexpr int kExportsPerCase = 20;  // batches exported per timed case

// Cursors spread over the table, so neither side reads the same pages every time.
std::vector<std::int64_t> cursors(db::Db& db) {
    // The MIN and MAX span is only as good as the table at this moment, so main calls this once,
    // after seeding, and hands the same list to both export cases.
    std::int64_t low = bench::must(db.scalar_int("SELECT MIN(sync_seq) FROM clients"), "min seq");
    std::int64_t high = bench::must(db.scalar_int("SELECT MAX(sync_seq) FROM clients"), "max seq");
    std::vector<std::int64_t> out;
    // The 1000 held back leaves at least that many sequence numbers above the last cursor, room
    // for a full batch of 500 when the numbers are dense. With numbers 1 to 100000 the span is
    // 98999, so i = 1 gives 1 + 4949 = 4950 and i = 19 gives 94050. Multiplying before dividing
    // keeps the steps even, and the int64 operands keep the product from overflowing. The table
    // must span more than 1000 numbers.
    for (int i = 0; i < kExportsPerCase; ++i) out.push_back(low + (high - low - 1000) * i / kExportsPerCase);
    return out;
}

// The same rows, each column read as its kind, the references looked up one by one.
std::size_t bare_export(db::Db& db, std::int64_t after) {
    // Same filter, order and limit as a batch after the cursor: strictly greater than the cursor,
    // so the row that carries the cursor's own number is not read again.
    auto st = bench::must(db.prepare_cached("SELECT * FROM \"clients\" WHERE sync_seq > ?1 ORDER BY sync_seq LIMIT ?2"),
                          "bare select");
    st.bind(1, after).bind(2, static_cast<std::int64_t>(sync::kBatchSize));
    int shop_col = -1, company_col = -1;
    // SELECT * fixes no column positions, so the two references are found by name. Both must be
    // present, because an index left at -1 would reach is_null below.
    for (int i = 0; i < st.column_count(); ++i) {
        if (st.column_name(i) == "shop_id") shop_col = i;
        if (st.column_name(i) == "company_id") company_col = i;
    }
    std::size_t bytes = 0;
    while (bench::must(st.step(), "bare step")) {
        for (int i = 0; i < st.column_count(); ++i) {
            // The stored type is asked for before any accessor runs, since SQLite may convert a
            // value when it is read as another type. Text and blobs share the default branch.
            switch (sqlite3_column_type(st.raw(), i)) {
                case SQLITE_INTEGER:
                    // The sum has no meaning of its own; it makes the result depend on the value
                    // read. An integer 7 adds 1 and an 8 adds 0.
                    bytes += static_cast<std::size_t>(st.col_int(i) & 1);
                    break;
                case SQLITE_FLOAT:
                    bytes += st.col_double(i) > 0;
                    break;
                case SQLITE_NULL:
                    break;
                default:
                    bytes += st.col_text(i).size();
            }
        }
        // The look-up runs again for each row, even when many rows share a shop, and a null
        // reference costs nothing. The table name is part of the SQL text, so there are two
        // distinct statements, one for shops and one for companies. Both pairs deduce to the same
        // type because the literals decay to const char*.
        for (auto [col, ref] : {std::pair{shop_col, "shops"}, std::pair{company_col, "companies"}}) {
            if (st.is_null(col)) continue;
            auto look = bench::must(db.prepare_cached(fmt::format("SELECT record_uid FROM \"{}\" WHERE id = ?1", ref)),
                                    "bare look-up");
            look.bind(1, st.col_int(col));
            if (bench::must(look.step(), "bare look-up step")) bytes += look.col_text(0).size();
        }
    }
    return bytes;
}

// A client row as apply receives it, reduced to plain values with the shop already local.
struct PlainClient {
    std::string uid, updated, device, name, phone, address, source, note, created, updated_at;
    // Kept optional so that a client without an address is written as NULL and not as an empty
    // string.
    std::optional<std::string> email;
    // Here shop_id is the local integer key, while in the exported rows the same name carries the
    // shop's record_uid.
    std::int64_t revision = 0, deleted = 0, shop_id = 0;
};

// One prepared upsert is run for the whole list inside one transaction, so the cost of the commit
// is shared by all rows. The caller times the entire call, which puts begin, prepare and commit
// into the figure.
void bare_apply(db::Db& db, const std::vector<PlainClient>& rows) {
    auto tx = bench::must(db::Transaction::begin(db), "bare begin");
    auto st =
        bench::must(db.prepare_cached(
                        "INSERT INTO clients (record_uid, updated_utc, revision, device_id, deleted, full_name, phone, "
                        "email, delivery_address, source, note, company_id, shop_id, created_at, updated_at)\n"
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL, ?12, ?13, ?14)\n"
                        "ON CONFLICT(record_uid) DO UPDATE SET updated_utc = excluded.updated_utc, "
                        "revision = excluded.revision, device_id = excluded.device_id, deleted = excluded.deleted, "
                        "full_name = excluded.full_name, phone = excluded.phone, email = excluded.email, "
                        "delivery_address = excluded.delivery_address, source = excluded.source, "
                        "note = excluded.note, company_id = excluded.company_id, shop_id = excluded.shop_id, "
                        "created_at = excluded.created_at, updated_at = excluded.updated_at"),
                    "bare upsert");
    for (const auto& r : rows) {
        // The values must follow the numbering in the SQL and not the column list: company_id is a
        // literal NULL there and takes no parameter, so note is ?11 and shop_id directly after it
        // is ?12.
        st.bind_all(r.uid, r.updated, r.revision, r.device, r.deleted, r.name, r.phone, r.email, r.address, r.source,
                    r.note, r.shop_id, r.created, r.updated_at);
        bench::must(st.run(), "bare upsert step");
        // SQLite refuses new bindings on a statement that was stepped and not reset, so the next
        // row depends on this.
        bench::must(st.reset(), "bare upsert reset");
    }
    bench::must(tx.commit(), "bare commit");
}

// The columns apply writes of an order: all but the local id, the author and the change number.
constexpr const char* kOrderColumns[] = {
    "record_uid",         "updated_utc",     "revision",          "device_id",      "deleted",
    "created_at",         "total_amount",    "prepayment",        "warehouse_arrival_date",
    "client_shipment_date", "delivery_cost", "lift_cost",         "assembly_cost",  "status",
    "status_updated_at",  "client_id",       "shop_id",           "date_error_message",
    "discount_amount",    "discount_percent", "order_counter",    "order_number",   "order_prefix",
    "receipt_number",     "payment_method",  "payment_date"};

// 500 orders as a peer sends them, new here, numbered under a prefix of their own.
std::vector<json::Json> new_orders(int batch, const std::vector<std::string>& clients,
                                   const std::vector<std::string>& shops, const std::string& stamp) {
    // Every row gets a fresh uuid and an order number unused so far, which makes the apply a pure
    // insert. The batch number must therefore not be reused while its rows are still in the table.
    std::vector<json::Json> rows;
    // Batch 3 yields the prefix "Б3" and the numbers "Б3/1" to "Б3/500". The shared prefix is also
    // what main deletes the batch by.
    const std::string prefix = fmt::format("Б{}", batch);
    for (std::size_t i = 0; i < sync::kBatchSize; ++i) {
        json::Json r = json::Json::object();
        // Every column starts as null so that the key exists even where nothing is set below, as
        // with warehouse_arrival_date, receipt_number and payment_date. plain_orders reads the
        // keys from a const object, where a missing one is undefined behaviour.
        for (const char* c : kOrderColumns) r[c] = nullptr;
        // This is the peer's own row id. It repeats from batch to batch, and the bare side leaves
        // it out because kOrderColumns does not list it.
        r["id"] = static_cast<std::int64_t>(i + 1);
        r["created_by_id"] = nullptr;
        r["record_uid"] = uuid_v4();
        r["updated_utc"] = stamp;
        r["revision"] = 1;
        r["device_id"] = "bench-peer-device";
        r["deleted"] = 0;
        r["created_at"] = stamp;
        // The half keeps this a floating-point JSON number in each row, from 12500.5 up to
        // 12999.5, while prepayment and the costs are integers. Both number branches of
        // plain_orders are thus used.
        r["total_amount"] = 12500.5 + static_cast<double>(i);
        r["prepayment"] = 5000;
        r["client_shipment_date"] = "2025-03-01";
        r["delivery_cost"] = 500;
        r["lift_cost"] = 0;
        r["assembly_cost"] = 1500;
        r["status"] = "pending";
        r["status_updated_at"] = stamp;
        // References travel as record_uid strings, not local ids. The modulo reuses clients or
        // shops when there are fewer than 500 of them, so neither list may be empty.
        r["client_id"] = clients[i % clients.size()];
        r["shop_id"] = shops[i % shops.size()];
        r["date_error_message"] = "";
        r["discount_amount"] = 0;
        r["discount_percent"] = 0;
        r["order_counter"] = static_cast<std::int64_t>(i + 1);
        r["order_number"] = fmt::format("{}/{}", prefix, i + 1);
        r["order_prefix"] = prefix;
        r["payment_method"] = "Наличные";
        rows.push_back(std::move(r));
    }
    return rows;
}

using Plain = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// The same rows as plain values; the references still name their rows' record_uid.
std::vector<std::vector<Plain>> plain_orders(const std::vector<json::Json>& rows) {
    std::vector<std::vector<Plain>> out;
    for (const auto& r : rows) {
        std::vector<Plain> values;
        // Values are stored in the order of kOrderColumns, so value i later belongs to parameter i
        // + 1 in bare_orders.
        for (const char* c : kOrderColumns) {
            const json::Json& v = r[c];
            // The JSON kind decides the type held: 5000 becomes an int64, 12500.5 a double, and a
            // null falls through to nullptr. Any other kind, such as a boolean, would also end up
            // as null.
            if (v.is_string()) {
                values.emplace_back(v.get<std::string>());
            } else if (v.is_number_integer()) {
                values.emplace_back(v.get<std::int64_t>());
            } else if (v.is_number_float()) {
                values.emplace_back(v.get<double>());
            } else {
                values.emplace_back(nullptr);
            }
        }
        out.push_back(std::move(values));
    }
    return out;
}

// The statements an apply of these rows runs, bare: the read of the local copy, one look-up
// of each referenced row, the upsert.
void bare_orders(db::Db& db, const std::vector<std::vector<Plain>>& rows) {
    constexpr std::size_t kUid = 0, kClient = 15, kShop = 16;  // positions in kOrderColumns
    // Moving client_id or shop_id in the column list stops the build here instead of binding a uid
    // into an integer reference. record_uid has to stay first for kUid to hold.
    static_assert(std::string_view(kOrderColumns[kClient]) == "client_id" &&
                  std::string_view(kOrderColumns[kShop]) == "shop_id");
    std::string names, marks, updates;
    // One pass builds all three lists, so names and marks line up: 26 columns give 26 question
    // marks, which SQLite numbers from 1. record_uid is left out of the updates because it is the
    // conflict key and equal on both sides.
    for (const char* c : kOrderColumns) {
        names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", c);
        marks += marks.empty() ? "?" : ", ?";
        if (std::string_view(c) != "record_uid")
            updates += fmt::format("{}\"{}\" = excluded.\"{}\"", updates.empty() ? "" : ", ", c, c);
    }
    auto tx = bench::must(db::Transaction::begin(db), "bare orders begin");
    auto st = bench::must(
        db.prepare_cached(fmt::format("INSERT INTO \"orders\" ({}) VALUES ({})\n         ON CONFLICT(record_uid) DO "
                                      "UPDATE SET {}",
                                      names, marks, updates)),
        "bare orders upsert");
    auto local = bench::must(db.prepare_cached("SELECT updated_utc, device_id FROM \"orders\" WHERE record_uid = ?1"),
                             "bare orders local copy");
    // Index 0 holds clients and index 1 shops. The maps live for one call, so each batch pays for
    // its look-ups again, once per distinct row referenced.
    std::unordered_map<std::string, std::int64_t> ids[2];
    auto id_of = [&](int k, const std::string& uid) {
        // try_emplace inserts a 0 when the uid is new and reports that in fresh; otherwise it
        // returns the id found earlier. The placeholder is overwritten below before anything reads
        // it.
        auto [it, fresh] = ids[k].try_emplace(uid, 0);
        if (fresh) {
            auto look = bench::must(db.prepare_cached(k == 0 ? "SELECT id FROM \"clients\" WHERE record_uid = ?1"
                                                             : "SELECT id FROM \"shops\" WHERE record_uid = ?1"),
                                    "bare orders reference");
            look.bind(1, uid);
            // A missing reference ends the run, since going on would bind the placeholder 0 as a
            // row id.
            if (!bench::must(look.step(), "bare orders reference step")) bench::die("bare orders: no reference");
            it->second = look.col_int(0);
        }
        return it->second;
    };
    for (const auto& r : rows) {
        local.bind(1, std::get<std::string>(r[kUid]));
        // A hit means that rows of an earlier batch are still in the table, and the upsert would
        // then time updates instead of inserts.
        if (bench::must(local.step(), "bare orders local step")) bench::die("bare orders: not new");
        bench::must(local.reset(), "bare orders local reset");
        for (std::size_t i = 0; i < r.size(); ++i) {
            // The client and shop positions swap their uid for the local id; the rest are bound as
            // they are, with visit choosing the bind call by the type the variant holds.
            if (i == kClient || i == kShop)
                st.bind(static_cast<int>(i + 1), id_of(i == kClient ? 0 : 1, std::get<std::string>(r[i])));
            else
                std::visit([&](const auto& v) { st.bind(static_cast<int>(i + 1), v); }, r[i]);
        }
        bench::must(st.run(), "bare orders step");
        bench::must(st.reset(), "bare orders reset");
    }
    bench::must(tx.commit(), "bare orders commit");
}

// Stamps after every seeded one and never ahead of the clock.
std::string next_stamp() {
    // The start is fixed on the first call only; later calls add one microsecond each, so stamps
    // rise strictly. Catching up with the clock would take 12 hours' worth of microseconds, about
    // 43 billion calls.
    static auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
                     std::chrono::hours(12);
    at += std::chrono::microseconds(1);
    return format_rfc3339(at);
}

}  // namespace

int main() {
    const auto dir = bench::fresh_dir();
    auto db = bench::must(db::open_database((dir / "tarvik.db").string()), "open");
    bench::must(bench::seed_installation(db, kClients, 20240601), "seed");

    const auto at = cursors(db);
    // One timed run covers all 20 cursors. The total must be 20 times 500, or 10000 rows, because
    // a short batch would look fast for having done less work.
    auto export_case = [&] {
        return bench::seconds_of([&] {
            std::size_t n = 0;
            for (auto c : at)
                n += bench::must(sync::export_changes(db, "clients", std::to_string(c)), "export").rows.size();
            if (n != at.size() * sync::kBatchSize) bench::die("export: short batch");
        });
    };
    auto bare_export_case = [&] {
        return bench::seconds_of([&] {
            std::size_t bytes = 0;
            for (auto c : at) bytes += bare_export(db, c);
            // Keeps the compiler from dropping the reads whose results feed nothing but this sum.
            benchmark::DoNotOptimize(bytes);
        });
    };

    // Two blocks of rows as a peer sends them; every call writes newer versions of its block.
    auto block = [&](std::int64_t after) {
        return bench::must(sync::export_changes(db, "clients", std::to_string(after)), "block").rows;
    };
    // The two cursors lie far apart so that neither side rewrites the other's rows. With sequence
    // numbers 1 to 100000 the blocks are 14851 to 15350 and 54451 to 54950.
    const std::vector<json::Json> sent = block(at[3]);
    const std::vector<json::Json> sent_bare = block(at[11]);
    auto apply_case = [&] {
        // Works on a copy, so each round starts from the rows as exported. Copying and stamping
        // happen before the clock starts.
        std::vector<json::Json> rows = sent;
        std::string stamp = next_stamp();
        for (auto& r : rows) {
            // The stamp is later than that of the previous round, so the rows count as newer again
            // each time. The revision stays as exported.
            r["updated_utc"] = stamp;
            r["updated_at"] = stamp;
            r["note"] = "правка " + stamp;
            r["device_id"] = "bench-peer-device";
        }
        sync::ApplyOutcome out;
        double s = bench::seconds_of(
            [&] { out = bench::must(sync::apply_changes(db, "clients", rows, "bench-peer"), "apply"); });
        // Rows that apply skipped would shorten the time without any write behind it, so a partial
        // result ends the run.
        if (out.applied != rows.size()) bench::die(fmt::format("apply: {} of {} written", out.applied, rows.size()));
        return s;
    };
    auto bare_apply_case = [&] {
        std::vector<PlainClient> rows;
        std::string stamp = next_stamp();
        for (const auto& r : sent_bare) {
            PlainClient p;
            p.uid = r["record_uid"];
            p.updated = stamp;
            p.revision = r["revision"];
            p.device = "bench-peer-device";
            p.deleted = r["deleted"];
            p.name = r["full_name"];
            p.phone = r["phone"];
            // A null email must be tested for, as converting a JSON null to a string throws. The
            // other text fields are converted directly and so have to be strings.
            if (r["email"].is_string()) p.email = r["email"].get<std::string>();
            p.address = r["delivery_address"];
            p.source = r["source"];
            p.note = "правка " + stamp;
            p.created = r["created_at"];
            p.updated_at = stamp;
            // The shop is resolved to its local id before the clock starts, so the bare figure
            // holds the upserts and the transaction but no look-ups.
            p.shop_id = bench::must(
                db.scalar_int("SELECT id FROM shops WHERE record_uid = ?1", r["shop_id"].get<std::string>()), "shop");
            rows.push_back(std::move(p));
        }
        return bench::seconds_of([&] { bare_apply(db, rows); });
    };

    std::vector<std::string> client_uids, shop_uids;
    {
        // Uids are collected, not ids, because new_orders writes references the way a peer sends
        // them. The inner scope ends both statements before any order case runs.
        auto st = bench::must(db.prepare("SELECT record_uid FROM clients WHERE deleted = 0 LIMIT 500"), "clients");
        while (bench::must(st.step(), "clients step")) client_uids.push_back(st.col_text(0));
        auto sh = bench::must(db.prepare("SELECT record_uid FROM shops"), "shops");
        while (bench::must(sh.step(), "shops step")) shop_uids.push_back(sh.col_text(0));
    }
    // Both sides draw from this one counter, so their prefixes differ: if the first batch is "Б1",
    // the next is "Б2", whichever side makes it.
    int order_batch = 0;
    // Each side starts from the same table and an empty log: the orders written are removed
    // again, so neither side pays for a larger index or a checkpoint the other caused.
    auto start_orders = [&] { bench::must(db.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint"); };
    // The whole batch carries the prefix of its first row, so a single DELETE clears it. It runs
    // after the clock has stopped.
    auto remove_orders = [&](const std::vector<json::Json>& rows) {
        bench::must(db.execute("DELETE FROM orders WHERE order_prefix = ?1", rows[0]["order_prefix"].get<std::string>()),
                    "remove orders");
    };
    auto orders_case = [&] {
        // The rows are built first and the log is emptied last, directly before the timed call, so
        // no preparation falls into the figure.
        auto rows = new_orders(++order_batch, client_uids, shop_uids, next_stamp());
        start_orders();
        sync::ApplyOutcome out;
        double s = bench::seconds_of(
            [&] { out = bench::must(sync::apply_changes(db, "orders", rows, "bench-peer", "bench-device"), "orders"); });
        if (out.applied != rows.size()) bench::die(fmt::format("orders: {} of {} written", out.applied, rows.size()));
        remove_orders(rows);
        return s;
    };
    auto bare_orders_case = [&] {
        auto made = new_orders(++order_batch, client_uids, shop_uids, next_stamp());
        // Turning the JSON into plain values stays outside the timing; the bare side is charged
        // for SQL alone.
        auto rows = plain_orders(made);
        start_orders();
        double s = bench::seconds_of([&] { bare_orders(db, rows); });
        remove_orders(made);
        return s;
    };

    // The results come back in the order of this list, and the indexes in the report lines below
    // rely on it.
    auto t = bench::best_in_turns(kRounds, {export_case, bare_export_case, apply_case, bare_apply_case});
    auto o = bench::best_in_turns(kRounds, {orders_case, bare_orders_case});
    // The export times cover 20 batches and are divided down to one; the apply and order cases
    // handle a single batch per run and are reported undivided.
    bench::ratio_line(fmt::format("export of {} client rows (one batch, 100k in the table)", sync::kBatchSize),
                      t[0] / kExportsPerCase, "bare SQL", t[1] / kExportsPerCase, Target::at_most(2));
    bench::ratio_line(fmt::format("apply of {} newer client rows (one batch, 100k in the table)", sync::kBatchSize),
                      t[2], "bare SQL", t[3], Target::at_most(2));
    bench::ratio_line(fmt::format("clash-free apply of {} new orders with their unique numbers", sync::kBatchSize),
                      o[0], "bare SQL", o[1], Target::at_most(2));
    // A missed target becomes a non-zero exit status, so a script can act on it.
    return bench::any_failed() ? 1 : 0;
}
