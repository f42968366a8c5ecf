// The audit writer and the audit query: filters, dates as UTC days, paging and the count.
#include "users_app.h"

#include <fmt/format.h>

#include "db/audit.h"

using namespace tarvik;
using tarvik::test::kOwnerPassword;
using json::Json;

namespace {

// Fixture with seven entries whose ids run from 1 to 7 in the order of the rows, and the tests
// name them by those numbers. A row added in the middle shifts the expected ids throughout.
class Audit : public test::UsersApp {
protected:
    void SetUp() override {
        UsersApp::SetUp();
        boss = owner();
        anna = make_user("anna", "anna-pw");
        struct Row {
            const char* type;
            const char* id;
            const char* action;
            const char* stamp;
            std::optional<std::int64_t> user;
        };
        // The stamps stand close to the day borders: entry 5 falls in the last millisecond of 31
        // January, entry 6 on the first instant of 1 February, and entry 4 half a second after
        // entry 3. Entry 2 has no user.
        const Row rows[] = {
            {"backup", "a.zip", "create", "2024-02-29T10:00:00+00:00", boss},
            {"backup", "a.zip", "restore", "2024-03-01T00:00:00+00:00", std::nullopt},
            {"contact_access", "5", "scope_grant", "2025-01-31T10:00:00+00:00", anna},
            {"contact_access", "6", "scope_grant", "2025-01-31T10:00:00.5+00:00", boss},
            {"order", "9", "custom_preorder", "2025-01-31T23:59:59.999+00:00", boss},
            {"order", "9", "custom_preorder", "2025-02-01T00:00:00+00:00", boss},
            {"backup", "a.zip", "delete", "2025-02-01T12:00:00+00:00", boss},
        };
        auto db = lock_db(state());
        for (const auto& r : rows) {
            // The keys are given out of order at both levels, so the stored text can show that the
            // writer sorts them.
            auto id = write_audit_entry(*db, AuditActor{r.user, std::nullopt, "127.0.0.1"}, r.type, r.id, r.action,
                                        Json{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}});
            ASSERT_TRUE(id) << id.error().display();
            // The entry is written first and re-dated afterwards, since the writer is given no
            // time by its caller and the date filters need fixed ones.
            ASSERT_TRUE(db->execute("UPDATE audit_log SET timestamp = ?1 WHERE id = ?2", r.stamp, *id));
        }
    }
    // Joins the ids in the order received, so one comparison covers both the selection and the
    // sorting; an empty list gives an empty string.
    std::string ids(const Json& entries) {
        std::string out;
        for (const auto& e : entries) out += std::to_string(e["id"].get<std::int64_t>()) + " ";
        return out;
    }

    std::int64_t boss = 0, anna = 0;
};

TEST_F(Audit, TheWriterStoresCompactSortedJsonAndRefusesWhatIsNotJson) {
    auto db = lock_db(state());
    auto st = db->query("SELECT changes, user_ip, length(timestamp) > 19 FROM audit_log WHERE id = 1");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->col_text(0), R"({"a":{"b":null,"y":true},"z":1})");
    EXPECT_EQ(st->col_text(1), "127.0.0.1");
    // The byte 0xFF occurs nowhere in valid UTF-8, so this value cannot become JSON text; the
    // writer has to return an error for it and not throw.
    auto bad = write_audit_entry(*db, {}, "backup", "x", "create", Json{{"name", std::string("\xff")}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::Serialization);
    EXPECT_EQ(*db->scalar_int("SELECT COUNT(*) FROM audit_log"), 7);
}

TEST_F(Audit, FiltersPagesAndCounts) {
    std::string token = token_for("owner", kOwnerPassword);
    struct Case {
        std::string filter;  // the command's filter; the same keys make the REST query
        std::string query;
        const char* ids;
        // The number of matches before paging: with limit=2 two ids come back, but the count stays
        // 7.
        int count;
    };
    // A bare date in date_to takes in the whole UTC day: 2025-01-31 keeps entry 5 at 23:59:59.999
    // and drops entry 6 at midnight. With a time the value is not widened, so T10:00 leaves out
    // entries 3 and 4. A user_id of 0 matches nobody, while an empty entity_type lifts the filter.
    // Limits of 0 and -3 act as 1, and an offset of -5 as 0.
    const Case cases[] = {
        {"{}", "", "7 6 5 4 3 2 1 ", 7},
        {R"({"entity_type":""})", "entity_type=", "7 6 5 4 3 2 1 ", 7},
        {R"({"entity_type":"backup"})", "entity_type=backup", "7 2 1 ", 3},
        {R"({"entity_type":"contact_access","entity_id":"5"})", "entity_type=contact_access&entity_id=5", "3 ", 1},
        {R"({"action":"custom_preorder"})", "action=custom_preorder", "6 5 ", 2},
        {fmt::format(R"({{"user_id":{}}})", anna), fmt::format("user_id={}", anna), "3 ", 1},
        {R"({"user_id":0})", "user_id=0", "", 0},
        {R"({"date_from":"2025-01-31"})", "date_from=2025-01-31", "7 6 5 4 3 ", 5},
        {R"({"date_to":"2025-01-31"})", "date_to=2025-01-31", "5 4 3 2 1 ", 5},
        {R"({"date_from":"2025-01-31","date_to":"2025-01-31"})", "date_from=2025-01-31&date_to=2025-01-31", "5 4 3 ",
         3},
        {R"({"date_to":"2024-02-29"})", "date_to=2024-02-29", "1 ", 1},
        {R"({"date_to":"2025-01-31T10:00"})", "date_to=2025-01-31T10%3A00", "2 1 ", 2},
        {R"({"date_to":"31.01.2025"})", "date_to=31.01.2025", "7 6 5 4 3 2 1 ", 7},
        {R"({"limit":2})", "limit=2", "7 6 ", 7},
        {R"({"limit":0})", "limit=0", "7 ", 7},
        {R"({"limit":-3,"offset":-5})", "limit=-3&offset=-5", "7 ", 7},
        {R"({"offset":5})", "offset=5", "2 1 ", 7},
        {R"({"offset":50,"limit":null})", "offset=50", "", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(ids(ok("list_audit", R"({"filter":)" + c.filter + "}")), c.ids);
        auto r = rest("GET", "/api/audit?" + c.query, token);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(ids(body_of(r)["results"]), c.ids);
        EXPECT_EQ(body_of(r)["count"], c.count);
    }
}

TEST_F(Audit, EntriesInCommandAndRestForm) {
    {
        auto db = lock_db(state());
        ASSERT_TRUE(db->execute("UPDATE audit_log SET changes = 'not json' WHERE id = 2"));
        // The entry outlives its user: entry 3 is expected below with both user_id and username
        // null.
        ASSERT_TRUE(db->execute("DELETE FROM users WHERE id = ?1", anna));
    }
    auto three = ok("list_audit", R"({"filter":{"entity_id":"5"}})");
    // Comparing the dumped text pins the key order too: the command puts id first, while the REST
    // body below is in alphabetical order.
    EXPECT_EQ(three[0].dump(),
              R"({"id":3,"entity_type":"contact_access","entity_id":"5","action":"scope_grant",)"
              R"("changes":{"a":{"b":null,"y":true},"z":1},"user_id":null,"username":null,"user_ip":"127.0.0.1",)"
              R"("timestamp":"2025-01-31T10:00:00+00:00","shop_id":null})");
    EXPECT_EQ(ok("list_audit", R"({"filter":{"action":"restore"}})")[0]["changes"].dump(), "{}");

    auto r = rest("GET", "/api/audit?entity_type=backup&action=create", token_for("owner", kOwnerPassword));
    EXPECT_EQ(r.body, fmt::format(R"({{"count":1,"results":[{{"action":"create","changes":{{"a":{{"b":null,"y":true}},)"
                                  R"("z":1}},"entity_id":"a.zip","entity_type":"backup","id":1,"shop_id":null,)"
                                  R"("timestamp":"2024-02-29T10:00:00+00:00","user_id":{},"user_ip":"127.0.0.1",)"
                                  R"("username":"owner"}}]}})",
                                  boss));
}

TEST_F(Audit, PagesAreCappedAndNeedThePermission) {
    {
        auto db = lock_db(state());
        // The recursion starts at 1 and goes on while i is below 2100, giving 2100 rows, more than
        // the largest page holds.
        ASSERT_TRUE(db->exec_batch(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2100) "
            "INSERT INTO audit_log (entity_type, entity_id, action, timestamp) SELECT 'bulk', i, 'create', "
            "'2026-01-01T00:00:00+00:00' FROM n"));
    }
    // With no limit given, a page holds 200 of the 2107 entries; a request for 5000 is cut to
    // 2000.
    EXPECT_EQ(ok("list_audit", R"({"filter":{}})").size(), 200u);
    EXPECT_EQ(ok("list_audit", R"({"filter":{"limit":5000}})").size(), 2000u);
    auto r = rest("GET", "/api/audit?limit=5000&entity_type=bulk", token_for("owner", kOwnerPassword));
    EXPECT_EQ(body_of(r)["results"].size(), 2000u);
    EXPECT_EQ(body_of(r)["count"], 2100);

    sign_in("anna", "anna-pw");
    EXPECT_EQ(call("list_audit", R"({"filter":{}})").message(), "доступ запрещён: admin:audit");
    EXPECT_FALSE(call("list_audit", "{}").ok) << "the filter is required";
    // Anna lacks the permission, yet the complaint is about the arguments: they are parsed before
    // the right is checked. A position of 0 means the message begins with those words.
    EXPECT_EQ(call("list_audit", R"({"filter":{"limit":"5"}})").message().find("invalid arguments"), 0u);
}

}  // namespace
