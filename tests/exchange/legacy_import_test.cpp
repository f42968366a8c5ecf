// The earlier edition's database, made in the test from the table map: rows copied with fresh
// replication columns and normalised stamps, users added inactive under new ids with their
// references following them, and every fault (a missing column, a NULL account field, a file
// that is no database, a missing or relative path, a used installation, a caller without the
// right) leaving the local data as it was.
#include <sqlite3.h>

#include <fmt/format.h>

#include "catalog/catalog_app.h"
#include "db/app_meta.h"
#include "db/migrations.h"
#include "exchange/legacy_import.h"

using namespace tarvik;
using json::Json;

namespace {

// A legacy file with every mapped table (its columns untyped, as the map names them) and the
// accounts table, filled by `rows`; `drop` leaves out one column of one table.
void make_legacy(const std::string& path, const std::string& rows, const std::string& drop_table = {},
                 const std::string& drop_column = {}) {
    // The tables come from the map the importer itself walks, so a column added to the map turns
    // up here too. The inserts in this file go by position, so their rows then need a value at the
    // same place.
    std::string ddl;
    for (const auto& t : exchange::kLegacyTableMap) {
        // With the default empty drop_table no table name matches, so every mapped column is kept.
        std::vector<std::string> cols;
        for (const auto& c : t.columns)
            if (!(t.from == drop_table && c.from == drop_column)) cols.push_back(fmt::format("\"{}\"", c.from));
        ddl += fmt::format("CREATE TABLE \"{}\" ({});\n", t.from, fmt::join(cols, ", "));
    }
    // The accounts table is not in the map, so it is spelled out here. Its column order is the one
    // that the auth_user rows in this file follow.
    ddl += "CREATE TABLE auth_user (id, username, first_name, last_name, email, is_active, password);\n";
    sqlite3* h = nullptr;
    // ASSERT leaves only this helper, which is why it returns void; the calling test runs on with
    // whatever file there is.
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    const std::string all = ddl + rows;
    // EXPECT rather than ASSERT, so that a failed statement still reaches the freeing of the
    // message and the closing of the handle. The tables stand before the rows in the one string,
    // as the statements run in order.
    EXPECT_EQ(sqlite3_exec(h, all.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    // The handle is closed before the import opens the same file, so no connection of the test is
    // left holding it.
    sqlite3_close(h);
}

// Rows picked for what the first test reads back: 'OWNER' differs from the local 'owner' only in
// case, the client carries a blob and a text with the byte FF, category 4 is inserted ahead of
// category 3, and accounts 7 and 8 are referred to by an order, its history and a lead.
const std::string kRows = R"SQL(
INSERT INTO auth_user VALUES (7, 'ivan', 'Иван', 'Петров', 'a@x.ru', 1, 'old-hash'), (8, 'OWNER', 'Ольга', '', '', 1, '');
INSERT INTO shops_shop VALUES (1, 'Север', 'ул. Мира, 1', '1', '2', NULL, 'N', 55.75, 37.61, NULL, 1,
  '2024-01-01 09:00:00', '2024-03-01 10:15:30.123456');
INSERT INTO products_category VALUES (4, 'Стулья', 1, 3), (3, 'Мебель', 5, NULL);
INSERT INTO clients_client VALUES (10, 'Клиент', '+7 900 000-00-01', X'00FF', '12 Main street, 3rd floor, room 5', 'direct',
  CAST(X'41FF42' AS TEXT), NULL, 1, '2024-01-01', '2024-02-01 08:00:00');
INSERT INTO orders_order VALUES (20, '2024-03-01 10:15:30.123456', 100.5, 0, NULL, NULL, 0, 0, 0, 'new',
  '2024-03-01 10:15:30.123456', 10, 1, '', 0, 0, 7, 1, 'N/1', 'N');
INSERT INTO orders_orderstatushistory VALUES (30, 'new', '2024-03-01 10:15:30', '', 7, 20);
INSERT INTO crm_dealstage VALUES (2, 'Новый', 9, 10, '#fff', 1);
INSERT INTO crm_lead VALUES (40, 'Лид', '+7 1', NULL, 'direct', 'new', '', 50000, 8, NULL, 1, '2024-01-01', '2024-01-02');
)SQL";

// The shop of kRows with its last stamp cut to whole seconds, for the tests that build their own
// client and product rows.
const std::string kShopRow = "INSERT INTO shops_shop VALUES (1, 'Север', 'ул. Мира, 1', '1', '2', NULL, 'N', 55.75, 37.61, "
                             "NULL, 1, '2024-01-01 09:00:00', '2024-03-01 10:15:30');\n";

// Name and note go into the SQL between quotes as they are, so they must hold no single quote. The
// closing semicolon and newline let calls be joined into one script.
std::string client_row(int id, const std::string& name, const std::string& note) {
    return fmt::format("INSERT INTO clients_client VALUES ({}, '{}', '+7 1', NULL, '', 'direct', '{}', NULL, 1, "
                       "'2024-01-01', '2024-02-01 08:00:00');\n",
                       id, name, note);
}
// Product 5 with its price and photo as SQL values.
std::string product_row(const std::string& price, const std::string& photo) {
    // Both arguments are pasted without quotes, so the caller passes a complete SQL literal: 1e13,
    // NULL, or a text with its own quotes.
    return fmt::format("INSERT INTO products_product VALUES (5, 'A', 'Стул', {}, NULL, 'шт', '', {}, 1, NULL, "
                       "'2024-01-01', '2024-01-01');\n",
                       price, photo);
}

// Fixture with an owner signed in and a path for the old database in a temporary folder. Tests
// write that file with make_legacy, import it through run or ok_job, and compare snapshot before
// and after when nothing may change.
class LegacyImport : public test::CatalogApp {
protected:
    // The base has to be set up before owner() can use the application. Only the path is chosen
    // here; no file exists at it until a test calls make_legacy.
    void SetUp() override {
        CatalogApp::SetUp();
        owner();
        source_ = dir_.file("db.sqlite3");
    }
    // Hands back the reply whether the job succeeded or not, for the tests that look at a refusal.
    test::CommandReply run(const std::string& path) { return call_job("import_legacy_db", Json{{"path", path}}.dump()); }
    // Joins five row counts and the import marker into one string, so a single comparison covers
    // them. The marker needs its ifnull: in SQL, joining with NULL gives NULL, and the whole
    // string would be lost while the key is absent.
    std::string snapshot() {
        return text("SELECT (SELECT COUNT(*) FROM shops) || '|' || (SELECT COUNT(*) FROM clients) || '|' || "
                    "(SELECT COUNT(*) FROM categories) || '|' || (SELECT COUNT(*) FROM users) || '|' || "
                    "(SELECT COUNT(*) FROM deal_stages) || '|' || "
                    "ifnull((SELECT value FROM app_meta WHERE key = 'import_done'), 'none')");
    }
    test::TempDir dir_;
    std::string source_;
};

}  // namespace

TEST_F(LegacyImport, CopiesTheMappedTablesWithFreshReplicationColumns) {
    make_legacy(source_, kRows);
    // The first start's pass over the stored totals found nothing to correct here.
    exec("INSERT INTO app_meta (key, value) VALUES ('order_totals_rule', '1')");
    Json report = ok_job("import_legacy_db", Json{{"path", source_}}.dump());
    // The copied orders' totals are the old program's: the next start's pass looks at them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_meta WHERE key = 'order_totals_rule'"), 0);
    // The accounts are reported after the mapped tables, so they sit at index 18, the last of the
    // 19 entries.
    ASSERT_EQ(report["tables"].size(), 19u) << report.dump();
    EXPECT_EQ(report["source_path"], source_);
    EXPECT_EQ(report["tables"][18].dump(), R"({"table":"users","rows":2})");
    // For kRows the sum is 10: two categories, two accounts, and one row each of shops, clients,
    // orders, status history, deal stages and leads.
    std::int64_t sum = 0;
    for (const auto& t : report["tables"]) sum += t["rows"].get<std::int64_t>();
    EXPECT_EQ(report["total_rows"], sum);
    EXPECT_EQ(report["tables"][0].dump(), R"({"table":"shops","rows":1})");
    EXPECT_EQ(report["tables"][2].dump(), R"({"table":"categories","rows":2})");
    // A table without rows is still reported, with a zero, so the indexes above do not depend on
    // the data.
    EXPECT_EQ(report["tables"][8].dump(), R"({"table":"order_items","rows":0})");

    // Stamps: the time column, normalised; the creation stamp as well; no time column: now.
    EXPECT_EQ(text("SELECT updated_utc || ' ' || created_at FROM orders WHERE id = 20"),
              "2024-03-01T10:15:30.123456+00:00 2024-03-01T10:15:30.123456+00:00");
    EXPECT_EQ(text("SELECT updated_utc FROM shops WHERE id = 1"), "2024-03-01T10:15:30.123456+00:00");
    // Categories have no time column to copy, and the moment of the import is not known to the
    // test, so only the year is compared.
    EXPECT_EQ(text("SELECT substr(updated_utc, 1, 4) = strftime('%Y', 'now') FROM categories WHERE id = 3"), "1");
    EXPECT_EQ(text("SELECT created_at FROM clients WHERE id = 10"), "2024-01-01");  // a date alone stays
    // Each copied client has the sort key of its name.
    EXPECT_EQ(text("SELECT COUNT(*) || '|' || COUNT(*) FILTER (WHERE name_key IS name_sort_key(full_name)) FROM clients"),
              text("SELECT COUNT(*) || '|' || COUNT(*) FROM clients"));
    // Without this the comparison above would also hold for an empty table, as "0|0" on both
    // sides.
    EXPECT_NE(text("SELECT COUNT(*) FROM clients"), "0");
    // The inner ORDER BY puts id 3 first although 4 was inserted first; "3:5" reads as id 3 with
    // sort order 5.
    EXPECT_EQ(text("SELECT group_concat(id || ':' || sort_order) FROM (SELECT * FROM categories ORDER BY id)"), "3:5,4:1");
    EXPECT_EQ(text("SELECT sort_order FROM deal_stages WHERE id = 2"), "9");
    // Values: a blob becomes NULL, broken UTF-8 is repaired, free text that starts with a
    // number is left as it is.
    EXPECT_EQ(text("SELECT ifnull(email, 'null') || '|' || note || '|' || delivery_address FROM clients WHERE id = 10"),
              "null|A\uFFFDB|12 Main street, 3rd floor, room 5");
    // Four different uids for four rows: one shop, two categories, one order. The shortest being
    // 36 characters long fits the text form of a UUID, and the maxima of 1 and 0 show that no row
    // came in with a higher revision or as deleted.
    EXPECT_EQ(text("SELECT COUNT(DISTINCT record_uid) || '|' || MIN(length(record_uid)) || '|' || MAX(device_id) || '|' || "
                   "MAX(revision) || '|' || MAX(deleted) FROM (SELECT record_uid, device_id, revision, deleted FROM shops "
                   "UNION ALL SELECT record_uid, device_id, revision, deleted FROM categories UNION ALL "
                   "SELECT record_uid, device_id, revision, deleted FROM orders)"),
              "4|36|import:legacy|1|0");

    // The local owner stays; the old accounts come inactive, without roles, under new ids, a
    // taken name with a suffix; references to them follow.
    EXPECT_EQ(text("SELECT is_active FROM users WHERE username = 'owner'"), "1");
    // The new ids are not known beforehand, so they are looked up by name and then used to check
    // the references below.
    const std::string admin = text("SELECT id FROM users WHERE username = 'ivan'");
    const std::string olga = text("SELECT id FROM users WHERE username = 'OWNER_legacy'");
    EXPECT_NE(admin, "7");
    // The old account was active (1) and arrives as 0; first and last name are joined with a
    // space.
    EXPECT_EQ(text("SELECT full_name || '|' || email || '|' || is_active FROM users WHERE username = 'ivan'"),
              "Иван Петров|a@x.ru|0");
    // The last name is empty here, and no trailing space is left behind the first one.
    EXPECT_EQ(text("SELECT full_name || '|' || is_active FROM users WHERE username = 'OWNER_legacy'"), "Ольга|0");
    // The order pointed to account 7 and the lead to account 8. Each must now hold the new id of
    // that same person, not the old number.
    EXPECT_EQ(text("SELECT created_by_id FROM orders WHERE id = 20"), admin);
    EXPECT_EQ(text("SELECT changed_by_id FROM order_status_history WHERE id = 30"), admin);
    EXPECT_EQ(text("SELECT assigned_to_id FROM leads WHERE id = 40"), olga);
    EXPECT_EQ(count(("SELECT COUNT(*) FROM user_roles WHERE user_id IN (" + admin + ", " + olga + ")").c_str()), 0);
    EXPECT_EQ(text("SELECT value FROM app_meta WHERE key = 'import_done'"), "1");
    EXPECT_EQ(text("SELECT value FROM app_meta WHERE key = 'import_source'"), source_);

    // Now the installation holds business rows: a second import is refused and changes nothing.
    const std::string before = snapshot();
    auto again = run(source_);
    EXPECT_FALSE(again.ok);
    EXPECT_NE(again.message().find("только в новую установку"), std::string::npos) << again.message();
    EXPECT_EQ(snapshot(), before);
}

// All cases go in as client notes of a single import, because a successful import fills the
// installation and a second one would be refused.
TEST_F(LegacyImport, OnlyWholeStampsAreNormalisedOtherTextStaysAsWritten) {
    struct Case {
        const char* note;
        const char* stored;
    };
    // A stamp followed by words stays whole, and so does 30 February, which is no calendar date.
    // An offset is taken off: 10:30 at +03:00 becomes 07:30 UTC. A fraction of .250000 is
    // shortened to .250, while .123456 in the first test keeps its six digits.
    const Case cases[] = {
        {"2024-03-05 09:00 позвонить клиенту, уточнить адрес", "2024-03-05 09:00 позвонить клиенту, уточнить адрес"},
        {"2024-03-05 09:00:00 позвонить клиенту", "2024-03-05 09:00:00 позвонить клиенту"},
        {"2024-03-05 09:00:00 + 2 часа", "2024-03-05 09:00:00 + 2 часа"},
        {"2024-02-30 10:00:00", "2024-02-30 10:00:00"},
        {"2024-03-05 10:30:00", "2024-03-05T10:30:00+00:00"},
        {"2024-03-05 10:30:00.250000", "2024-03-05T10:30:00.250+00:00"},
        {"2024-03-05T10:30:00+03:00", "2024-03-05T07:30:00+00:00"},
    };
    // The shop goes in first, then case i as client i + 1; the loop after the import reads the
    // notes back by the same rule.
    std::string rows = kShopRow;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        rows += client_row(static_cast<int>(i) + 1, "К", cases[i].note);
    make_legacy(source_, rows);
    ok_job("import_legacy_db", Json{{"path", source_}}.dump());
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(text(fmt::format("SELECT note FROM clients WHERE id = {}", i + 1).c_str()), cases[i].stored)
            << cases[i].note;
}

TEST_F(LegacyImport, ARowOutsideTheCommandsBoundsRefusesTheImportNamingIt) {
    struct Case {
        std::string rows;
        const char* message;
    };
    const std::string shop = kShopRow;
    // Each case breaks one bound: 1001 characters against 1000, 100001 against 100000, 1e13
    // against 1e12, two thousand million against one. The row number in the message is the
    // position in the table and not the id, so client 11, inserted second, is row 2.
    const Case cases[] = {
        {shop + client_row(10, "К", "") + client_row(11, std::string(1001, 'x'), ""),
         "таблица clients_client, строка 2 (id 11): поле full_name слишком длинное: нужно не больше 1000 символов"},
        {shop + client_row(10, "К", std::string(100001, 'x')),
         "таблица clients_client, строка 1 (id 10): поле note слишком длинное: нужно не больше 100000 символов"},
        {shop + product_row("1e13", "NULL"),
         "таблица products_product, строка 1 (id 5): поле base_price вне допустимых пределов: нужно число не больше "
         "1000000000000 по модулю"},
        {shop + product_row("1", "NULL") + "INSERT INTO orders_productstock VALUES (1, 2000000000, 0, '2024-01-01', 5, 1);",
         "таблица orders_productstock, строка 1 (id 1): поле quantity вне допустимых пределов: нужно целое число не "
         "больше 1000000000 по модулю"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The old file has to go first, since make_legacy would otherwise fail on CREATE TABLE for
        // tables that exist. On the first round there is nothing to remove, which is no error.
        std::filesystem::remove(source_);
        make_legacy(source_, c.rows);
        const std::string before = snapshot();
        auto r = run(source_);
        EXPECT_FALSE(r.ok);
        // The whole text is compared, so table, row, id, field and limit must all be right.
        EXPECT_EQ(r.message(), c.message);
        EXPECT_EQ(snapshot(), before);
    }
    // A picture is data, bounded by nothing but the file.
    std::filesystem::remove(source_);
    // 200000 characters are twice what a note may hold, yet the photo passes. That this import
    // succeeds also shows that the four refusals left the installation fit for one.
    make_legacy(source_, shop + product_row("1", "'" + std::string(200000, 'p') + "'"));
    ok_job("import_legacy_db", Json{{"path", source_}}.dump());
    EXPECT_EQ(count("SELECT length(photo) FROM products WHERE id = 5"), 200000);
}

// A job that asks to stop once it has heard `stop_after` reports.
struct LegacyJob : JobControl {
    std::size_t stop_after = SIZE_MAX;
    std::vector<std::uint64_t> steps;
    // The answer changes as soon as progress has stored the report number stop_after, so the
    // importer sees the cancel the next time it asks.
    bool cancelled() const override { return steps.size() >= stop_after; }
    void progress(std::uint64_t done, std::uint64_t total, std::string) override {
        // One step for each mapped table and one more for the accounts.
        EXPECT_EQ(total, exchange::kLegacyTableMap.size() + 1);
        steps.push_back(done);
    }
};

TEST_F(LegacyImport, ItsJobHearsEachTableAndACancelAnywhereLeavesTheLocalDataAsItWas) {
    make_legacy(source_, kRows);
    const std::string before = snapshot();
    // After the first table, in the middle, and after the very last report. The last one requires
    // the importer to ask once more when all rows are copied and still undo them.
    for (std::size_t stop : {std::size_t{1}, std::size_t{5}, exchange::kLegacyTableMap.size() + 1}) {
        LegacyJob job;
        job.stop_after = stop;
        {
            // The braces give the lock back before snapshot() reads the same database.
            auto db = lock_db(state());
            auto r = exchange::import_legacy_db(*db, source_, false, &job);
            ASSERT_FALSE(r) << stop;
            EXPECT_EQ(r.error().message, "задание отменено");
        }
        // Equality means that no further step was reported once the cancel was due.
        EXPECT_EQ(job.steps.size(), stop);
        EXPECT_EQ(snapshot(), before) << stop;
    }
    // The same installation now takes a full import, so the three cancelled ones left nothing that
    // would refuse it. The steps must run 1, 2, 3 and on, without a gap or a repeat.
    LegacyJob whole;
    {
        auto db = lock_db(state());
        ASSERT_TRUE(exchange::import_legacy_db(*db, source_, false, &whole));
    }
    ASSERT_EQ(whole.steps.size(), exchange::kLegacyTableMap.size() + 1);
    for (std::size_t i = 0; i < whole.steps.size(); ++i) EXPECT_EQ(whole.steps[i], i + 1);
    EXPECT_NE(snapshot(), before);
}

TEST_F(LegacyImport, EveryFaultLeavesTheLocalDataAsItWas) {
    // A stage of the user's own does not count as use, as the import gets past that check to the
    // faults below. It is counted in snapshot(), so stages emptied and not brought back would
    // show.
    exec("INSERT INTO deal_stages (record_uid, updated_utc, device_id, name) VALUES ('s', 't', 'd', 'Свой этап')");
    const std::string before = snapshot();
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string message;  // a part of the refusal's text
    } cases[] = {
        {"missing column", [](const std::string& p) { make_legacy(p, kRows, "crm_task", "priority"); }, "priority"},
        {"NULL in an account", [](const std::string& p) {
             // The NULL stands for first_name. The old table has no constraints, so the file
             // accepts it and the refusal has to come from the import.
             make_legacy(p, kRows + "INSERT INTO auth_user VALUES (9, 'x', NULL, '', '', 1, '');");
         }, "auth_user"},
        {"not a database", [](const std::string& p) { test::write_file(p, std::string(4096, 'x')); }, "база данных"},
        {"a local uniqueness", [](const std::string& p) {
             // Both products carry 'A' in the second column. The old file allows that; the local
             // schema does not, so the failure comes from an insert, after the copying has begun.
             make_legacy(p, kRows + "INSERT INTO products_product VALUES (1, 'A', 'x', 1, NULL, 'шт', '', NULL, 1, NULL, "
                                    "'t', 't'), (2, 'A', 'y', 1, NULL, 'шт', '', NULL, 1, NULL, 't', 't');");
         }, "UNIQUE"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh file name for each case, so no case meets the tables of the one before.
        const std::string path = dir_.file(fmt::format("case{}.sqlite3", ++n));
        c.make(path);
        auto r = run(path);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_NE(r.message().find(c.message), std::string::npos) << c.name << ": " << r.message();
        EXPECT_EQ(snapshot(), before) << c.name;
    }
    auto missing = run(dir_.file("nothing.sqlite3"));
    EXPECT_EQ(missing.message(), "не найдено: файл базы не найден: " + dir_.file("nothing.sqlite3"));
    auto relative = run("db.sqlite3");
    EXPECT_FALSE(relative.ok);
    EXPECT_NE(relative.message().find("полный путь"), std::string::npos) << relative.message();

    // A used installation is refused before anything is emptied.
    make_legacy(source_, kRows);
    card("Свой клиент", "1");
    // A new snapshot is needed, because the client just added is itself a change from the first
    // one.
    const std::string used = snapshot();
    auto refused = run(source_);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(snapshot(), used);
    // And only an administrator may run it at all.
    exec("DELETE FROM clients");
    // The clients were deleted first so that the refusal below comes from the missing right and
    // not from the installation being in use.
    user_with("clerk", {"order:view"});
    sign_in("clerk", "pw");
    auto clerk = run(source_);
    EXPECT_FALSE(clerk.ok);
    EXPECT_TRUE(clerk.message().starts_with("доступ запрещён")) << clerk.message();
}

TEST(LegacyStartup, OnceFromTheEnvironmentOnly) {
    test::TempDir dir;
    const std::string source = dir.file("legacy.sqlite3");
    make_legacy(source, kRows);
    auto db = db::open_database(dir.file("tarvik.db"));
    ASSERT_TRUE(db);
    {
        // The block ends the relative setting before the absolute one is made. A relative path
        // must be passed over without an import.
        test::ScopedEnv relative("TARVIK_LEGACY_DB", "legacy.sqlite3");
        exchange::startup_legacy_import(*db, false);
        EXPECT_EQ(*db->scalar_int("SELECT COUNT(*) FROM shops"), 0);
    }
    // Stays set to the end of the test, so the second database at the bottom is offered the same
    // file and only its stored key keeps it empty.
    test::ScopedEnv env("TARVIK_LEGACY_DB", source.c_str());
    exchange::startup_legacy_import(*db, true);  // peers known: not into this installation
    EXPECT_EQ(*db->scalar_int("SELECT COUNT(*) FROM shops"), 0);
    exchange::startup_legacy_import(*db, false);
    EXPECT_EQ(*db->scalar_int("SELECT COUNT(*) FROM shops"), 1);
    EXPECT_EQ(**get_app_meta(*db, meta_keys::kImportDone), "1");

    // With the key set to anything, nothing is looked for.
    auto other = db::open_database(dir.file("other.db"));
    ASSERT_TRUE(other);
    ASSERT_TRUE(set_app_meta(*other, meta_keys::kImportDone, "0"));
    exchange::startup_legacy_import(*other, false);
    EXPECT_EQ(*other->scalar_int("SELECT COUNT(*) FROM shops"), 0);
}
