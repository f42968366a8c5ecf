// A row written to JSON straight from its columns is, byte for byte, the record read from the
// row and written: every kind of member, strict and lenient, values of another type, NULLs,
// texts to escape, both orders of members; a strict column of another type is refused on both
// roads, and a text that is not UTF-8 fails the writer on both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/record.h"
#include "support/test_support.h"

using namespace tarvik;

namespace {

struct Mixed : rec::Replica<> {
    std::string name;
    std::string loose_name;
    std::optional<std::string> email;
    std::optional<std::string> loose_email;
    std::int64_t count = 0;
    int small = 0;
    std::optional<std::int64_t> owner;
    std::optional<std::int64_t> loose_owner;
    double amount = 0;
    double loose_amount = 0;
    std::optional<double> discount;
    bool flag = false;
    rec::RawJson doc;
    std::string secret;
    std::optional<std::string> shown_as;   // filled per viewer
    std::string note_for_page = "always";  // not a column
    static constexpr std::string_view kTable = "mixed";
    static constexpr auto fields() {
        using R = Mixed;
        using namespace rec;
        return rec::fields(replicated<R>(), field("name", &R::name), field("loose_name", &R::loose_name, Lenient),
                           field("email", &R::email), field("loose_email", &R::loose_email, Lenient),
                           field("count", &R::count), field("small", &R::small, Lenient), field("owner", &R::owner),
                           field("loose_owner", &R::loose_owner, Lenient), field("amount", &R::amount),
                           field("loose_amount", &R::loose_amount, Lenient), field("discount", &R::discount, Lenient),
                           field("flag", &R::flag), field("doc", &R::doc), field("secret", &R::secret, Hidden),
                           field("shown_as", &R::shown_as, Viewer), field("note_for_page", &R::note_for_page, NoColumn));
    }
};

class RowWriting : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::Db::open_raw(dir_.file("w.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(opened);
        db_.emplace(std::move(*opened));
        // No declared types, so each row keeps the type of what was put in it.
        ASSERT_TRUE(db_->exec_batch(
            "CREATE TABLE mixed (id, record_uid, updated_utc, revision, device_id, deleted, name, loose_name, email, "
            "loose_email, count, small, owner, loose_owner, amount, loose_amount, discount, flag, doc, secret)"));
    }
    // Both roads over the one row of `values`: the record's JSON and the columns', each
    // with whether it was refused.
    struct Both {
        std::string from_record, from_columns;
        bool record_ok = true, columns_ok = true;
    };
    Both write_both(const std::string& values, rec::Order order) {
        EXPECT_TRUE(db_->exec_batch("DELETE FROM mixed; INSERT INTO mixed VALUES (" + values + ")"));
        const std::string sql = fmt::format("SELECT {} FROM mixed", db::columns<Mixed>());
        Both out;
        {
            auto st = *db_->prepare(sql);
            EXPECT_TRUE(*st.step());
            Mixed r;
            out.record_ok = db::read_row_into(st, r).has_value();
            json::Writer w(out.from_record);
            rec::write_record(w, r, order);
            out.record_ok = out.record_ok && w.ok();
        }
        {
            auto rows = db::stream_rows<Mixed>(*db_->prepare(sql));
            json::Writer w(out.from_columns);
            auto wrote = rows.write_next(w, order);
            out.columns_ok = wrote.has_value() && *wrote && w.ok();
        }
        return out;
    }
    test::TempDir dir_;
    std::optional<db::Db> db_;
};

// The columns in order: id, record_uid, updated_utc, revision, device_id, deleted, name,
// loose_name, email, loose_email, count, small, owner, loose_owner, amount, loose_amount,
// discount, flag, doc, secret.
TEST_F(RowWriting, FromTheColumnsAsFromTheRecord) {
    const std::vector<std::string> rows = {
        "7, 'u', '2024-01-01T00:00:00Z', 3, 'd', 0, 'Иван \"Ваня\" \\ \n\t', 'x', 'a@b', 'c@d', 42, 5, 9, 10, 1.5, "
        "2, 0.25, 1, '{\"k\":[1,2]}', 's'",
        "-1, '', '', 0, '', 1, '', NULL, NULL, NULL, -9223372036854775807, NULL, NULL, NULL, 0.0, NULL, NULL, 0, "
        "NULL, ''",
        // Another type where a lenient member is read: empty, zero or absent.
        "1, 'u', 't', 1, 'd', 7, 'n', 12, 'e', 3, 1, 'five', 2, 'three', 1e300, 'many', 'some', 2, 5, 's'",
        // A whole number in a floating-point column, a float in a flag, control characters.
        "2, 'u', 't', 1, 'd', 0.5, char(1, 31, 127), 'ok', '', '', 3, 4.9, 5, 6.5, 7, 8.25, 3, 0.5, 'not json', 's'",
    };
    for (const auto& values : rows)
        for (auto order : {rec::Order::Declared, rec::Order::Sorted}) {
            auto both = write_both(values, order);
            EXPECT_TRUE(both.record_ok && both.columns_ok) << values;
            EXPECT_EQ(both.from_columns, both.from_record) << values;
        }
}

TEST_F(RowWriting, RefusedOnBothRoadsAlike) {
    const std::vector<std::string> rows = {
        "1, 'u', 't', 1, 'd', 0, 5, '', NULL, NULL, 1, 1, NULL, NULL, 1, 1, NULL, 0, '{}', ''",    // a number for a text
        "1, 'u', 't', 1, 'd', 0, 'n', '', 4, NULL, 1, 1, NULL, NULL, 1, 1, NULL, 0, '{}', ''",     // optional text
        "1, 'u', 't', 1, 'd', 0, 'n', '', NULL, NULL, 'x', 1, NULL, NULL, 1, 1, NULL, 0, '{}', ''",  // a text for a number
        "1, 'u', 't', 1, 'd', 0, 'n', '', NULL, NULL, 1, 1, 2.5, NULL, 1, 1, NULL, 0, '{}', ''",   // optional number
        "1, 'u', 't', 1, 'd', 0, 'n', '', NULL, NULL, 1, 1, NULL, NULL, 'x', 1, NULL, 0, '{}', ''",  // an amount
        "1, 'u', 't', 1, 'd', 0, 'n', '', NULL, NULL, 1, 1, NULL, NULL, 1, 1, NULL, 0, '{}', 3",     // a hidden text
        "1, 'u', 't', 1, 'd', 0, CAST(x'41ff' AS TEXT), '', NULL, NULL, 1, 1, NULL, NULL, 1, 1, NULL, 0, '{}', ''",
    };
    for (const auto& values : rows) {
        auto both = write_both(values, rec::Order::Declared);
        EXPECT_FALSE(both.record_ok) << values;
        EXPECT_FALSE(both.columns_ok) << values;
    }
}

TEST_F(RowWriting, ARowStreamGivesEachRowOnceOnEitherRoad) {
    ASSERT_TRUE(db_->exec_batch(
        "INSERT INTO mixed VALUES (1, 'a', 't', 1, 'd', 0, 'один', '', NULL, NULL, 1, 1, NULL, NULL, 1, 1, NULL, 0, "
        "'{}', ''), (2, 'b', 't', 1, 'd', 0, 'два', '', NULL, NULL, 2, 2, NULL, NULL, 2, 2, NULL, 1, '{}', '')"));
    const std::string sql = fmt::format("SELECT {} FROM mixed ORDER BY id", db::columns<Mixed>());
    std::string by_record, by_columns;
    {
        auto rows = db::stream_rows<Mixed>(*db_->prepare(sql));
        json::Writer w(by_record);
        Mixed r;
        w.begin_array();
        while (*rows.next(r)) rec::write_record(w, r, rec::Order::Declared);
        w.end_array();
    }
    {
        auto rows = db::stream_rows<Mixed>(*db_->prepare(sql));
        json::Writer w(by_columns);
        w.begin_array();
        while (*rows.write_next(w, rec::Order::Declared)) {
        }
        w.end_array();
    }
    EXPECT_EQ(by_columns, by_record);
    EXPECT_EQ(json::Json::parse(by_columns).size(), 2u);
}

}  // namespace
