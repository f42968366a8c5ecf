// The table catalogue against the schema a fresh database really has: every table declared,
// the synchronised ones numbered and carrying their replication columns, every reference a
// real column of a synchronised table, and soft deletion open to exactly the tables so marked.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "db/migrations.h"
#include "db/stamping.h"
#include "db/tables.h"
#include "support/test_support.h"

using namespace tarvik;

namespace {

// The smallest record type the typed soft_delete accepts: it needs nothing but the table name.
struct ClientRow {
    static constexpr std::string_view kTable = "clients";
};

class Catalogue : public ::testing::Test {
protected:
    // The database is opened here rather than in a constructor, because ASSERT can stop a test
    // only from a function returning void.
    void SetUp() override {
        auto opened = db::open_database(dir_.file("fresh.db"));
        ASSERT_TRUE(opened) << opened.error().display();
        db_.emplace(std::move(*opened));
    }

    // Collects the first column of each row. Being a set, it drops duplicates and gives a fixed
    // order whatever the query's own.
    std::set<std::string> names(const std::string& sql, std::string_view arg = {}) {
        std::set<std::string> out;
        auto st = *db_->prepare(sql);
        if (!arg.empty()) st.bind(1, arg);
        while (*st.step()) out.insert(st.col_text(0));
        return out;
    }
    // Column name to declared type.
    std::map<std::string, std::string> columns(std::string_view table) {
        std::map<std::string, std::string> out;
        auto st = *db_->prepare("SELECT name, type FROM pragma_table_info(?1)");
        st.bind(1, table);
        while (*st.step()) out[st.col_text(0)] = st.col_text(1);
        return out;
    }

    test::TempDir dir_;
    // Held in an optional because there is no database to hold until SetUp has opened one.
    std::optional<db::Db> db_;
};

TEST_F(Catalogue, NamesEveryTableOfTheSchemaAndNoOther) {
    // SQLite's own tables, such as sqlite_sequence, are left out, as the catalogue does not
    // declare them.
    std::set<std::string> schema =
        names("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    std::set<std::string> declared;
    // insert() reports false for a name seen before, so a table declared twice fails here. The
    // loops below then compare both ways.
    for (const auto& t : db::kTables) EXPECT_TRUE(declared.insert(std::string(t.name)).second) << t.name;
    for (const auto& name : schema) EXPECT_TRUE(declared.contains(name)) << name << " is not in db/tables.h";
    for (const auto& name : declared) EXPECT_TRUE(schema.contains(name)) << name << " is not in the schema";
}

TEST_F(Catalogue, SynchronisedTablesAreNumberedAndCarryTheReplicationColumns) {
    std::set<std::string> triggers = names("SELECT name FROM sqlite_master WHERE type = 'trigger'");
    std::set<std::string> indexes = names("SELECT name FROM sqlite_master WHERE type = 'index'");
    // Turns true at the first local table. A synchronised table after that point breaks the order.
    bool local_seen = false;
    for (const auto& t : db::kTables) {
        SCOPED_TRACE(std::string(t.name));
        auto cols = columns(t.name);
        std::string name(t.name);
        // Both triggers are needed: with only one of them, either new rows or changed rows would
        // get no number.
        bool numbered = triggers.contains("sync_seq_ins_" + name) && triggers.contains("sync_seq_upd_" + name);
        if (!t.is(db::Synced)) {
            local_seen = true;
            EXPECT_FALSE(cols.contains("sync_seq"));
            EXPECT_FALSE(numbered);
            EXPECT_EQ(t.traits, db::Local) << "a local table has no synchronised traits";
            EXPECT_TRUE(t.references().empty());
            continue;
        }
        EXPECT_FALSE(local_seen) << "the synchronised tables come first, in their walk order";
        // Indexing a map with a missing key gives an empty string, so this one check covers both
        // the column's presence and its type.
        EXPECT_EQ(cols["sync_seq"], "INTEGER");
        EXPECT_TRUE(numbered);
        EXPECT_TRUE(indexes.contains("idx_" + name + "_sync_seq"));
        for (const char* c : {"record_uid", "updated_utc", "revision", "device_id", "deleted"})
            EXPECT_TRUE(cols.contains(c)) << c;
        // Tables marked KeepsId have a text key, the others an integer one.
        EXPECT_EQ(cols["id"], t.is(db::KeepsId) ? "TEXT" : "INTEGER");
    }
    // A fixed number, so adding or dropping a synchronised table has to be confirmed here by hand.
    EXPECT_EQ(db::kSyncTables.size(), 18u);
}

TEST_F(Catalogue, ReferencesNameRealColumnsOfEarlierSynchronisedTables) {
    // The columns that name rows but are no reference that travels: the row's own identity, and
    // the local accounts each table declares.
    const std::set<std::string> not_references = {"id", "device_id"};
    for (std::size_t i = 0; i < std::size(db::kTables); ++i) {
        const auto& t = db::kTables[i];
        if (!t.is(db::Synced)) continue;
        SCOPED_TRACE(std::string(t.name));
        auto cols = columns(t.name);
        std::set<std::string> declared;
        for (const auto& r : t.references()) {
            EXPECT_EQ(cols[std::string(r.column)], "INTEGER") << r.column;
            const db::Table* to = db::find_table(r.table);
            ASSERT_NE(to, nullptr) << r.table;
            EXPECT_TRUE(to->is(db::Synced)) << r.table;
            // The pointer difference is the table's index in kTables. A table at index 3 may refer
            // to indexes 0 to 3, itself included, but not to 4, whose rows would come later in the
            // walk.
            EXPECT_LE(to - db::kTables, static_cast<std::ptrdiff_t>(i)) << r.table << " is walked after " << t.name;
            EXPECT_TRUE(declared.insert(std::string(r.column)).second) << r.column << " twice";
        }
        for (auto u : t.user_refs) {
            // The list of account columns has a fixed size, and unused places are empty.
            if (u.empty()) continue;
            EXPECT_EQ(cols[std::string(u)], "INTEGER") << u;
            // Shares the set with the references above, so one column cannot be declared both as a
            // reference and as an account.
            EXPECT_TRUE(declared.insert(std::string(u)).second) << u << " twice";
        }
        // Every other column that names a row elsewhere must be declared, or it would travel
        // as a local id that means another row on the receiving device.
        for (const auto& [col, type] : cols) {
            // Goes by the name's ending: shop_id is checked, while record_uid is not.
            if (!col.ends_with("_id") || not_references.contains(col)) continue;
            EXPECT_TRUE(declared.contains(col)) << col << " is no declared reference";
            // An account is named by "..._by_id" or "assigned_to_id", and never travels.
            if (col.ends_with("_by_id") || col == "assigned_to_id") {
                EXPECT_TRUE(t.is_user_ref(col)) << col;
            }
        }
    }
}

TEST_F(Catalogue, SoftDeletionIsOpenToTheMarkedTablesAlone) {
    for (const auto& t : db::kTables) {
        SCOPED_TRACE(std::string(t.name));
        // No row of a fresh database has this id, so the error alone tells the cases apart: a
        // marked table reports a missing row, any other refuses outright.
        auto r = db::soft_delete(*db_, t.name, 424242, "dev");
        ASSERT_FALSE(r);
        if (t.is(db::SoftDeleted)) {
            EXPECT_TRUE(t.is(db::Synced)) << "a deletion travels only on a synchronised table";
            EXPECT_EQ(r.error().http_status(), 404) << r.error().display();
        } else {
            EXPECT_EQ(r.error().kind, ErrorKind::Other);
            EXPECT_EQ(r.error().display(), "таблица не поддерживает удаление: " + std::string(t.name));
        }
    }
    // The typed form takes the table from the record's declaration.
    ASSERT_TRUE(db_->execute("INSERT INTO clients (record_uid, updated_utc, revision, device_id, full_name, phone, "
                             "shop_id, created_at, updated_at) VALUES ('u', 'old', 1, 'dev-a', 'n', 'p', 1, 'c', 'c')"));
    std::int64_t id = db_->last_insert_rowid();
    // Both forms must lead to the same row: the insert names the table in SQL, the deletion takes
    // it from ClientRow::kTable.
    ASSERT_TRUE(db::soft_delete<ClientRow>(*db_, id, "dev-b"));
    EXPECT_EQ(*db_->scalar_int("SELECT deleted FROM clients WHERE id = ?1", id), 1);
    // A row already marked deleted counts as missing, even for the device that marked it.
    EXPECT_EQ(db::soft_delete<ClientRow>(*db_, id, "dev-b").error().http_status(), 404);
}

TEST(CatalogueLists, EachTraitNamesItsTables) {
    struct Case {
        unsigned trait;
        std::set<std::string_view> tables;
    };
    const Case cases[] = {
        {db::SoftDeleted,
         {"shops", "warehouses", "categories", "products", "clients", "companies", "contacts", "orders",
          "factory_requests", "leads", "tasks", "interactions", "deal_stages"}},
        {db::KeepsId, {"product_stock", "stock_movements"}},
        {db::HoldsData, {"shops", "clients", "companies", "contacts", "orders", "products", "tasks", "leads"}},
    };
    for (const auto& c : cases) {
        // Compared as sets, so the order of the tables does not matter here, only which ones carry
        // the trait.
        std::set<std::string_view> got;
        for (const auto& t : db::kTables)
            if (t.is(c.trait)) got.insert(t.name);
        EXPECT_EQ(got, c.tables) << c.trait;
    }
    // This comparison does depend on order: both lists must name the same tables in the same
    // sequence, and the next two lines pin its ends.
    EXPECT_TRUE(std::ranges::equal(db::table_names<db::Counted>(), db::kSyncTables));
    EXPECT_EQ(db::kSyncTables.front(), "shops");
    EXPECT_EQ(db::kSyncTables.back(), "factory_requests");
}

}  // namespace
