// Row replication between real database files standing for devices: the change numbering, export
// in change order, last-writer-wins apply, references that arrive late, rows kept for a retry,
// a round trip of every synchronised table, and unique values made apart.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/time.h"
#include "db/change_tracking.h"
#include "db/migrations.h"
#include "orders/numbering.h"
#include "orders/status.h"
#include "orders/store.h"
#include "catalog/store.h"
#include "clients/store.h"
#include "support/test_support.h"
#include "sync/replication.h"

namespace {

using namespace tarvik;
using json::Json;
using sync::ApplyOutcome;

// Unwraps a Result or throws its error text, so a setup step that fails ends the test there with
// the reason instead of running on with bad state. For Result<void> the constexpr branch drops out
// and only the check remains.
template <class T>
T must(Result<T> r) {
    if (!r) throw std::runtime_error(r.error().display());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Default stamp for rows whose time does not matter to the test. Two rows carrying it tie on time,
// so the device id then decides between them.
constexpr const char* kT0 = "2024-05-01T10:00:00+00:00";

// The order of the members matters: db is opened on a path inside dir, so dir has to be
// constructed first, and destruction in reverse closes the database before the directory object
// goes.
struct Device {
    test::TempDir dir;
    db::Db db;

    Device() : db(must(db::open_database(dir.file("tarvik.db")))) {}
    // Opens a file that lives elsewhere, for tests that prepare it beforehand or reopen it. The
    // caller's directory must outlive this object; the device's own dir plays no part.
    explicit Device(const std::string& path) : db(must(db::open_database(path))) {}

    void exec(const std::string& sql) { must(db.exec_batch(sql)); }
    // Every row as "a|b", rows joined by ";", NULL spelled out.
    std::string text(const std::string& sql) {
        // A query with no rows gives the empty string, while one row holding a null gives "NULL",
        // so expectations can tell the two apart. Results depend on row order, so queries
        // returning several rows need an ORDER BY.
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
};

// Sums the counts and appends the error texts. A total over many batches can therefore hold more
// texts than a single apply call returns.
void add(ApplyOutcome& total, const ApplyOutcome& part) {
    total.applied += part.applied;
    total.skipped += part.skipped;
    total.failed += part.failed;
    total.waiting += part.waiting;
    total.deleted += part.deleted;
    total.errors.insert(total.errors.end(), part.errors.begin(), part.errors.end());
}

// What a pull session does: every table drained from the peer's cursor on, then the retry.
// `own` is the pulling device's id.
ApplyOutcome pull(Device& from, Device& to, const std::string& peer, const std::string& own = "") {
    ApplyOutcome total;
    for (const std::string& table : sync::sync_tables()) {
        // The cursor lives in the receiving database, one per peer and table, so a later pull from
        // the same peer resumes after the last batch stored here.
        auto since = must(sync::load_watermark(to.db, peer, table));
        for (;;) {
            // The loop ends on an empty batch, not on a short one: 510 rows take three exports, of
            // 500, 10 and 0 rows.
            auto batch = must(sync::export_changes(from.db, table, since));
            add(total, must(sync::apply_changes(to.db, table, batch.rows, peer, own)));
            // An empty batch carries no next_since, so this exit must come before the dereference
            // below.
            if (batch.rows.empty()) break;
            // Stored only after the batch was applied. If apply returned an error, must would
            // throw first and the old cursor would make the next pull read the same rows again.
            // Rows refused one by one do not hold the cursor back, as they are kept in
            // sync_pending.
            must(sync::store_watermark(to.db, peer, table, *batch.next_since));
            since = batch.next_since;
        }
    }
    // Runs once every table has been drained, because a row refused early may depend on one that
    // arrived in a later table. A row that still cannot be written is counted a second time in the
    // total.
    add(total, must(sync::retry_pending(to.db, peer, own)));
    return total;
}

// The one stamp fills updated_utc, created_at and updated_at alike. The text ends with a semicolon
// so that several of these can be joined into one script.
std::string shop_sql(const std::string& uid, const std::string& stamp = kT0, const std::string& device = "dev-a") {
    return fmt::format(
        "INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at) "
        "VALUES ('{0}', '{1}', '{2}', 'Салон {0}', '{1}', '{1}');",
        uid, stamp, device);
}
// The shop is looked up when the statement runs, so the script must insert it earlier. With an
// unknown shop_uid the subquery gives NULL.
std::string client_sql(const std::string& uid, const std::string& stamp, const std::string& device,
                       const std::string& note, const std::string& shop_uid = "shop-1") {
    return fmt::format(
        "INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, note, shop_id, created_at, "
        "updated_at) VALUES ('{0}', '{1}', '{2}', 'Клиент {0}', '+7900', '{3}', "
        "(SELECT id FROM shops WHERE record_uid = '{4}'), '{1}', '{1}');",
        uid, stamp, device, note, shop_uid);
}

// A client as a peer sends it; the shop by its record_uid.
Json client_row(const std::string& uid, const std::string& stamp, const std::string& device, const std::string& note) {
    // References travel as a record_uid, never as a local id, hence the text "shop-1" in shop_id.
    // Revision 2 lets a test see that the number was taken from the received row.
    return Json{{"record_uid", uid}, {"updated_utc", stamp}, {"device_id", device},
                {"revision", 2},     {"deleted", 0},         {"full_name", "Клиент " + uid},
                {"phone", "+7900"},  {"note", note},         {"shop_id", "shop-1"},
                {"created_at", kT0}, {"updated_at", stamp}};
}

// ---- change numbering ----------------------------------------------------------------------

TEST(ReplicationChangeSeq, NumbersOldRowsThenEveryWriteTakesTheNextNumber) {
    // Declared outside the Device because the file is first written through a raw handle. The
    // inner scope closes that handle before the device opens the same file.
    test::TempDir dir;
    {
        // A file as a build before the numbering left it, with rows in two tables.
        auto raw = must(db::Db::open_raw(dir.file("tarvik.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
        // Only the migrations run here, not the full open, so the rows inserted next stay
        // unnumbered until open_database is called on the file.
        must(db::run_migrations(raw));
        // Shops and clients are inserted alternately on purpose. Numbering by insertion would give
        // the shops 1 and 3; numbering table by table gives them 1 and 2 and the clients 3 and 4.
        must(raw.exec_batch(shop_sql("shop-1") + client_sql("c-1", kT0, "d", "") + shop_sql("shop-2") +
                            client_sql("c-2", kT0, "d", "")));
    }
    Device d(dir.file("tarvik.db"));
    // Table by table in replication order, rowid order within one.
    EXPECT_EQ(d.text("SELECT record_uid, sync_seq FROM shops ORDER BY id"), "shop-1|1;shop-2|2");
    EXPECT_EQ(d.text("SELECT record_uid, sync_seq FROM clients ORDER BY id"), "c-1|3;c-2|4");
    // The last number given out, counted across the tables and not per table: two shops and two
    // clients make 4.
    EXPECT_EQ(must(db::last_change_seq(d.db)), 4);

    // The numbers continue from 4 whichever table is written: this update takes 5 and the shop
    // inserted next takes 6.
    d.exec("UPDATE clients SET note = 'x' WHERE record_uid = 'c-1'");
    EXPECT_EQ(d.number("SELECT sync_seq FROM clients WHERE record_uid = 'c-1'"), 5);
    d.exec(shop_sql("shop-3"));
    EXPECT_EQ(d.number("SELECT sync_seq FROM shops WHERE record_uid = 'shop-3'"), 6);
    // A physically removed row does not give its number back.
    d.exec("DELETE FROM shops WHERE record_uid = 'shop-3';" + shop_sql("shop-4"));
    // With shop-3 gone the highest number left in the rows is 5, so a rule of maximum plus one
    // would hand out 6 again. A peer whose cursor already stood at 6 would then never be sent
    // shop-4.
    EXPECT_EQ(d.number("SELECT sync_seq FROM shops WHERE record_uid = 'shop-4'"), 7);
    // An upsert's update path moves it too, and a value written by hand is replaced.
    d.exec(
        "INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at, sync_seq) "
        "VALUES ('shop-4', 't', 'd', 'n', 't', 't', 1) ON CONFLICT(record_uid) DO UPDATE SET name = 'm';"
        "INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at, sync_seq) "
        "VALUES ('shop-5', 't', 'd', 'n', 't', 't', 2)");
    // The upsert hits the existing shop-4, moving it from 7 to 8, and shop-5 is new and takes 9.
    // Had the written values 1 and 2 been kept, both rows would sit behind the cursors of peers
    // and not be exported.
    EXPECT_EQ(d.text("SELECT record_uid, sync_seq FROM shops WHERE id > 2 ORDER BY id"), "shop-4|8;shop-5|9");

    // Opening again changes nothing.
    d.db.close();
    // The handle was closed first, so this is a full reopening of the file. It goes through the
    // same path that numbered the old rows, which must now leave numbered ones alone.
    d.db = must(db::open_database(dir.file("tarvik.db")));
    EXPECT_EQ(must(db::last_change_seq(d.db)), 9);
    // The shops keep 1, 2, 8 and 9, gaps included. Renumbering on open would make peers receive
    // rows they already have.
    EXPECT_EQ(d.text("SELECT group_concat(sync_seq) FROM (SELECT sync_seq FROM shops ORDER BY id)"), "1,2,8,9");

    // A kept row from before kept rows had a state waits, to be tried again.
    d.exec("DROP INDEX idx_sync_pending_state; ALTER TABLE sync_pending DROP COLUMN state;"
           "INSERT INTO sync_pending (peer_id, table_name, record_uid, row_json, first_failed) "
           "VALUES ('p', 'clients', 'c-9', '{}', 't')");
    // Reopening is what brings the state column back. The index on it had to be dropped before the
    // column, since SQLite refuses to drop an indexed column.
    d.db.close();
    d.db = must(db::open_database(dir.file("tarvik.db")));
    EXPECT_EQ(d.text("SELECT record_uid, state FROM sync_pending"), "c-9|waiting");
}

// ---- times ---------------------------------------------------------------------------------

TEST(ReplicationTimes, NormalisedToOneFixedWidthUtcForm) {
    // The fixed form has nine fraction digits and a Z, so comparing two results as text compares
    // the instants. An offset is subtracted: 12:30:40 at +02:30 is 10:00:40 in UTC, and ten past
    // midnight on 1 March at +01:00 falls on 29 February, 2024 being a leap year. A time without
    // an offset is taken as UTC.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-05-01T10:00:40Z", "2024-05-01T10:00:40.000000000Z"},
        {"2024-05-01T10:00:40.000+00:00", "2024-05-01T10:00:40.000000000Z"},
        {"2024-05-01t10:00:40.5z", "2024-05-01T10:00:40.500000000Z"},
        {"2024-05-01 10:00:40.123456789", "2024-05-01T10:00:40.123456789Z"},
        {"2024-05-01T12:30:40+02:30", "2024-05-01T10:00:40.000000000Z"},
        {"2024-05-01T01:00:00-0300", "2024-05-01T04:00:00.000000000Z"},
        {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00.000000000Z"},
        {"2024-03-01T00:10:00+01:00", "2024-02-29T23:10:00.000000000Z"},
        // not times: kept as they are
        {"", ""},
        {"t", "t"},
        {"2024-05-01", "2024-05-01"},
        {"2024-02-30T10:00:00Z", "2024-02-30T10:00:00Z"},
        {"2024-05-01T10:00:40.1234567891Z", "2024-05-01T10:00:40.1234567891Z"},
        {"2024-05-01T10:00:40.Z", "2024-05-01T10:00:40.Z"},
        {"2024-05-01T10:00:40+0", "2024-05-01T10:00:40+0"},
        {"2024-05-01T10:00:40Zx", "2024-05-01T10:00:40Zx"},
    };
    // Text that fails to parse comes back unchanged instead of as an error. That covers an
    // impossible date, a fraction of ten digits or of none, a short offset and trailing
    // characters.
    for (auto [in, want] : cases) EXPECT_EQ(sync::normalized_utc(in), want) << in;
}

// ---- last writer wins ----------------------------------------------------------------------

TEST(ReplicationApply, LastWriterWinsOnNormalisedTimeThenDevice) {
    // One contest between a local row and a received one. The name doubles as the record_uid, so
    // the cases can share a database and go through a single batch.
    struct Case {
        const char* name;
        const char* local_time;
        const char* local_device;
        const char* recv_time;
        const char* recv_device;
        bool written;
    };
    // The later instant wins, an equal instant goes to the greater device id, and when both are
    // equal the local row stays. For example .5 beats .123456789 because it is padded to
    // .500000000, and 12:00 at +02:00 loses to 11:00 UTC because it means 10:00.
    const Case cases[] = {
        {"newer", "2024-05-01T10:00:40+00:00", "dev-b", "2024-05-01T10:00:41+00:00", "dev-a", true},
        {"older", "2024-05-01T10:00:40+00:00", "dev-b", "2024-05-01T10:00:39.999+00:00", "dev-c", false},
        {"tie-greater-device", "2024-05-01T10:00:40+00:00", "dev-b", "2024-05-01T10:00:40+00:00", "dev-c", true},
        {"tie-smaller-device", "2024-05-01T10:00:40+00:00", "dev-b", "2024-05-01T10:00:40+00:00", "dev-a", false},
        {"tie-same-device", "2024-05-01T10:00:40+00:00", "dev-b", "2024-05-01T10:00:40+00:00", "dev-b", false},
        // equal once normalised, though "Z" sorts after "." as bytes
        {"same-instant-other-spelling", "2024-05-01T10:00:40.000+00:00", "dev-b", "2024-05-01T10:00:40Z", "dev-b",
         false},
        {"fraction-lengths", "2024-05-01T10:00:40.123456789Z", "dev-b", "2024-05-01T10:00:40.5Z", "dev-a", true},
        {"fraction-lengths-reversed", "2024-05-01T10:00:40.5Z", "dev-b", "2024-05-01T10:00:40.123456789Z", "dev-c",
         false},
        // later as text, earlier in fact
        {"offset", "2024-05-01T11:00:00+00:00", "dev-b", "2024-05-01T12:00:00+02:00", "dev-c", false},
        {"no-offset-is-utc", "2024-05-01T10:00:40Z", "dev-b", "2024-05-01 10:00:41", "dev-a", true},
    };
    Device d;
    d.exec(shop_sql("shop-1"));
    std::vector<Json> rows;
    std::uint64_t written = 0;
    for (const Case& c : cases) {
        d.exec(client_sql(c.name, c.local_time, c.local_device, "местная"));
        rows.push_back(client_row(c.name, c.recv_time, c.recv_device, "пришла"));
        // The bool adds 1 for each case expected to be written, 4 of the 10 here, which leaves 6
        // to be skipped.
        written += c.written;
    }
    auto out = must(sync::apply_changes(d.db, "clients", rows, "peer"));
    EXPECT_EQ(out.applied, written);
    // A row that loses counts as skipped, not as failed, so it must not end up in the list of rows
    // to retry.
    EXPECT_EQ(out.skipped, std::size(cases) - written);
    EXPECT_EQ(out.failed, 0u);
    for (const Case& c : cases) {
        // The device id is checked along with the note because it settles ties: a winner stored
        // under the wrong device would decide the next contest wrongly.
        EXPECT_EQ(d.text(fmt::format("SELECT note, device_id FROM clients WHERE record_uid = '{}'", c.name)),
                  c.written ? fmt::format("пришла|{}", c.recv_device) : fmt::format("местная|{}", c.local_device))
            << c.name;
    }
    // A repeat of the same batch writes nothing again.
    auto again = must(sync::apply_changes(d.db, "clients", rows, "peer"));
    // The rows written the first time now meet their own copy, with the same instant and device,
    // and that tie keeps the local row. This makes it harmless to receive a batch again.
    EXPECT_EQ(again.applied, 0u);
    EXPECT_EQ(again.skipped, std::size(cases));
}

// If such a row were written, its time would beat every honest edit made until the clocks caught
// up. The test pins the limit only loosely: 20 hours ahead is accepted, 48 hours is not.
TEST(ReplicationApply, RowFromTheFarFutureWaitsInThePendingList) {
    Device d;
    d.exec(shop_sql("shop-1"));
    // The cast fixes the precision at nanoseconds, since the tick of system_clock differs between
    // platforms.
    auto ahead = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
                 std::chrono::hours(48);
    auto soon = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
                std::chrono::hours(20);
    auto out = must(sync::apply_changes(d.db, "clients",
                                        {client_row("c-ahead", format_rfc3339(ahead), "dev-a", "x"),
                                         client_row("c-soon", format_rfc3339(soon), "dev-a", "y")},
                                        "peer"));
    EXPECT_EQ(out.applied, 1u);
    EXPECT_EQ(out.failed, 1u);
    // One refused row does not stop the batch: the second row was applied, and the refusal yields
    // one text that starts with the record_uid.
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0], "c-ahead: время изменения опережает часы устройства");
    EXPECT_EQ(d.number("SELECT COUNT(*) FROM clients WHERE record_uid = 'c-ahead'"), 0);
    // The kept row is filed under the peer, the table and the record, with its first attempt
    // already counted.
    EXPECT_EQ(d.text("SELECT peer_id, table_name, record_uid, attempts, last_error FROM sync_pending"),
              "peer|clients|c-ahead|1|c-ahead: время изменения опережает часы устройства");
    // The whole received row is kept as JSON, so the retry needs nothing more from the peer, whose
    // cursor has moved past it by then.
    auto kept = Json::parse(d.text("SELECT row_json FROM sync_pending"));
    EXPECT_EQ(kept["note"], "x");

    // Still ahead at the retry: kept, one more attempt.
    auto retry = must(sync::retry_pending(d.db, "peer"));
    EXPECT_EQ(retry.failed, 1u);
    EXPECT_EQ(d.number("SELECT attempts FROM sync_pending"), 2);
}

// A received row may be partial or carry more than this database knows. Columns it lacks keep
// their local values, and those that have meaning on one device only are not taken from it.
TEST(ReplicationApply, OnlyReceivedColumnsChangeAndUserReferencesStayLocal) {
    Device d;
    d.exec(shop_sql("shop-1") + client_sql("c-1", kT0, "dev-b", "местная") +
           "UPDATE clients SET email = 'a@b.ru', created_by_id = 7 WHERE record_uid = 'c-1'");
    Json update = client_row("c-1", "2024-05-02T00:00:00Z", "dev-a", "");
    // Erased, not set to null: an absent member leaves the local note alone, whereas a null would
    // be a value to write.
    update.erase("note");
    // User ids differ from device to device, so 99 must not replace the local 7. In the row that
    // is new here the same column has to stay null.
    update["created_by_id"] = 99;
    // This number belongs to the sender's own sequence. Taking it over would put the row behind
    // cursors that peers hold for this device.
    update["sync_seq"] = 1;
    update["column_from_a_later_version"] = "ignored";
    Json fresh = client_row("c-2", "2024-05-02T00:00:00Z", "dev-a", "новая");
    fresh["created_by_id"] = 5;
    auto out = must(sync::apply_changes(d.db, "clients", {update, fresh}, "peer"));
    ASSERT_EQ(out.applied, 2u) << (out.errors.empty() ? "" : out.errors[0]);
    // The note and created_by_id survive although the row won, and the email survives because
    // client_row never sends one. The revision and the device come from the received row.
    EXPECT_EQ(d.text("SELECT note, email, created_by_id, revision, device_id FROM clients WHERE record_uid = 'c-1'"),
              "местная|a@b.ru|7|2|dev-a");
    EXPECT_EQ(d.text("SELECT note, created_by_id FROM clients WHERE record_uid = 'c-2'"), "новая|NULL");
    // The write takes a fresh local number like any other, which is how a received row is passed
    // on to further devices.
    EXPECT_GT(d.number("SELECT sync_seq FROM clients WHERE record_uid = 'c-1'"), 1);

    // A user reference goes out as null.
    auto batch = must(sync::export_changes(d.db, "clients", std::nullopt));
    ASSERT_EQ(batch.rows.size(), 2u);
    // The first row is c-1, applied before c-2 and so numbered lower. Locally it holds 7, which
    // shows that the null is made on export; c-2 would prove nothing, being null in the table as
    // well.
    EXPECT_TRUE(batch.rows[0]["created_by_id"].is_null());
}

// A deletion travels as a row with its deleted flag set and competes by time like any other
// change. The second half feeds in rows that cannot be written and checks which are reported and
// which are kept.
TEST(ReplicationApply, TombstonesAreCountedAndRefusalsKeepAtMostSixteenTexts) {
    Device d;
    d.exec(shop_sql("shop-1") + client_sql("c-1", kT0, "dev-b", ""));
    Json gone = client_row("c-1", "2024-05-02T00:00:00Z", "dev-a", "");
    gone["deleted"] = 1;
    Json also_gone = client_row("c-2", "2024-05-02T00:00:00Z", "dev-a", "");
    // This client was never seen here, yet its tombstone is stored. Without it an older live copy
    // arriving from another peer would be inserted as new.
    also_gone["deleted"] = 1;
    auto out = must(sync::apply_changes(d.db, "clients", {gone, also_gone, client_row("c-3", kT0, "dev-a", "")}, "p"));
    EXPECT_EQ(out.applied, 3u);
    // The deleted count is part of the applied one and not added to it: three rows were applied
    // and two of them are tombstones.
    EXPECT_EQ(out.deleted, 2u);
    EXPECT_EQ(d.text("SELECT group_concat(deleted) FROM (SELECT deleted FROM clients ORDER BY record_uid)"), "1,1,0");

    // Three rows broken in different ways come first: one that is not an object, one without a
    // record_uid and one without a time. The twenty that follow are well formed but break a NOT
    // NULL rule in the database.
    std::vector<Json> bad{Json::array({1}), Json{{"updated_utc", kT0}}, Json{{"record_uid", "x"}}};
    for (int i = 0; i < 20; ++i) {
        Json row = client_row(fmt::format("nophone-{:02}", i), kT0, "dev-a", "");
        row["phone"] = nullptr;
        bad.push_back(row);
    }
    auto refused = must(sync::apply_changes(d.db, "clients", bad, "p"));
    // Each of the 3 + 20 rows is counted, but only the first sixteen texts are returned: the three
    // malformed rows and then nophone-00 to nophone-12.
    EXPECT_EQ(refused.failed, 23u);
    ASSERT_EQ(refused.errors.size(), 16u);
    EXPECT_EQ(refused.errors[0], "строка не является объектом");
    EXPECT_EQ(refused.errors[1], "нет record_uid");
    EXPECT_EQ(refused.errors[2], "x: нет updated_utc");
    EXPECT_EQ(refused.errors[3], "nophone-00: NOT NULL constraint failed: clients.phone");
    // Only rows with an identity can be kept.
    EXPECT_EQ(d.number("SELECT COUNT(*) FROM sync_pending"), 20);

    // The users table is not synchronised, so both directions must answer with an error for any
    // name outside the list. The check on the table afterwards shows that the odd name was not run
    // as SQL.
    EXPECT_FALSE(sync::apply_changes(d.db, "users", {}, "p"));
    EXPECT_FALSE(sync::export_changes(d.db, "clients\"; DROP TABLE users; --", std::nullopt));
    EXPECT_TRUE(*db::table_exists(d.db, "users"));
}

// ---- export --------------------------------------------------------------------------------

TEST(ReplicationExport, ChangeOrderInBatchesOfFiveHundred) {
    Device d;
    std::string sql = shop_sql("shop-1");
    // Inserted in order, the clients take rising change numbers. 510 is enough to fill one batch
    // of 500 and leave a remainder.
    for (int i = 0; i < 510; ++i) sql += client_sql(fmt::format("c-{:03}", i), kT0, "dev-a", "");
    d.exec(sql);
    // Changed last, though stamped earliest.
    d.exec("UPDATE clients SET note = 'позже', updated_utc = '2001-01-01T00:00:00Z' WHERE record_uid = 'c-000'");

    auto first = must(sync::export_changes(d.db, "clients", std::nullopt));
    ASSERT_EQ(first.rows.size(), 500u);
    // The update moved c-000 to the end of the sequence, so the export starts at c-001 in spite of
    // the 2001 stamp. Order by time would put c-000 first.
    EXPECT_EQ(first.rows[0]["record_uid"], "c-001");
    ASSERT_TRUE(first.next_since);
    // The cursor is the change number of the last row sent, as decimal text. Rows c-001 to c-500
    // fill the first batch, so it is the number of c-500.
    EXPECT_EQ(*first.next_since, std::to_string(d.number("SELECT sync_seq FROM clients WHERE record_uid = 'c-500'")));
    // Members in byte order of their names, references as record_uid, no change number.
    std::vector<std::string> keys;
    for (auto& [k, v] : first.rows[0].items()) keys.push_back(k);
    EXPECT_TRUE(std::ranges::is_sorted(keys));
    EXPECT_EQ(std::ranges::count(keys, "sync_seq"), 0);
    // Nor the name key, which each device makes for itself.
    EXPECT_EQ(std::ranges::count(keys, "name_key"), 0);
    // The two columns left out are sync_seq and name_key. A new column travels by default, so one
    // that must stay local breaks this count until it is left out of the export.
    EXPECT_EQ(keys.size(), must(sync::table_columns(d.db, "clients")).size() - 2);
    EXPECT_EQ(first.rows[0]["shop_id"], "shop-1");

    auto second = must(sync::export_changes(d.db, "clients", first.next_since));
    // The remainder is c-501 to c-509, nine rows, followed by the changed c-000.
    ASSERT_EQ(second.rows.size(), 10u);
    EXPECT_EQ(second.rows.back()["record_uid"], "c-000");
    EXPECT_EQ(second.rows.back()["note"], "позже");
    auto done = must(sync::export_changes(d.db, "clients", second.next_since));
    EXPECT_TRUE(done.rows.empty());
    // No cursor comes with an empty batch, so a caller keeps the one it has.
    EXPECT_FALSE(done.next_since);

    // A cursor of another form starts over.
    for (const char* old : {"2024-05-01T10:00:00+00:00|5", "", "12a", "-3"})
        EXPECT_EQ(must(sync::export_changes(d.db, "clients", std::string(old))).rows.size(), 500u) << old;
}

TEST(ReplicationExport, ValuesBecomeJsonOfTheirKind) {
    Device d;
    d.exec(shop_sql("shop-1"));
    // These values have no direct JSON form. 9e999 overflows to infinity in SQLite, the blob holds
    // a lone FF and a three-byte sequence cut after two bytes, and the text ends in a byte that
    // UTF-8 does not allow.
    d.exec(
        "UPDATE shops SET latitude = 9e999, longitude = 55.75, qr_code = CAST(X'41FF42E282' AS BLOB), "
        "opening_hours = CAST(X'D0B4C0' AS TEXT)");
    auto row = must(sync::export_changes(d.db, "shops", std::nullopt)).rows.at(0);
    // JSON cannot express infinity, so it goes out as the integer 0, while a finite real such as
    // 55.75 keeps its value.
    EXPECT_EQ(row["latitude"], 0);
    EXPECT_TRUE(row["latitude"].is_number_integer());
    EXPECT_EQ(row["longitude"], 55.75);
    // The stray byte becomes one replacement character and the cut sequence becomes one as well,
    // not one for each of its two bytes. The readable letters around them stay.
    EXPECT_EQ(row["qr_code"], "A\uFFFDB\uFFFD");
    EXPECT_EQ(row["opening_hours"], "д\uFFFD");
    EXPECT_EQ(row["is_active"], 1);
    EXPECT_TRUE(row["prefix"].is_null());
    // nlohmann throws from dump on text that is not valid UTF-8. One bad value left in place would
    // therefore stop the whole batch from being sent.
    EXPECT_NO_THROW((void)row.dump());
}

// The cursor follows change numbers and not times. A cursor made of updated_utc would stand at
// 2024 after the first pull and pass over the row stamped 2019 for good.
TEST(ReplicationExport, RowStampedByASlowClockAfterTheCursorStillTravels) {
    Device a, b;
    a.exec(shop_sql("shop-1") + client_sql("c-1", "2024-05-01T10:00:00Z", "dev-a", ""));
    pull(a, b, "a");
    a.exec(client_sql("c-slow", "2019-01-01T00:00:00Z", "dev-a", "медленные часы"));
    auto out = pull(a, b, "a");
    // Exactly one row: the shop and c-1 lie behind the stored cursor and are not sent again.
    EXPECT_EQ(out.applied, 1u);
    EXPECT_EQ(b.text("SELECT note FROM clients WHERE record_uid = 'c-slow'"), "медленные часы");
}

// B made none of A's rows, yet C gets them from B alone. This works because writing a received row
// gives it a number in B's own sequence.
TEST(ReplicationExport, RowsRelayedThroughAThirdDevice) {
    Device a, b, c;
    a.exec(shop_sql("shop-1") + client_sql("c-1", kT0, "dev-a", "с А"));
    c.exec(shop_sql("shop-c", kT0, "dev-c"));  // so that C's ids differ from A's
    pull(a, b, "a");
    b.exec(shop_sql("shop-b", kT0, "dev-b"));
    auto out = pull(b, c, "b");
    // Two shops, shop-1 from A and shop-b from B, plus the client.
    EXPECT_EQ(out.applied, 3u);
    const char* sql =
        "SELECT c.record_uid, c.note, c.device_id, s.record_uid FROM clients c JOIN shops s ON s.id = c.shop_id";
    // The relayed row still names dev-a. If B put its own id on it, ties on time could go
    // differently on each device.
    EXPECT_EQ(c.text(sql), "c-1|с А|dev-a|shop-1");
    // B's copy moves on; C gets the newer version from B.
    b.exec("UPDATE clients SET note = 'с Б', updated_utc = '2024-06-01T00:00:00Z', device_id = 'dev-b'");
    // The update gave the client a new number in B, past the cursor C holds for B, so the same
    // record is sent again.
    pull(b, c, "b");
    EXPECT_EQ(c.text(sql), "c-1|с Б|dev-b|shop-1");
}

// ---- references and retries ----------------------------------------------------------------

Json item_row(const std::string& uid, const std::string& stamp, int quantity) {
    // An item of an order o-1 that the receiver may not have yet. The quantity tells several
    // copies of the same item apart.
    return Json{{"record_uid", uid}, {"updated_utc", stamp}, {"device_id", "dev-a"}, {"revision", 1},
                {"deleted", 0},      {"quantity", quantity}, {"order_id", "o-1"},    {"product_id", nullptr},
                {"price", 100.5},    {"custom_name", "Шкаф"}};
}

TEST(ReplicationRetry, ItemWaitsForItsOrderAndTheNewestFailingCopyIsKept) {
    Device d;
    // The order is unknown here, so order_id resolves to null and the column forbids that. An
    // unresolved reference in a nullable column would be remembered instead and the row written.
    auto out = must(sync::apply_changes(d.db, "order_items", {item_row("i-1", kT0, 1)}, "peer"));
    EXPECT_EQ(out.failed, 1u);
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0], "i-1: NOT NULL constraint failed: order_items.order_id");
    must(sync::apply_changes(d.db, "order_items", {item_row("i-1", "2024-05-01T11:00:00Z", 2)}, "peer"));
    // The copies are stamped 10:00, 11:00 and 09:00. The second replaces the first and counts as
    // another attempt; the third is older than the kept one and changes nothing, so attempts stays
    // at 2 and the quantity at 2.
    must(sync::apply_changes(d.db, "order_items", {item_row("i-1", "2024-05-01T09:00:00Z", 3)}, "peer"));
    EXPECT_EQ(d.number("SELECT attempts FROM sync_pending"), 2);
    EXPECT_EQ(Json::parse(d.text("SELECT row_json FROM sync_pending"))["quantity"], 2);

    auto early = must(sync::retry_pending(d.db, "peer"));
    EXPECT_EQ(early.failed, 1u);
    EXPECT_EQ(d.number("SELECT attempts FROM sync_pending"), 3);
    // Retries go peer by peer: the row kept for "peer" is not touched on behalf of another.
    EXPECT_EQ(must(sync::retry_pending(d.db, "other-peer")).failed, 0u);

    // With the shop and client in place the order can be inserted, and then the kept item has what
    // it lacked. Client id 1 is the only client of this new file.
    d.exec(shop_sql("shop-1") + client_sql("c-1", kT0, "dev-a", "") +
           "INSERT INTO orders (record_uid, updated_utc, device_id, created_at, status_updated_at, client_id) "
           "VALUES ('o-1', 't', 'd', 't', 't', 1)");
    auto late = must(sync::retry_pending(d.db, "peer"));
    // A row that succeeds at the retry leaves the list, and it is the newest kept copy that is
    // written, with quantity 2.
    EXPECT_EQ(late.applied, 1u);
    EXPECT_EQ(d.text("SELECT i.quantity, o.record_uid FROM order_items i JOIN orders o ON o.id = i.order_id"), "2|o-1");
    EXPECT_EQ(d.number("SELECT COUNT(*) FROM sync_pending"), 0);
}

// The kept row can still not be written, but it no longer needs to be. Time is compared before the
// write is tried, so the null phone is never reached and the row counts as skipped.
TEST(ReplicationRetry, KeptRowThatLostToANewerLocalCopyIsDropped) {
    Device d;
    d.exec(shop_sql("shop-1"));
    Json row = client_row("c-1", kT0, "dev-a", "");
    row["phone"] = nullptr;
    must(sync::apply_changes(d.db, "clients", {row}, "peer"));
    // Comes from a second peer, so it does not displace the row kept for the first. It is newer
    // and complete, and is simply inserted.
    must(sync::apply_changes(d.db, "clients", {client_row("c-1", "2024-06-01T00:00:00Z", "dev-b", "новее")}, "peer2"));
    auto out = must(sync::retry_pending(d.db, "peer"));
    EXPECT_EQ(out.skipped, 1u);
    EXPECT_EQ(d.number("SELECT COUNT(*) FROM sync_pending"), 0);
    EXPECT_EQ(d.text("SELECT note FROM clients"), "новее");
}

// Collects the record_uids a batch will need, grouped by table, with the batch's own table first.
// Null or absent references add nothing, so a table that no row refers to has no entry.
TEST(ReplicationRefs, TheRowsReferredToAreGatheredByTableForReadingAhead) {
    Json without_shop = client_row("c-2", kT0, "dev-a", "");
    without_shop["shop_id"] = nullptr;
    const std::vector<Json> rows{client_row("c-1", kT0, "dev-a", ""), without_shop, client_row("c-3", kT0, "dev-a", "")};
    const sync::References refs = sync::references_of("clients", rows);
    ASSERT_EQ(refs.size(), 2u);  // the rows' own and their shops: no row names a company
    EXPECT_EQ(refs[0].first, "clients");
    EXPECT_EQ(refs[0].second, (std::vector<std::string>{"c-1", "c-2", "c-3"}));
    EXPECT_EQ(refs[1].first, "shops");
    // Repeats are kept: the first and third client both name shop-1.
    EXPECT_EQ(refs[1].second, (std::vector<std::string>{"shop-1", "shop-1"}));
    // One part of the rows: the second alone, which names no shop.
    const sync::References part = sync::references_of("clients", rows, 1, 2);
    // The bounds count from zero and the end is exclusive, so 1 and 2 select only the middle row,
    // whose shop is null. A range past the end gives an empty result, not an error.
    ASSERT_EQ(part.size(), 1u);
    EXPECT_EQ(part[0].second, (std::vector<std::string>{"c-2"}));
    EXPECT_TRUE(sync::references_of("clients", rows, 3, 5).empty());
    EXPECT_TRUE(sync::references_of("users", rows).empty());
    // Read on a file that holds none of them: nothing is found and nothing fails.
    Device reader;
    sync::read_references(reader.db, refs);
}

// A nullable reference to a missing row does not hold the row back. It is written with null and
// noted in sync_unresolved_refs, and the link is filled when the other row arrives. The test
// follows one task through that, then a category and its parent, then versions that change or drop
// the reference.
TEST(ReplicationRefs, ReferenceToARowNotYetHereIsFilledWhenItArrives) {
    Device a, b;
    a.exec(shop_sql("shop-1") +
           "INSERT INTO leads (record_uid, updated_utc, device_id, full_name, phone, shop_id, created_at, updated_at) "
           "VALUES ('l-1', 't', 'd', 'Лид', '+7', 1, 't', 't');"
           "INSERT INTO tasks (record_uid, updated_utc, device_id, title, due_date, lead_id, shop_id, created_at, "
           "updated_at) VALUES ('t-1', '2024-05-01T10:00:00Z', 'd', 'Позвонить', '2024-06-01', 1, 1, 't', 't');"
           "INSERT INTO categories (record_uid, updated_utc, device_id, name) VALUES ('cat-child', 't', 'd', 'Диваны');"
           "INSERT INTO categories (record_uid, updated_utc, device_id, name) VALUES ('cat-root', 't', 'd', 'Мебель');"
           "UPDATE categories SET parent_id = (SELECT id FROM categories WHERE record_uid = 'cat-root') "
           "WHERE record_uid = 'cat-child'");
    b.exec(shop_sql("shop-0", kT0, "dev-b"));  // B's ids differ from A's

    // The task comes first, without its lead.
    auto task = must(sync::export_changes(a.db, "tasks", std::nullopt));
    auto shops = must(sync::export_changes(a.db, "shops", std::nullopt));
    // The shops go first so that the lead is the only reference of the task left unresolved.
    must(sync::apply_changes(b.db, "shops", shops.rows, "a"));
    auto out = must(sync::apply_changes(b.db, "tasks", task.rows, "a"));
    EXPECT_EQ(out.applied, 1u);
    EXPECT_EQ(b.text("SELECT lead_id FROM tasks"), "NULL");
    // The note keeps the record_uid that was received, not a local id, since there is none yet.
    // Both the later filling and the export to other devices depend on it.
    EXPECT_EQ(b.text("SELECT table_name, record_uid, column_name, ref_table, ref_uid FROM sync_unresolved_refs"),
              "tasks|t-1|lead_id|leads|l-1");
    // Meanwhile B passes the reference on as it received it.
    EXPECT_EQ(must(sync::export_changes(b.db, "tasks", std::nullopt)).rows.at(0)["lead_id"], "l-1");

    // Applying the leads is enough to fill the task's lead_id; the task itself is not sent again.
    must(sync::apply_changes(b.db, "leads", must(sync::export_changes(a.db, "leads", std::nullopt)).rows, "a"));
    EXPECT_EQ(b.text("SELECT l.record_uid FROM tasks t JOIN leads l ON l.id = t.lead_id"), "l-1");
    EXPECT_EQ(b.number("SELECT COUNT(*) FROM sync_unresolved_refs"), 0);

    // A parent later in the same batch: the child was exported first, as it was changed last.
    auto cats = must(sync::export_changes(a.db, "categories", std::nullopt)).rows;
    std::ranges::reverse(cats);
    // Stops here if the export order changes, since otherwise the parent would come first and the
    // case would pass without testing anything.
    ASSERT_EQ(cats[0]["record_uid"], "cat-child");
    must(sync::apply_changes(b.db, "categories", cats, "a"));
    EXPECT_EQ(b.text("SELECT c.record_uid, p.record_uid FROM categories c JOIN categories p ON p.id = c.parent_id"),
              "cat-child|cat-root");
    EXPECT_EQ(b.number("SELECT COUNT(*) FROM sync_unresolved_refs"), 0);

    // A newer version naming another missing lead replaces what was remembered.
    Json newer = task.rows.at(0);
    newer["updated_utc"] = "2024-06-01T00:00:00Z";
    newer["lead_id"] = "l-2";
    must(sync::apply_changes(b.db, "tasks", {newer}, "a"));
    // The task was linked to l-1 by now. The link has to go although l-2 is unknown, or the task
    // would keep showing a lead that its newest version no longer names.
    EXPECT_EQ(b.text("SELECT lead_id FROM tasks"), "NULL");
    EXPECT_EQ(b.text("SELECT ref_uid FROM sync_unresolved_refs"), "l-2");
    newer["updated_utc"] = "2024-06-02T00:00:00Z";
    newer["lead_id"] = nullptr;
    must(sync::apply_changes(b.db, "tasks", {newer}, "a"));
    // An explicit null clears the note as well. Otherwise a late arrival of l-2 would restore a
    // link that the newest version had removed.
    EXPECT_EQ(b.number("SELECT COUNT(*) FROM sync_unresolved_refs"), 0);
}

// ---- every table -----------------------------------------------------------------------------

// The references of the schema, written out here independently of the code under test.
struct Ref {
    const char* table;
    const char* column;
    const char* ref;
};
// Used in two ways below: these columns are left out of the comparison by value and compared by
// the record they point to instead. A reference missing from the list would be compared as a raw
// id and fail, because B's ids are shifted.
constexpr Ref kRefs[] = {
    {"companies", "shop_id", "shops"},
    {"contacts", "company_id", "companies"},
    {"clients", "company_id", "companies"},
    {"clients", "shop_id", "shops"},
    {"categories", "parent_id", "categories"},
    {"products", "category_id", "categories"},
    {"orders", "client_id", "clients"},
    {"orders", "shop_id", "shops"},
    {"order_items", "order_id", "orders"},
    {"order_items", "product_id", "products"},
    {"order_status_history", "order_id", "orders"},
    {"product_stock", "product_id", "products"},
    {"product_stock", "shop_id", "shops"},
    {"stock_movements", "order_id", "orders"},
    {"stock_movements", "product_id", "products"},
    {"stock_movements", "shop_id", "shops"},
    {"stock_movements", "target_shop_id", "shops"},
    {"deal_stages", "shop_id", "shops"},
    {"leads", "shop_id", "shops"},
    {"leads", "converted_to_order_id", "orders"},
    {"tasks", "client_id", "clients"},
    {"tasks", "lead_id", "leads"},
    {"tasks", "order_id", "orders"},
    {"tasks", "shop_id", "shops"},
    {"interactions", "task_id", "tasks"},
    {"interactions", "order_id", "orders"},
    {"interactions", "client_id", "clients"},
    {"interactions", "company_id", "companies"},
    {"interactions", "lead_id", "leads"},
    {"factory_requests", "order_id", "orders"},
};

// One row in each table, every reference set; ids by name through record_uid. The levels are
// what the transfer makes of them.
constexpr const char* kEveryTable = R"sql(
INSERT INTO shops (record_uid, updated_utc, device_id, name, prefix, latitude, created_at, updated_at)
    VALUES ('shop-1', 't1', 'dev-a', 'Салон', 'МСК', 55.5, 't', 't'), ('shop-2', 't1', 'dev-a', 'Склад', 'СПБ', NULL, 't', 't');
INSERT INTO warehouses (record_uid, updated_utc, device_id, name, created_at, updated_at) VALUES ('wh-1', 't1', 'dev-a', 'Главный', 't', 't');
INSERT INTO companies (record_uid, updated_utc, device_id, name, inn, shop_id, created_at, updated_at)
    VALUES ('co-1', 't1', 'dev-a', 'ООО Ромашка', '7700', (SELECT id FROM shops WHERE record_uid = 'shop-2'), 't', 't');
INSERT INTO contacts (record_uid, updated_utc, device_id, full_name, phone, company_id, created_at, updated_at)
    VALUES ('ct-1', 't1', 'dev-a', 'Иван', '+7', (SELECT id FROM companies WHERE record_uid = 'co-1'), 't', 't');
INSERT INTO categories (record_uid, updated_utc, device_id, name) VALUES ('cat-1', 't1', 'dev-a', 'Мебель');
INSERT INTO categories (record_uid, updated_utc, device_id, name, parent_id)
    VALUES ('cat-2', 't1', 'dev-a', 'Диваны', (SELECT id FROM categories WHERE record_uid = 'cat-1'));
INSERT INTO products (record_uid, updated_utc, device_id, article, name, base_price, category_id, created_at, updated_at)
    VALUES ('p-1', 't1', 'dev-a', 'A-1', 'Диван', 1500.25, (SELECT id FROM categories WHERE record_uid = 'cat-2'), 't', 't');
INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, company_id, shop_id, created_by_id, created_at, updated_at)
    VALUES ('cl-1', 't1', 'dev-a', 'Анна', '+7901', (SELECT id FROM companies WHERE record_uid = 'co-1'),
            (SELECT id FROM shops WHERE record_uid = 'shop-2'), 3, 't', 't');
INSERT INTO deal_stages (record_uid, updated_utc, device_id, name, shop_id) VALUES ('ds-1', 't1', 'dev-a', 'Первый звонок', (SELECT id FROM shops WHERE record_uid = 'shop-2'));
INSERT INTO orders (record_uid, updated_utc, device_id, created_at, status_updated_at, client_id, shop_id, created_by_id, order_number)
    VALUES ('o-1', 't1', 'dev-a', 't', 't', (SELECT id FROM clients WHERE record_uid = 'cl-1'),
            (SELECT id FROM shops WHERE record_uid = 'shop-2'), 3, 'МСК-1');
INSERT INTO order_items (record_uid, updated_utc, device_id, quantity, order_id, product_id, price)
    VALUES ('oi-1', 't1', 'dev-a', 2, (SELECT id FROM orders WHERE record_uid = 'o-1'), (SELECT id FROM products WHERE record_uid = 'p-1'), 99.5);
INSERT INTO order_status_history (record_uid, updated_utc, device_id, status, changed_at, changed_by_id, order_id)
    VALUES ('h-1', 't1', 'dev-a', 'pending', 't', 3, (SELECT id FROM orders WHERE record_uid = 'o-1'));
INSERT INTO trade_point_counters (record_uid, updated_utc, device_id, counter, prefix) VALUES ('tpc-1', 't1', 'dev-a', 1, 'МСК');
INSERT INTO product_stock (id, record_uid, updated_utc, device_id, quantity, updated_at, product_id, shop_id)
    VALUES ('0123456789abcdef0123456789abcdef', 'ps-1', 't1', 'dev-a', -5, 't', (SELECT id FROM products WHERE record_uid = 'p-1'),
            (SELECT id FROM shops WHERE record_uid = 'shop-2')),
           ('0123456789abcdef0123456789abcde0', 'ps-2', 't1', 'dev-a', 5, 't', (SELECT id FROM products WHERE record_uid = 'p-1'),
            (SELECT id FROM shops WHERE record_uid = 'shop-1'));
INSERT INTO stock_movements (id, record_uid, updated_utc, device_id, quantity, movement_type, created_at, created_by_id,
                             order_id, product_id, shop_id, target_shop_id)
    VALUES ('fedcba9876543210fedcba9876543210', 'sm-1', 't1', 'dev-a', 5, 'transfer', 't', 3,
            (SELECT id FROM orders WHERE record_uid = 'o-1'), (SELECT id FROM products WHERE record_uid = 'p-1'),
            (SELECT id FROM shops WHERE record_uid = 'shop-2'), (SELECT id FROM shops WHERE record_uid = 'shop-1'));
INSERT INTO leads (record_uid, updated_utc, device_id, full_name, phone, assigned_to_id, converted_to_order_id, shop_id, created_at, updated_at)
    VALUES ('l-1', 't1', 'dev-a', 'Лид', '+7902', 3, (SELECT id FROM orders WHERE record_uid = 'o-1'),
            (SELECT id FROM shops WHERE record_uid = 'shop-2'), 't', 't');
INSERT INTO tasks (record_uid, updated_utc, device_id, title, due_date, client_id, created_by_id, lead_id, order_id, shop_id,
                   assigned_to_id, created_at, updated_at)
    VALUES ('t-1', 't1', 'dev-a', 'Позвонить', '2024-06-01', (SELECT id FROM clients WHERE record_uid = 'cl-1'), 3,
            (SELECT id FROM leads WHERE record_uid = 'l-1'), (SELECT id FROM orders WHERE record_uid = 'o-1'),
            (SELECT id FROM shops WHERE record_uid = 'shop-2'), 3, 't', 't');
INSERT INTO interactions (record_uid, updated_utc, device_id, interaction_type, created_at, created_by_id, task_id, order_id,
                          client_id, company_id, lead_id, duration_minutes)
    VALUES ('in-1', 't1', 'dev-a', 'call', 't', 3, (SELECT id FROM tasks WHERE record_uid = 't-1'),
            (SELECT id FROM orders WHERE record_uid = 'o-1'), (SELECT id FROM clients WHERE record_uid = 'cl-1'),
            (SELECT id FROM companies WHERE record_uid = 'co-1'), (SELECT id FROM leads WHERE record_uid = 'l-1'), 15);
INSERT INTO factory_requests (record_uid, updated_utc, device_id, created_at, order_id)
    VALUES ('fr-1', 't1', 'dev-a', 't', (SELECT id FROM orders WHERE record_uid = 'o-1'));
)sql";

// Rows of B's own, so that a local id never equals the sender's by chance.
constexpr const char* kOtherIds = R"sql(
INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at)
    VALUES ('x-s1', 't', 'b', 'x', 't', 't'), ('x-s2', 't', 'b', 'x', 't', 't'), ('x-s3', 't', 'b', 'x', 't', 't');
INSERT INTO companies (record_uid, updated_utc, device_id, name, created_at, updated_at) VALUES ('x-c1', 't', 'b', 'x', 't', 't'), ('x-c2', 't', 'b', 'x', 't', 't');
INSERT INTO categories (record_uid, updated_utc, device_id, name) VALUES ('x-k1', 't', 'b', 'x'), ('x-k2', 't', 'b', 'x'), ('x-k3', 't', 'b', 'x');
INSERT INTO products (record_uid, updated_utc, device_id, article, name, created_at, updated_at) VALUES ('x-p1', 't', 'b', 'X-1', 'x', 't', 't');
INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, created_at, updated_at)
    VALUES ('x-l1', 't', 'b', 'x', 'x', 1, 't', 't'), ('x-l2', 't', 'b', 'x', 'x', 1, 't', 't');
INSERT INTO orders (record_uid, updated_utc, device_id, created_at, status_updated_at, client_id) VALUES ('x-o1', 't', 'b', 't', 't', 1), ('x-o2', 't', 'b', 't', 't', 1);
INSERT INTO leads (record_uid, updated_utc, device_id, full_name, phone, shop_id, created_at, updated_at) VALUES ('x-d1', 't', 'b', 'x', 'x', 1, 't', 't');
INSERT INTO tasks (record_uid, updated_utc, device_id, title, due_date, shop_id, created_at, updated_at) VALUES ('x-t1', 't', 'b', 'x', 'x', 1, 't', 't');
)sql";

// Compares the two databases in three passes after one pull: ordinary columns by value, references
// by the record_uid of the row they reach, and user references, which must arrive as null.
TEST(ReplicationTables, EveryTableRoundTripsWithItsReferences) {
    Device a, b;
    a.exec(kEveryTable);
    b.exec(kOtherIds);
    auto out = pull(a, b, "a");
    EXPECT_EQ(out.failed, 0u) << (out.errors.empty() ? "" : out.errors[0]);
    // The tables are pulled in replication order, and whatever was unresolved on the way must be
    // settled by the end of the session.
    EXPECT_EQ(b.number("SELECT COUNT(*) FROM sync_unresolved_refs"), 0);

    for (const std::string& table : sync::sync_tables()) {
        SCOPED_TRACE(table);
        // Every column but the local ones, the user references and the references, by record.
        std::string plain;
        for (const auto& c : must(sync::table_columns(a.db, table))) {
            // The id is local in most tables. In product_stock and stock_movements it is text set
            // by the sender, so there it has to arrive unchanged. A new column is compared without
            // further ado, because the list is read from the schema.
            bool local = c == "sync_seq" || c == "created_by_id" || c == "assigned_to_id" || c == "changed_by_id" ||
                         (c == "id" && table != "product_stock" && table != "stock_movements");
            bool ref = std::ranges::any_of(kRefs, [&](const Ref& r) { return r.table == table && r.column == c; });
            if (!local && !ref) plain += (plain.empty() ? "" : ", ") + c;
        }
        std::string sql = fmt::format("SELECT {} FROM {} WHERE device_id = 'dev-a' ORDER BY record_uid", plain, table);
        std::string want = a.text(sql);
        // Two empty results would be equal too, so a synchronised table without a row in the
        // sample data fails here.
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(b.text(sql), want);
    }
    for (const Ref& r : kRefs) {
        SCOPED_TRACE(fmt::format("{}.{}", r.table, r.column));
        // The outer join keeps a row whose reference is unset and shows it as NULL, so a lost link
        // appears as a difference and not as a missing line.
        std::string sql = fmt::format(
            "SELECT t.record_uid, r.record_uid FROM {0} t LEFT JOIN {2} r ON r.id = t.{1} "
            "WHERE t.device_id = 'dev-a' ORDER BY 1",
            r.table, r.column, r.ref);
        // Without at least one set value on the sender, two columns of nulls would count as a
        // match.
        EXPECT_GT(a.number(fmt::format("SELECT COUNT(*) FROM {} WHERE {} IS NOT NULL", r.table, r.column)), 0)
            << "the sender's rows set it";
        EXPECT_EQ(b.text(sql), a.text(sql));
    }
    for (const char* sql :
         {"SELECT created_by_id FROM clients WHERE record_uid = 'cl-1'",
          "SELECT changed_by_id FROM order_status_history", "SELECT assigned_to_id FROM leads WHERE record_uid = 'l-1'",
          "SELECT created_by_id || assigned_to_id FROM tasks WHERE record_uid = 't-1'"})
        EXPECT_EQ(b.text(sql), "NULL") << sql;

    // Nothing comes twice: B's copies are as new as A's.
    auto again = pull(a, b, "a");
    // The cursors stored by the first pull already stand at the end of each of A's tables, so no
    // row is exported.
    EXPECT_EQ(again.applied + again.failed, 0u);
}

// ---- unique values made apart ---------------------------------------------------------------

struct Named {
    // Does not own the device, which must outlive it. The id serves as the peer name under which
    // others keep their cursors and as the device's own id when it pulls.
    Device* device;
    std::string id;
};
// Every device pulls from every other once.
ApplyOutcome sync_round(std::vector<Named>& all) {
    ApplyOutcome total;
    // The pulls run one after another on live data, so what the first device has just taken in can
    // reach a later one within the same round. The address comparison keeps a device from pulling
    // from itself.
    for (auto& to : all)
        for (auto& from : all)
            if (&to != &from) add(total, pull(*from.device, *to.device, from.id, to.id));
    return total;
}
std::int64_t kept_rows(std::vector<Named>& all) {
    std::int64_t n = 0;
    for (auto& d : all) n += d.device->number("SELECT COUNT(*) FROM sync_pending");
    return n;
}

// Three devices give numbers from the same prefix without knowing of each other, then exchange
// rows until they agree. The earliest order keeps a disputed number, and a later one is renumbered
// by the device that made it.
TEST(ReplicationUnique, OrdersNumberedApartGetDistinctNumbersEverywhere) {
    Device a, b, c;
    std::vector<Named> all{{&a, "dev-a"}, {&b, "dev-b"}, {&c, "dev-c"}};
    catalog::ShopInput shop;
    shop.name = "Салон";
    shop.prefix = "S1";
    clients::ClientInput client;
    client.full_name = "Анна";
    client.phone = "+7900";
    client.shop_id = must(catalog::insert_shop(a.db, "dev-a", shop)).id;
    must(clients::insert_client(a.db, "dev-a", client));
    // Spreads the shop and the client before any order exists, so all three devices number under
    // the prefix S1 from the same start.
    sync_round(all);

    std::map<std::string, std::string> first_number;  // record_uid -> the number it was made with
    std::vector<std::string> made;
    auto order_on = [&](Named& d) {
        orders::OrderInput in;
        // Ids are local, so each device looks up its own. The plain query works because there is
        // one client and one shop.
        in.client_id = d.device->number("SELECT id FROM clients");
        in.shop_id = d.device->number("SELECT id FROM shops");
        auto o = must(orders::insert_order(d.device->db, d.id, 0, in));
        // Remembers the number given at creation, to tell later which orders were renumbered.
        first_number[o.record_uid] = *o.order_number;
        made.push_back(o.record_uid);
        return o;
    };
    // Apart, oldest first. C sees B's first order and changes its status before it meets A, so
    // C holds a copy of an order it did not make, last changed by C itself.
    order_on(all[0]);
    auto b1 = order_on(all[1]);
    // C learns of B's first order here, before A does, and the status change that follows stamps
    // it with C's id. The order then has a maker and a last editor that differ.
    pull(b, c, "dev-b", "dev-c");
    must(orders::set_order_status(c.db, "dev-c", c.number(fmt::format("SELECT id FROM orders WHERE record_uid = '{}'",
                                                                       b1.record_uid)),
                                  "in_progress", ""));
    order_on(all[2]);
    order_on(all[0]);
    order_on(all[1]);
    order_on(all[2]);

    const std::string state_sql = "SELECT record_uid, order_number FROM orders ORDER BY record_uid";
    auto converged = [&] {
        // Equal lists alone are not enough: a row still kept for a retry could change a number
        // later, so sync_pending must be empty on each device too.
        return kept_rows(all) == 0 && a.text(state_sql) == b.text(state_sql) && b.text(state_sql) == c.text(state_sql);
    };
    int rounds = 0;
    // A renumbering has to travel back to the others and may cause another clash, so a single
    // round need not be enough. The limit of eight turns endless renumbering into a failure.
    for (; rounds < 8 && !converged(); ++rounds) {
        auto out = sync_round(all);
        // A clash over a number must be recognised and settled, not surface as a constraint error
        // from SQLite.
        for (const auto& e : out.errors) EXPECT_EQ(e.find("UNIQUE"), std::string::npos) << e;
    }
    ASSERT_TRUE(converged()) << a.text(state_sql) << "\n" << b.text(state_sql) << "\n" << c.text(state_sql);
    for (auto& d : all) {
        SCOPED_TRACE(d.id);
        EXPECT_EQ(d.device->number("SELECT COUNT(DISTINCT order_number) FROM orders"), 6);
        // The earliest keeps its number.
        EXPECT_EQ(d.device->text(fmt::format("SELECT order_number FROM orders WHERE record_uid = '{}'", made[0])),
                  "S1/1");
        // Each renumbered order says so in its history, on every device.
        for (const auto& uid : made) {
            std::string now = d.device->text(fmt::format("SELECT order_number FROM orders WHERE record_uid = '{}'", uid));
            std::string lines = d.device->text(fmt::format(
                "SELECT h.comment FROM order_status_history h JOIN orders o ON o.id = h.order_id "
                "WHERE o.record_uid = '{}' AND h.comment LIKE 'номер заказа изменён%' ORDER BY h.changed_at",
                uid));
            // An order that kept its number must have no renumbering line in its history, so none
            // is written for a mere check or a retry.
            if (now == first_number[uid]) {
                EXPECT_EQ(lines, "") << uid;
            } else {
                // An order can be renumbered more than once, and text joins the lines by time. The
                // first must start from the number given at creation, and one of them must lead to
                // the present number.
                EXPECT_TRUE(lines.starts_with(fmt::format("номер заказа изменён с {} на ", first_number[uid]))) << lines;
                EXPECT_NE(lines.find(fmt::format("на {}:", now)), std::string::npos) << lines;
            }
        }
        // Only B, which made the order, renumbered B's first one.
        EXPECT_EQ(d.device->text(fmt::format(
                      "SELECT h.device_id FROM order_status_history h JOIN orders o ON o.id = h.order_id "
                      "WHERE o.record_uid = '{}' AND h.comment LIKE 'номер заказа изменён%'",
                      b1.record_uid)),
                  "dev-b");
        // One counter row of the prefix, the same everywhere, at the highest number given.
        EXPECT_EQ(d.device->text("SELECT record_uid, counter FROM trade_point_counters"),
                  a.text("SELECT record_uid, counter FROM trade_point_counters"));
        // If the counter lagged behind the highest number in use, the next order would clash
        // again.
        EXPECT_EQ(d.device->number("SELECT counter FROM trade_point_counters WHERE prefix = 'S1'"),
                  d.device->number("SELECT MAX(order_counter) FROM orders"));
    }

    // The next order works everywhere, and the numbers stay apart once more.
    for (auto& d : all) order_on(d);
    for (int i = 0; i < 8 && !converged(); ++i) sync_round(all);
    ASSERT_TRUE(converged());
    EXPECT_EQ(a.number("SELECT COUNT(DISTINCT order_number) FROM orders"), 9);
    // Together with the nine distinct numbers this shows that no order was lost and none was
    // stored twice: six from before and three new ones.
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM orders"), 9);
}

// Two devices give the same value to different records. The record made first keeps it, and the
// other is renamed by the device that made it, while elsewhere the loser waits for its new value.
TEST(ReplicationUnique, AValueMadeApartKeepsBothRowsAndTheLaterOneTakesTheNextFreeSuffix) {
    struct Case {
        const char* table;
        const char* column;
        const char* insert;  // {0} record_uid, {1} time, {2} device, {3} value
    };
    const Case cases[] = {
        {"products", "article",
         "INSERT INTO products (record_uid, updated_utc, device_id, article, name, created_at, updated_at) "
         "VALUES ('{0}', '{1}', '{2}', '{3}', 'Стул', '{1}', '{1}')"},
        {"shops", "prefix",
         "INSERT INTO shops (record_uid, updated_utc, device_id, name, prefix, created_at, updated_at) "
         "VALUES ('{0}', '{1}', '{2}', 'Салон', '{3}', '{1}', '{1}')"},
        {"companies", "inn",
         "INSERT INTO companies (record_uid, updated_utc, device_id, name, inn, created_at, updated_at) "
         "VALUES ('{0}', '{1}', '{2}', 'ООО Ромашка', '{3}', '{1}', '{1}')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        Device a, b;
        auto insert = [&](Device& d, const char* uid, const char* at, const char* device, const std::string& v) {
            // The format string comes from the table of cases and is not a compile-time constant,
            // so fmt needs it wrapped in runtime.
            d.exec(fmt::format(fmt::runtime(c.insert), uid, at, device, v));
        };
        // B made its row later, and already holds the value with "-2" in another row.
        insert(a, "r-a", "2024-05-01T10:00:00Z", "dev-a", "V7");
        insert(b, "r-b", "2024-05-01T11:00:00Z", "dev-b", "V7");
        // Occupies V7-2, so the search for a free suffix has to go on to V7-3.
        insert(b, "r-b2", "2024-05-01T09:00:00Z", "dev-b", "V7-2");

        // A cannot write B's row yet: it waits, it has not failed.
        auto first = pull(b, a, "dev-b", "dev-a");
        EXPECT_EQ(first.failed, 0u) << (first.errors.empty() ? "" : first.errors[0]);
        EXPECT_EQ(first.waiting, 2u);  // the first try and the retry after the session
        // Only r-b is held back; r-b2 came in the same pull and was written, its value being free.
        // A row that waits for another device to act has a state and a text of its own and is not
        // counted among the failures.
        EXPECT_EQ(a.text("SELECT record_uid, state, last_error FROM sync_pending"),
                  fmt::format("r-b|waiting|r-b: ждёт нового значения {}.{}: «V7» уже у записи r-a, созданной раньше",
                              c.table, c.column));

        // B made the losing row: it renames it and takes A's.
        auto second = pull(a, b, "dev-a", "dev-b");
        EXPECT_EQ(second.failed + second.waiting, 0u);
        const std::string sql = fmt::format("SELECT record_uid, {}, device_id FROM {} ORDER BY record_uid", c.column, c.table);
        // r-a was made at 10:00 and r-b at 11:00, so r-b gives way: V7-2 is taken and it becomes
        // V7-3. A's row can then be stored with V7 in the same pull.
        EXPECT_EQ(b.text(sql), "r-a|V7|dev-a;r-b|V7-3|dev-b;r-b2|V7-2|dev-b");
        // The renaming is a change of its own and raises the revision by one.
        EXPECT_EQ(b.number(fmt::format("SELECT revision FROM {} WHERE record_uid = 'r-b'", c.table)), 2);
        EXPECT_GT(b.text(fmt::format("SELECT updated_utc FROM {} WHERE record_uid = 'r-b'", c.table)), "2024-05-01T11");

        // The new value reaches A, and what waited there is done with.
        pull(b, a, "dev-b", "dev-a");
        // The renamed row arrives at A as a newer version of r-b, which also settles the copy that
        // was waiting there.
        EXPECT_EQ(a.text(sql), b.text(sql));
        EXPECT_EQ(a.number("SELECT COUNT(*) FROM sync_pending") + b.number("SELECT COUNT(*) FROM sync_pending"), 0);
    }
}

// Counter rows do not follow last writer wins. The smaller record_uid and the greater counter
// survive, whatever the times say; both rules give the same result in any order of arrival, so
// devices end up with the same row.
TEST(ReplicationUnique, CounterRowsOfOnePrefixMergeIntoOneAtTheMaximum) {
    Device d;
    d.exec("INSERT INTO trade_point_counters (record_uid, updated_utc, device_id, counter, prefix) "
           "VALUES ('tpc-m', '2024-05-01T10:00:00Z', 'local', 5, 'S1')");
    auto counter = [](const char* uid, const char* at, int value) {
        return Json{{"record_uid", uid}, {"updated_utc", at}, {"device_id", "dev-b"}, {"revision", 1},
                    {"deleted", 0},      {"counter", value},  {"prefix", "S1"}};
    };
    struct Step {
        Json row;
        const char* kept;  // record_uid and counter of the one row of the prefix afterwards
    };
    // The steps build on one another and their order matters. From tpc-m at 5, the uid goes to
    // tpc-a at the second step and stays, while the counter goes 7, 7, 9, 9. It must not fall,
    // because numbers up to it have been given out.
    const Step steps[] = {
        {counter("tpc-z", "2024-05-01T11:00:00Z", 7), "tpc-m|7"},  // a greater uid merges into the local row
        {counter("tpc-a", "2024-05-01T09:00:00Z", 3), "tpc-a|7"},  // a smaller one stays, the counter does not fall
        {counter("tpc-a", "2024-05-01T08:00:00Z", 9), "tpc-a|9"},  // an older copy still raises it
        {counter("tpc-a", "2024-06-01T00:00:00Z", 2), "tpc-a|9"},  // a newer one never lowers it
    };
    for (const Step& s : steps) {
        auto out = must(sync::apply_changes(d.db, "trade_point_counters", {s.row}, "peer"));
        EXPECT_EQ(out.failed + out.waiting, 0u) << s.row.dump();
        EXPECT_EQ(d.text("SELECT record_uid, counter FROM trade_point_counters"), s.kept) << s.row.dump();
    }
    EXPECT_EQ(d.number("SELECT COUNT(*) FROM sync_pending"), 0);
    auto next = must(orders::next_order_number(d.db, "S1"));
    // The merged counter stands at 9, so the next number is 10. Going on from the local 5 would
    // give out S1/6, which another device may have used.
    EXPECT_EQ(next.number, "S1/10");
}

// ---- journal -------------------------------------------------------------------------------

TEST(ReplicationLog, JournalLinesArePrunedByAge) {
    Device d;
    // No time is passed in, so write_sync_log sets it; the last check of the test looks at its
    // form.
    must(sync::write_sync_log(d.db, {.direction = "in",
                                     .peer_id = "p",
                                     .peer_name = "Касса",
                                     .table_name = "clients",
                                     .rows_sent = 0,
                                     .rows_recv = 3,
                                     .status = "ok",
                                     .detail = "applied=3"}));
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    // Gives the moment that many hours before now. One hour on either side of the 30 days leaves
    // room for the time the test takes to run.
    auto at = [&](std::chrono::hours ago) { return format_rfc3339(now - ago); };
    d.exec(
        fmt::format("INSERT INTO sync_log (ts, direction, peer_id) VALUES ('{}', 'in', 'old'), ('{}', 'in', 'kept'), "
                    "('2000-01-01T00:00:00.5Z', 'in', 'old')",
                    at(std::chrono::hours(24 * 30 + 1)), at(std::chrono::hours(24 * 30 - 1))));
    must(sync::prune_sync_log(d.db, 30));
    // Both old rows are gone, the one an hour past the limit and the one from 2000 written with a
    // fraction and a Z, so the pruning copes with stamps in either spelling.
    EXPECT_EQ(d.text("SELECT peer_id FROM sync_log ORDER BY id"), "p;kept");
    EXPECT_EQ(d.text("SELECT direction, peer_name, table_name, rows_sent, rows_recv, status, detail FROM sync_log "
                     "WHERE peer_id = 'p'"),
              "in|Касса|clients|0|3|ok|applied=3");
    EXPECT_TRUE(d.text("SELECT ts FROM sync_log WHERE peer_id = 'p'").ends_with("+00:00"));
}

}  // namespace
