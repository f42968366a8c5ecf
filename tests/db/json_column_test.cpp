// A record member whose column holds JSON text: written with the record, read back as the
// value, a stored text of another kind read as empty when the field is lenient and refused
// when it is strict, and a text that is not UTF-8 refused before the row is written.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/json_column.h"
#include "db/record.h"
#include "support/test_support.h"

using namespace tarvik;

namespace {

struct Doc {
    std::int64_t id = 0;
    std::vector<std::string> tags;
    std::map<std::string, std::int64_t> counts;
    static constexpr std::string_view kTable = "docs";
    static constexpr auto fields() {
        return rec::fields(rec::field("id", &Doc::id, rec::Key), rec::field("tags", &Doc::tags, rec::Lenient),
                           rec::field("counts", &Doc::counts));
    }
};

class JsonColumns : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::Db::open_raw(dir_.file("j.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(opened);
        db_.emplace(std::move(*opened));
        ASSERT_TRUE(db_->exec_batch("CREATE TABLE docs (id INTEGER PRIMARY KEY, tags TEXT, counts TEXT)"));
    }
    std::string stored(std::int64_t id, const char* column) {
        auto st = *db_->query(fmt::format("SELECT {} FROM docs WHERE id = ?1", column), id);
        EXPECT_TRUE(*st.step());
        return st.col_text(0);
    }
    test::TempDir dir_;
    std::optional<db::Db> db_;
};

TEST_F(JsonColumns, WrittenWithTheRecordAndReadBack) {
    Doc d;
    d.tags = {"a", "b\"c", "Д"};
    d.counts = {{"x", 1}, {"y", -2}};
    auto id = db::insert_row(*db_, d);
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(stored(*id, "tags"), R"(["a","b\"c","Д"])");
    EXPECT_EQ(stored(*id, "counts"), R"({"x":1,"y":-2})");
    auto back = db::row_by_id<Doc>(*db_, *id);
    ASSERT_TRUE(back && *back) << (back ? "" : back.error().display());
    EXPECT_EQ((*back)->tags, d.tags);
    EXPECT_EQ((*back)->counts, d.counts);

    d.id = *id;
    d.tags = {};
    ASSERT_TRUE(db::update_row(*db_, d));
    EXPECT_EQ(stored(*id, "tags"), "[]");
}

TEST_F(JsonColumns, StoredTextOfAnotherKind) {
    struct Case {
        const char* tags;
        const char* counts;
        bool reads;
    };
    const Case cases[] = {
        {R"(["ok"])", R"({"n":1})", true},
        {R"({"x":1})", R"({})", true},    // a lenient list: empty
        {"not json", R"({})", true},      // the same
        {R"([1])", R"({})", true},        // an item of another kind: the same
        {nullptr, R"({})", true},         // NULL: the same
        {R"([])", R"({"n":"one"})", false},  // a strict map refuses
        {R"([])", "[", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(db_->execute("DELETE FROM docs"));
        ASSERT_TRUE(db_->execute("INSERT INTO docs (id, tags, counts) VALUES (1, ?1, ?2)",
                                 c.tags ? std::optional<std::string>(c.tags) : std::nullopt, std::string(c.counts)));
        auto back = db::row_by_id<Doc>(*db_, std::int64_t{1});
        SCOPED_TRACE(c.tags ? c.tags : "NULL");
        ASSERT_EQ(bool(back), c.reads) << (back ? "" : back.error().display());
        if (!c.reads) {
            EXPECT_EQ(back.error().display().find("столбец counts не JSON") != std::string::npos, true)
                << back.error().display();
            continue;
        }
        const bool ok_tags = std::string_view(c.tags ? c.tags : "") == R"(["ok"])";
        EXPECT_EQ((*back)->tags, ok_tags ? std::vector<std::string>{"ok"} : std::vector<std::string>{});
    }
}

TEST_F(JsonColumns, TextThatIsNotUtf8IsRefusedBeforeTheWrite) {
    Doc d;
    d.tags = {"a\xff"};
    auto id = db::insert_row(*db_, d);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind, ErrorKind::Serialization);
    EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM docs"), 0);
    // The statement is left ready: the next write of the same record goes through.
    d.tags = {"a"};
    ASSERT_TRUE(db::insert_row(*db_, d));
    EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM docs"), 1);
}

}  // namespace
