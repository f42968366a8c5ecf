// Received rows between real database files standing for devices: stock levels that follow
// the movements whichever device made them, values held against their column's type, and the
// kept rows of a peer, bounded without losing a row.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalog/stock_store.h"
#include "clients/store.h"
#include "core/time.h"
#include "db/migrations.h"
#include "support/test_support.h"
#include "sync/replication.h"

namespace {

using namespace tarvik;
using json::Json;
using sync::ApplyOutcome;

// Unwraps a Result or throws its error text, so a failed setup call ends the test with the reason
// instead of going on with a missing value. A Result<void> has nothing to move out, hence the
// compile-time branch.
template <class T>
T must(Result<T> r) {
    if (!r) throw std::runtime_error(r.error().display());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The default stamp of the client rows and of the generated order lines. Tests that need a newer
// copy of such a row use a time one day later.
constexpr const char* kT0 = "2024-05-01T10:00:00+00:00";

// One simulated device: a database file in a directory of its own and the device id that stamps
// its writes. The order of the members matters: dir is built first because the path of db comes
// from it, and destruction runs in reverse, so db goes before the directory does.
struct Device {
    test::TempDir dir;
    db::Db db;
    std::string id;

    explicit Device(std::string device_id) : db(must(db::open_database(dir.file("tarvik.db")))), id(std::move(device_id)) {}

    void exec(const std::string& sql) { must(db.exec_batch(sql)); }
    // Flattens a result set into one string for comparing: columns are joined with '|', rows with
    // ';', and a NULL is spelled out. Two rows of two columns read "7|0;4|0", and no rows give an
    // empty string.
    std::string text(const std::string& sql) {
        auto st = must(db.prepare(sql));
        std::string out;
        while (must(st.step())) {
            if (!out.empty()) out += ';';
            for (int i = 0; i < st.column_count(); ++i)
                out += (i ? "|" : "") + (st.is_null(i) ? "NULL" : st.col_text(i));
        }
        return out;
    }
    std::int64_t number(const std::string& sql) { return must(db.scalar_int(sql)); }
    // Turns a record_uid, which is the same on every device, into this database's own row id.
    // Local statements need that id, while exchanged rows name their parents by record_uid.
    std::int64_t local(const std::string& table, const std::string& uid) {
        return number(fmt::format("SELECT id FROM {} WHERE record_uid = '{}'", table, uid));
    }

    // A movement recorded here the way the stock commands record one.
    void move(const std::string& type, std::int64_t qty, const std::string& shop,
              const std::optional<std::string>& target = std::nullopt) {
        catalog::StockMovementInput in;
        in.movement_type = type;
        // The sign is the caller's business: the tests pass "outgoing" and "write_off" as negative
        // quantities, but a transfer as a positive one together with its target.
        in.quantity = qty;
        in.product_id = local("products", "p-1");
        in.shop_id = local("shops", shop);
        if (target) in.target_shop_id = local("shops", *target);
        must(catalog::insert_stock_movement(db, id, 1, in));
    }
    // Every level by the identities of its product and trade point.
    std::string levels() {
        // The record_uid and id of the level row are selected too, so comparing two devices shows
        // that they agree on which row survived and not only on its numbers. Ordering by product
        // and trade point keeps the text independent of the order of insertion.
        return text(
            "SELECT p.record_uid, s.record_uid, ps.record_uid, ps.id, ps.quantity, ps.reserved_quantity "
            "FROM product_stock ps JOIN products p ON p.id = ps.product_id JOIN shops s ON s.id = ps.shop_id "
            "ORDER BY 1, 2");
    }
    // Gives "quantity|reserved" for one trade point. A second level row for the same place would
    // add a ";..." part, so comparing with a plain "12|0" also shows that there is a single row.
    std::string level(const std::string& shop) {
        return text(fmt::format(
            "SELECT ps.quantity, ps.reserved_quantity FROM product_stock ps JOIN shops s ON s.id = ps.shop_id "
            "WHERE s.record_uid = '{}'",
            shop));
    }
};

void add(ApplyOutcome& total, const ApplyOutcome& part) {
    total.applied += part.applied;
    total.skipped += part.skipped;
    total.failed += part.failed;
    total.held_back += part.held_back;
    total.errors.insert(total.errors.end(), part.errors.begin(), part.errors.end());
}

// What a pull session does: each table drained from the peer's cursor on, the levels settled
// with the last batch, the cursor left where rows were held back; then the retry.
ApplyOutcome pull(Device& from, Device& to, const std::vector<std::string>& tables = sync::sync_tables()) {
    ApplyOutcome total;
    for (const std::string& table : tables) {
        // The cursor is kept for each peer and table, so a repeated pull goes on where the last
        // one stopped instead of starting over.
        auto since = must(sync::load_watermark(to.db, from.id, table));
        for (;;) {
            auto batch = must(sync::export_changes(from.db, table, since));
            const bool more = !batch.rows.empty();
            // The loop reaches this call once more with an empty batch, and only then is the last
            // argument true. That closing call settles the levels, so leaving the loop before it
            // on an empty export would skip the step.
            auto out = must(sync::apply_changes(to.db, table, batch.rows, from.id, {}, !more));
            add(total, out);
            // The check must stand before the cursor is stored. Held back rows are not kept in the
            // receiving database, so moving the cursor past them would lose them; leaving it makes
            // the next pull export them again. An empty batch also leaves here, before next_since
            // is dereferenced.
            if (!more || out.held_back > 0) break;
            must(sync::store_watermark(to.db, from.id, table, *batch.next_since));
            since = batch.next_since;
        }
    }
    // The retry comes after all tables, so a row that failed for want of its parent gets another
    // chance once the parent's table has been pulled.
    add(total, must(sync::retry_pending(to.db, from.id)));
    return total;
}

// Raw inserts further down refer to 's-1' and 'p-1' as shop 1 and product 1, so these must stay
// the first rows put into their tables.
constexpr const char* kShopsAndProduct = R"sql(
INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at)
    VALUES ('s-1', '2024-05-01T10:00:00Z', 'dev-a', 'Салон', 't', 't'), ('s-2', '2024-05-01T10:00:00Z', 'dev-a', 'Склад', 't', 't');
INSERT INTO products (record_uid, updated_utc, device_id, article, name, created_at, updated_at)
    VALUES ('p-1', '2024-05-01T10:00:00Z', 'dev-a', 'A-1', 'Диван', 't', 't');
)sql";

// ---- stock levels ----------------------------------------------------------------------

TEST(StockLevels, EveryDeviceHoldsTheSumOfTheMovements) {
    Device a("dev-a"), b("dev-b");
    a.exec(kShopsAndProduct);
    pull(a, b);

    // Goods come in at one trade point on both devices while they are apart.
    a.move("incoming", 5, "s-1");
    b.move("incoming", 7, "s-1");
    // Both identities are read before any exchange, because afterwards only one of them is left
    // and the test could no longer work out which one should have won.
    const std::string a_uid = a.text("SELECT record_uid FROM product_stock");
    const std::string b_uid = b.text("SELECT record_uid FROM product_stock");
    ASSERT_NE(a_uid, b_uid) << "each made its own level row";
    // The direction matters little for the sum: b now has 5 received and 7 of its own, and the
    // pull back gives a the 7 it lacks. Both must come to 12, which copying either level row over
    // the other would not give.
    EXPECT_EQ(pull(a, b).failed, 0u);
    EXPECT_EQ(pull(b, a).failed, 0u);
    for (Device* d : {&a, &b}) {
        SCOPED_TRACE(d->id);
        EXPECT_EQ(d->level("s-1"), "12|0");
        EXPECT_EQ(d->text("SELECT record_uid FROM product_stock"), std::min(a_uid, b_uid)) << "the smaller stays";
        EXPECT_EQ(d->number("SELECT COUNT(*) FROM sync_pending"), 0);
    }
    EXPECT_EQ(a.levels(), b.levels());

    // Every kind of movement, each as the catalog applies it here; a transfer at both ends.
    a.move("return", 2, "s-1");
    a.move("adjustment", 1, "s-1");
    a.move("outgoing", -3, "s-1");
    a.move("write_off", -1, "s-1");
    a.move("transfer", 4, "s-1", "s-2");
    // From 12 the movements make 12 + 2 + 1 - 3 - 1 - 4 = 7 at the first trade point, and the
    // transfer brings 4 to the second.
    EXPECT_EQ(a.level("s-1"), "7|0");
    EXPECT_EQ(a.level("s-2"), "4|0");
    EXPECT_EQ(pull(a, b).failed, 0u);
    EXPECT_EQ(b.levels(), a.levels());

    // The reservation travels by last writer wins; the quantity stays the movements'.
    must(catalog::reserve_stock_units(b.db, b.id, b.local("products", "p-1"), b.local("shops", "s-1"), 2));
    pull(b, a);
    // The 2 comes from the newer level row made by the reservation on b, while the 7 is still what
    // the movements add up to.
    EXPECT_EQ(a.level("s-1"), "7|2");

    // A newer level row that claims another quantity brings only its reservation.
    Json row = must(sync::export_changes(a.db, "product_stock", std::nullopt)).rows.at(0);
    // The export order is not assumed: the first row may belong to either trade point, so its shop
    // is remembered and the expected quantity is chosen by it, 7 or 4. Only the reservation of 1
    // is taken from the changed row, never the 999.
    const std::string shop = row["shop_id"];
    row["quantity"] = 999;
    row["reserved_quantity"] = 1;
    row["updated_utc"] = now_rfc3339();
    row["device_id"] = "dev-z";
    EXPECT_EQ(must(sync::apply_changes(b.db, "product_stock", {row}, "dev-a")).applied, 1u);
    EXPECT_EQ(b.level(shop), shop == "s-1" ? "7|1" : "4|1");
}

TEST(StockLevels, TwoRowsOfOneLevelMergeUnderTheSmallerRecordUid) {
    // The local row, a received row of the same product and trade point under another
    // record_uid, and which of the two is newer.
    struct Case {
        const char* local_uid;
        const char* local_time;
        const char* received_uid;
        const char* received_time;
        // The id is part of the expectation because it must follow the record_uid: "aaaa" belongs
        // to "ps-a" and "bbbb" to "ps-b", whichever side brought them.
        const char* want;  // record_uid|id|quantity|reserved
    };
    // Two independent choices are crossed here. The smaller record_uid names the merged row, and
    // the newer time decides the reservation, 1 for the local row and 2 for the received one. In
    // the second case the received "ps-a" gives the name while the newer local "ps-b" gives the
    // reservation, so the result is "ps-a|aaaa|4|1".
    const Case cases[] = {
        {"ps-b", "2024-05-01T10:00:00Z", "ps-a", "2024-05-02T10:00:00Z", "ps-a|aaaa|4|2"},
        {"ps-b", "2024-05-02T10:00:00Z", "ps-a", "2024-05-01T10:00:00Z", "ps-a|aaaa|4|1"},
        {"ps-a", "2024-05-01T10:00:00Z", "ps-b", "2024-05-02T10:00:00Z", "ps-a|aaaa|4|2"},
        {"ps-a", "2024-05-02T10:00:00Z", "ps-b", "2024-05-01T10:00:00Z", "ps-a|aaaa|4|1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("local {} at {}, received {} at {}", c.local_uid, c.local_time, c.received_uid,
                                 c.received_time));
        Device b("dev-b");
        b.exec(kShopsAndProduct);
        // One movement of +4 here, and the level row it made (reserved 1).
        b.exec(fmt::format(
            "INSERT INTO stock_movements (id, record_uid, updated_utc, device_id, quantity, movement_type, created_at, "
            "product_id, shop_id) VALUES ('m1', 'sm-1', 't', 'dev-b', 4, 'incoming', 't', 1, 1);"
            "INSERT INTO product_stock (id, record_uid, updated_utc, device_id, quantity, reserved_quantity, "
            "updated_at, product_id, shop_id) VALUES ('{0}', '{1}', '{2}', 'dev-b', 4, 1, 't', 1, 1);",
            std::string(c.local_uid) == "ps-a" ? "aaaa" : "bbbb", c.local_uid, c.local_time));
        // The quantity of 100 disagrees with the single movement of 4 on purpose, so a merge that
        // trusted the received level would show up in every case. Product and shop are named by
        // record_uid, as in any exchanged row.
        Json row{{"id", std::string(c.received_uid) == "ps-a" ? "aaaa" : "bbbb"},
                 {"record_uid", c.received_uid},
                 {"updated_utc", c.received_time},
                 {"revision", 3},
                 {"device_id", "dev-a"},
                 {"deleted", 0},
                 {"quantity", 100},
                 {"reserved_quantity", 2},
                 {"updated_at", "t"},
                 {"product_id", "p-1"},
                 {"shop_id", "s-1"}};
        auto out = must(sync::apply_changes(b.db, "product_stock", {row}, "dev-a"));
        EXPECT_EQ(out.failed, 0u) << (out.errors.empty() ? "" : out.errors[0]);
        EXPECT_EQ(b.text("SELECT record_uid, id, quantity, reserved_quantity FROM product_stock"), c.want);
    }
}

TEST(StockLevels, MovementsWhoseLevelRowHasNotComeMakeItAndTheRowMergesLater) {
    Device a("dev-a"), b("dev-b");
    a.exec(kShopsAndProduct);
    a.move("incoming", 6, "s-1");
    a.move("transfer", 2, "s-1", "s-2");
    // The movements first, their levels later (say the level rows waited on the way).
    pull(a, b, {"shops", "products", "stock_movements"});
    // No level row was pulled, so 6 - 2 = 4 here and 2 at the target can only have been computed
    // from the two movements.
    EXPECT_EQ(b.level("s-1"), "4|0");
    EXPECT_EQ(b.level("s-2"), "2|0");
    EXPECT_EQ(b.text("SELECT DISTINCT device_id FROM product_stock"), "dev-a") << "stamped like the movements";
    // This pull brings the level rows a made itself, which meet the ones b has just built. The
    // pull back then carries the outcome to a, and the count of 2 shows that each pair became one
    // row.
    pull(a, b);
    pull(b, a);
    EXPECT_EQ(b.number("SELECT COUNT(*) FROM product_stock"), 2);
    EXPECT_EQ(a.levels(), b.levels());
    EXPECT_EQ(a.level("s-1"), "4|0");
}

// ---- received values -------------------------------------------------------------------

Json client_row(const std::string& uid, const std::string& stamp = kT0) {
    // A complete row that fits the table, so that a test which changes one member knows the cause
    // of a refusal. The shop is given by record_uid and must already be in the receiving database.
    return Json{{"record_uid", uid},       {"updated_utc", stamp},     {"device_id", "dev-a"}, {"revision", 1},
                {"deleted", 0},            {"full_name", "Клиент"},    {"phone", "+7900"},     {"email", nullptr},
                {"delivery_address", ""},  {"source", "direct"},       {"note", ""},           {"shop_id", "s-1"},
                {"created_at", kT0},       {"updated_at", kT0}};
}

TEST(ReceivedValues, ARowThatItsColumnsCannotHoldIsRejectedAndListsStillRead) {
    Device a("dev-a"), b("dev-b");
    a.exec(kShopsAndProduct);
    pull(a, b);
    struct Case {
        const char* uid;
        const char* member;
        Json value;
        const char* reason;
    };
    // Each case spoils one member. The number in c-3 is 2^64 - 1, above the largest signed 64-bit
    // integer, and c-6 ends in the byte 0xFF, which never occurs in UTF-8. The last two cases have
    // no reason and must be stored.
    const Case cases[] = {
        {"c-1", "revision", Json::parse("1e308"), "revision: дробное или слишком большое число вместо целого"},
        {"c-2", "revision", 1.5, "revision: дробное или слишком большое число вместо целого"},
        {"c-3", "revision", Json::parse("18446744073709551615"), "revision: целое число больше 64 бит"},
        {"c-4", "deleted", "нет", "deleted: текст вместо целого числа"},
        {"c-5", "phone", 79001234567, "phone: число вместо текста"},
        {"c-6", "full_name", std::string("\xD0\x98\xFF"), "full_name: текст не в кодировке UTF-8"},
        {"c-7", "note", Json::array({1, 2}), "note: составное значение вместо простого"},
        {"c-8", "revision", 7.0, nullptr},  // a whole number in a float's form fits
        {"c-9", "deleted", false, nullptr},
    };
    std::vector<Json> rows;
    for (const Case& c : cases) {
        Json r = client_row(c.uid);
        r[c.member] = c.value;
        rows.push_back(r);
    }
    // All nine rows go in one batch, which also shows that a refused row does not take its good
    // neighbours with it.
    auto out = must(sync::apply_changes(b.db, "clients", rows, "dev-a"));
    EXPECT_EQ(out.applied, 2u);
    EXPECT_EQ(out.failed, 7u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        auto kept = b.text(fmt::format("SELECT state, last_error FROM sync_pending WHERE record_uid = '{}'", c.uid));
        EXPECT_EQ(kept, c.reason ? fmt::format("rejected|{}: {}", c.uid, c.reason) : "");
    }
    EXPECT_EQ(b.text("SELECT revision FROM clients WHERE record_uid = 'c-8'"), "7");
    // The text "7" alone would not tell how the value is stored; typeof shows that 7.0 became a
    // real integer.
    EXPECT_EQ(b.text("SELECT typeof(revision) FROM clients WHERE record_uid = 'c-8'"), "integer");
    // The list of every client still reads.
    EXPECT_EQ(must(clients::query_clients(b.db, std::nullopt)).size(), 2u);

    // Rejected rows are not tried again; a newer good copy replaces one, a newer local copy
    // outdates another.
    pull(a, b);
    EXPECT_EQ(b.number("SELECT MAX(attempts) FROM sync_pending"), 1);
    must(sync::apply_changes(b.db, "clients", {client_row("c-1", "2024-05-02T10:00:00Z")}, "dev-a"));
    // This copy comes from another peer, so it does not replace the row kept for dev-a directly.
    // It makes the local client newer than the kept row, and the retry that follows then drops the
    // kept one.
    must(sync::apply_changes(b.db, "clients", {client_row("c-2", "2024-05-02T10:00:00Z")}, "dev-c"));
    must(sync::retry_pending(b.db, "dev-a"));
    EXPECT_EQ(b.text("SELECT group_concat(record_uid) FROM (SELECT record_uid FROM sync_pending ORDER BY 1)"),
              "c-3,c-4,c-5,c-6,c-7");
    // The four are c-8 and c-9 from the first batch and the corrected c-1 and c-2.
    EXPECT_EQ(must(clients::query_clients(b.db, std::nullopt)).size(), 4u);

    auto waiting = must(sync::waiting_rows(b.db));
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].peer_id, "dev-a");
    EXPECT_EQ(waiting[0].rows, 5);
    EXPECT_EQ(waiting[0].rejected, 5);
    ASSERT_EQ(waiting[0].reasons.size(), sync::kWaitingReasons);
    EXPECT_EQ(waiting[0].reasons[0], "clients: c-3: revision: целое число больше 64 бит");
}

// ---- kept rows -------------------------------------------------------------------------

TEST(KeptRows, BeyondTheCapRowsAreHeldBackAndComeAgainAndTheyGoWithThePeer) {
    Device a("dev-a"), b("dev-b");
    a.exec(kShopsAndProduct);
    // 200 lines above the cap, the number that must later be reported as held back.
    const std::int64_t lines = sync::kMaxKeptRowsPerPeer + 200;
    a.exec(fmt::format(
        "INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, created_at, updated_at) "
        "VALUES ('cl-1', '{0}', 'dev-a', 'Анна', '+7', 1, 't', 't');"
        "INSERT INTO orders (record_uid, updated_utc, device_id, created_at, status_updated_at, client_id, shop_id) "
        "VALUES ('o-1', '{0}', 'dev-a', 't', 't', 1, 1);"
        "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < {1}) "
        "INSERT INTO order_items (record_uid, updated_utc, device_id, quantity, order_id) "
        "SELECT 'oi-' || k, '{0}', 'dev-a', k, 1 FROM n;",
        kT0, lines));

    // The lines come before their order: each fails, the first ones are kept, the rest held back.
    auto first = pull(a, b, {"order_items"});
    EXPECT_EQ(first.held_back, 200u);
    EXPECT_EQ(b.number("SELECT COUNT(*) FROM sync_pending"), sync::kMaxKeptRowsPerPeer);
    EXPECT_EQ(b.number("SELECT COUNT(*) FROM sync_pending WHERE state = 'waiting'"), sync::kMaxKeptRowsPerPeer);
    // The cursor was not stored past the held back rows, so they are exported again. Their parent
    // is still absent and the room is still full, so the count of 200 repeats.
    auto again = pull(a, b, {"order_items"});
    EXPECT_EQ(again.held_back, 200u) << "the same rows come again; nothing else is kept";
    EXPECT_EQ(b.number("SELECT COUNT(*) FROM sync_pending"), sync::kMaxKeptRowsPerPeer);

    // Once the order is here every line is written, nothing is lost and nothing waits.
    auto all = pull(a, b);
    EXPECT_EQ(all.held_back, 0u);
    // The lines arrive in two ways, from the kept rows and from the repeated export. Equality with
    // the number generated shows that none was lost or written twice.
    EXPECT_EQ(b.number("SELECT COUNT(*) FROM order_items"), lines);
    EXPECT_EQ(b.number("SELECT COUNT(*) FROM sync_pending"), 0);

    // A removed peer takes its kept rows and cursors with it; another peer's stay.
    must(sync::apply_changes(b.db, "order_items", {Json{{"record_uid", "x"}, {"updated_utc", kT0}}}, "dev-a"));
    must(sync::apply_changes(b.db, "order_items", {Json{{"record_uid", "y"}, {"updated_utc", kT0}}}, "dev-c"));
    must(sync::forget_peer(b.db, "dev-a"));
    EXPECT_EQ(b.text("SELECT peer_id FROM sync_pending"), "dev-c");
    // The pulls above stored cursors for dev-a, so zero here means that they were removed.
    EXPECT_EQ(b.number("SELECT COUNT(*) FROM sync_watermarks WHERE peer_id = 'dev-a'"), 0);
}

TEST(KeptRows, RejectedRowsBeyondTheirCapAreReportedWithoutHoldingTheTableBack) {
    Device b("dev-b");
    b.exec(kShopsAndProduct);
    // 100 rows above the cap: all of them count as failed, but only as many as the cap allows are
    // kept.
    const std::int64_t bad = sync::kMaxKeptRowsPerPeer + 100;
    // Rows whose values this schema can never store, then one good row after them.
    std::vector<Json> rows;
    for (std::int64_t k = 0; k < bad; ++k) {
        Json r = client_row(fmt::format("bad-{}", k));
        r["revision"] = 1e308;
        rows.push_back(std::move(r));
    }
    auto out = must(sync::apply_changes(b.db, "clients", rows, "dev-a"));
    EXPECT_EQ(out.failed, static_cast<std::uint64_t>(bad));
    EXPECT_EQ(out.held_back, 0u) << "a row that can never apply must not stop the cursor";
    EXPECT_EQ(b.number("SELECT COUNT(*) FROM sync_pending WHERE state = 'rejected'"), sync::kMaxKeptRowsPerPeer);
    // Waiting rows still have room of their own.
    auto later = must(sync::apply_changes(
        b.db, "order_items", {Json{{"record_uid", "oi-x"}, {"updated_utc", kT0}}}, "dev-a"));
    // The rejected rows have filled their share by now, yet this line without its order is still
    // kept: the two states are counted apart.
    EXPECT_EQ(later.held_back, 0u);
    EXPECT_EQ(b.number("SELECT COUNT(*) FROM sync_pending WHERE state = 'waiting'"), 1);
    auto good = must(sync::apply_changes(b.db, "clients", {client_row("good")}, "dev-a"));
    EXPECT_EQ(good.applied, 1u) << (good.errors.empty() ? std::string() : good.errors[0]);
}

}  // namespace
