// The text writer's replacing mode against the tree writer's own replacement, and the
// replication members a synchronised record splices into its declaration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_writer.h"
#include "core/record.h"

namespace tarvik {
namespace {

TEST(JsonWriter, ReplacingWritesBrokenTextAsTheTreeWriterDoes) {
    const std::vector<std::string> texts = {
        "plain",
        "a\xff",
        "\xff\xfe",
        "\xc3",              // a lead byte cut off at the end
        "\xc3(",             // a lead byte and no continuation
        "\xe0\x80\x80",      // overlong: the lead alone is broken, then two stray continuations
        "\xed\xa0\x80x",     // a surrogate
        "\xf0\x9f\x98",      // four-byte sequence cut short
        "\xf0\x9f\x98(\xf4\x90\x80\x80",
        "\xf4\x8f\xbf\xbf ok \xe2\x82",
        "ctl\x01\"\\\n\x7f Д\xd0",
    };
    for (const auto& t : texts) {
        std::string out;
        json::Writer w(out, json::BadText::Replace);
        w.value(t);
        EXPECT_TRUE(w.ok()) << t;
        EXPECT_EQ(out, json::dump_compact(json::Json(t))) << t;

        std::string refused;
        json::Writer strict(refused);
        strict.value(t);
        EXPECT_EQ(strict.ok(), out == refused) << "the default mode fails exactly on broken text: " << t;
    }
}

TEST(JsonWriter, EveryByteThatNeedsALookIsFoundWhereverItStands) {
    // Runs of plain bytes are passed over eight at a time: each special byte at each place of
    // a run, around the word boundaries and at the very end.
    const std::vector<std::string> specials = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", " ",   "~",
                                               "Д",  "€",  "😀",  "\xff", "\xd0", "\xc0\xaf", "\xe2\x82"};
    for (const auto& special : specials)
        for (std::size_t at = 0; at <= 17; ++at) {
            const std::string t = std::string(at, 'a') + special + std::string(17 - at, 'b');
            std::string out;
            json::Writer w(out, json::BadText::Replace);
            w.value(t);
            EXPECT_EQ(out, json::dump_compact(json::Json(t))) << at << ": " << t;
            std::string strict_out;
            json::Writer strict(strict_out);
            strict.value(t);
            EXPECT_EQ(strict.ok(), out == strict_out) << at << ": " << t;
        }
}

struct Row : rec::Replica<> {
    std::string name;
    static constexpr std::string_view kTable = "rows";
    static constexpr auto fields() {
        return rec::fields(rec::replicated<Row>(), rec::field("name", &Row::name));
    }
};
struct Journal : rec::Replica<std::string> {
    static constexpr auto fields() {
        return rec::fields(
            rec::replicated<Journal>({.change = rec::Fixed, .revision = rec::Fixed, .deleted = rec::Fixed | rec::Lenient}));
    }
};

template <class R>
std::vector<std::pair<std::string, unsigned>> declared() {
    std::vector<std::pair<std::string, unsigned>> out;
    rec::for_each_field<R>([&](const auto& f, auto) { out.emplace_back(std::string(f.name), f.flags); });
    return out;
}

TEST(Replicated, SixMembersFirstWithTheirWritingRules) {
    using rec::Counter, rec::Fixed, rec::Key, rec::Lenient, rec::None;
    const std::vector<std::pair<std::string, unsigned>> row = {
        {"id", Key},      {"record_uid", Fixed}, {"updated_utc", None}, {"revision", Counter},
        {"device_id", None}, {"deleted", Fixed},  {"name", None}};
    EXPECT_EQ(declared<Row>(), row);
    const std::vector<std::pair<std::string, unsigned>> journal = {
        {"id", Key},        {"record_uid", Fixed}, {"updated_utc", Fixed},
        {"revision", Fixed}, {"device_id", Fixed},  {"deleted", Fixed | Lenient}};
    EXPECT_EQ(declared<Journal>(), journal);

    Row r;
    r.id = 7;
    r.record_uid = "u";
    r.updated_utc = "t";
    r.revision = 2;
    r.device_id = "d";
    r.name = "x";
    EXPECT_EQ(rec::to_json_text(r),
              R"({"id":7,"record_uid":"u","updated_utc":"t","revision":2,"device_id":"d","deleted":false,"name":"x"})");
    auto back = json::read_record<Row>(json::Json::parse(rec::to_json_text(r)));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->record_uid, "u");
    EXPECT_EQ(back->revision, 2);
}

}  // namespace
}  // namespace tarvik
