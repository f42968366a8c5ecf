// Deal stages on both roads: what a create stores, the name and colour checks, the list's order
// and trade-point filter, updates that replace every field, soft deletion, and access: read by
// anyone signed in, changed with the settings' codename.
#include "pipeline_app.h"

using namespace tarvik;
using json::Json;

namespace {

// Runs the stage commands and their REST routes against one database and checks both the replies
// and the rows left in deal_stages. A test makes its rows through stage(), takes the id from the
// JSON that comes back, and hands it to the update, delete, cell() or exec() calls that follow.
// list() feeds names(), so order and filtering are compared as one joined string. The owner's
// session from the fixture's SetUp carries the desktop calls until the last test, which makes its
// own users, sends tokens, and then switches the session itself.
class Stages : public test::PipelineApp {
protected:
    // gtest's ASSERT_ macros need a void function, so a refused create is recorded here and the
    // test goes on with the error reply as its value.
    Json stage(const Json& input) {
        auto r = create("create_deal_stage", input.dump());
        EXPECT_TRUE(r.ok) << input.dump() << ": " << r.value.dump();
        return r.value;
    }
    Json list(std::string_view args = "{}") { return ok("list_deal_stages", args); }
};

TEST_F(Stages, CreateStoresTheInputAsGivenAndStampsTheRow) {
    // The odd values are deliberate: a name with outer spaces, a probability of 250 and a negative
    // position are stored untouched, and the unknown member "other" is dropped without an error.
    Json s = stage({{"name", " Переговоры "}, {"probability", 250}, {"sort_order", -3}, {"other", 1}});
    // Vectors compare by position, so this pins the order of the members in the reply as well as
    // their names.
    EXPECT_EQ(keys(s), (std::vector<std::string>{"id", "record_uid", "updated_utc", "revision", "device_id", "deleted",
                                                 "name", "sort_order", "probability", "color", "shop_id"}));
    EXPECT_EQ(s["name"], " Переговоры ");
    EXPECT_EQ(s["sort_order"], -3);
    EXPECT_EQ(s["probability"], 250);
    EXPECT_EQ(s["color"], "#000000");
    EXPECT_TRUE(s["shop_id"].is_null());
    EXPECT_EQ(s["revision"], 1);
    EXPECT_EQ(s["deleted"], false);
    // A desktop create is stamped with the configured device id; the REST create in the last test
    // gets the API's id instead.
    EXPECT_EQ(s["device_id"], config_device_id(state()));
    EXPECT_EQ(s["record_uid"].get<std::string>().size(), 36u);
    // The hex digits keep their mixed case, so a change that normalises colours would fail here.
    EXPECT_EQ(stage({{"name", "Б"}, {"probability", -5}, {"color", "#A1b2C3"}, {"shop_id", 77}})["color"], "#A1b2C3");
}

TEST_F(Stages, ANameAndAHexColourAreRequired) {
    // Gives the update cases a real row to aim at. It is also the one row the count at the end
    // expects.
    std::int64_t id = stage({{"name", "Первая"}})["id"].get<std::int64_t>();
    struct Case {
        std::int64_t id;  // 0: a create
        const char* input;
        const char* message;
    };
    const Case cases[] = {
        {0, R"({})", "название стадии обязательно"},
        {0, R"({"name":" \t","color":"red"})", "название стадии обязательно"},
        {0, R"({"name":"\u00a0"})", "название стадии обязательно"},
        {0, R"({"name":"А","color":"red"})", "цвет стадии в виде #rrggbb обязательно"},
        {0, R"({"name":"А","color":""})", "цвет стадии в виде #rrggbb обязательно"},
        {0, R"({"name":"А","color":"#12345"})", "цвет стадии в виде #rrggbb обязательно"},
        {0, R"({"name":"А","color":"#1234567"})", "цвет стадии в виде #rrggbb обязательно"},
        {0, R"({"name":"А","color":"#12g456"})", "цвет стадии в виде #rrggbb обязательно"},
        {0, R"({"name":"А","color":"\"><b>"})", "цвет стадии в виде #rrggbb обязательно"},
        {0, R"({"name":"А","color":"#fff;x"})", "цвет стадии в виде #rrggbb обязательно"},
        {id, R"({"name":""})", "название стадии обязательно"},
        {id, R"({"name":"А","color":"blue"})", "цвет стадии в виде #rrggbb обязательно"},
        {987654, R"({"name":"А"})", "не найдено: стадия воронки не найдена: 987654"},
    };
    for (const auto& c : cases) {
        auto r = c.id ? update("update_deal_stage", c.id, c.input) : create("create_deal_stage", c.input);
        EXPECT_FALSE(r.ok) << c.input;
        EXPECT_EQ(r.message(), c.message) << c.input;
    }
    // Wrong JSON types are refused while the input is read. A null name therefore differs from a
    // missing one, which passes the reading and meets the name check.
    for (const char* bad : {R"({"name":null})", R"({"name":"А","color":null})", R"({"name":"А","sort_order":1.5})",
                            R"({"name":"А","probability":"5"})"}) {
        auto r = create("create_deal_stage", bad);
        EXPECT_FALSE(r.ok) << bad;
        EXPECT_NE(r.message(), "название стадии обязательно") << bad;
    }
    // One row means that none of the refused creates above wrote anything.
    EXPECT_EQ(count("SELECT COUNT(*) FROM deal_stages"), 1);
    // Revision 1 joined to the default colour: the refused updates neither raised the revision nor
    // changed the row.
    EXPECT_EQ(cell("deal_stages", id, "revision || color"), "1#000000");
}

TEST_F(Stages, TheListSortsByPositionThenNameBytesAndFiltersByTradePoint) {
    // With equal positions the name's UTF-8 bytes decide: B is 42, Z is 5A, a is 61 and the
    // Cyrillic А starts with D0, all in hex. Hence Beta, Zeta, alpha, Альфа, which a
    // case-insensitive sort would not give.
    for (const char* name : {"alpha", "Альфа", "Zeta", "Beta"}) stage({{"name", name}, {"sort_order", 1}});
    stage({{"name", "последняя"}, {"sort_order", 9}});
    stage({{"name", "своя"}, {"sort_order", 0}, {"shop_id", 2}});
    // Without a sort_order the position is 0, so this ties with "своя" and follows it by name.
    stage({{"name", "чужая"}, {"shop_id", 3}});
    // Belongs to trade point 2 on purpose, so the filtered list below also shows that deleted
    // stages stay out. In the format string, doubled braces come out as single JSON braces.
    std::int64_t gone = stage({{"name", "удалённая"}, {"shop_id", 2}})["id"].get<std::int64_t>();
    ok("delete_deal_stage", fmt::format(R"({{"id":{}}})", gone));
    EXPECT_EQ(names(list(), "name"), "своя,чужая,Beta,Zeta,alpha,Альфа,последняя");
    EXPECT_EQ(names(list(R"({"shopId":null})"), "name"), "своя,чужая,Beta,Zeta,alpha,Альфа,последняя");
    // The filter is an exact match: stages with no trade point are not added to the list of trade
    // point 2.
    EXPECT_EQ(names(list(R"({"shopId":2})"), "name"), "своя");
}

TEST_F(Stages, AnUpdateReplacesEveryFieldAndReachesDeletedStages) {
    Json s = stage({{"name", "Счёт"}, {"sort_order", 4}, {"probability", 60}, {"color", "#00ff00"}, {"shop_id", 2}});
    std::int64_t id = s["id"].get<std::int64_t>();
    // Only the name is sent, so the other four fields fall back to the defaults of a create
    // instead of keeping 4, 60, #00ff00 and 2.
    auto r = update("update_deal_stage", id, R"({"name":"Счёт выставлен"})");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["sort_order"], 0);
    EXPECT_EQ(r.value["probability"], 0);
    EXPECT_EQ(r.value["color"], "#000000");
    EXPECT_TRUE(r.value["shop_id"].is_null());
    EXPECT_EQ(r.value["revision"], 2);
    EXPECT_EQ(r.value["record_uid"], s["record_uid"]);

    EXPECT_TRUE(ok("delete_deal_stage", fmt::format(R"({{"id":{}}})", id)).is_null());
    // The row stays in the table and deletion counts as a change: create 1, update 2, delete 3.
    EXPECT_EQ(cell("deal_stages", id, "deleted || ' ' || revision"), "1 3");
    // An update finds the row whether or not it is deleted, and leaves the flag set. A second
    // delete looks for a live row and reports none.
    auto edited = update("update_deal_stage", id, R"({"name":"После"})");
    ASSERT_TRUE(edited.ok) << edited.value.dump();
    EXPECT_EQ(edited.value["deleted"], true);
    EXPECT_EQ(remove("delete_deal_stage", id).message(),
              fmt::format("не найдено: запись в deal_stages не найдена: {}", id));
    EXPECT_EQ(list(), Json::array());
}

TEST_F(Stages, OddColumnsListLenientlyButABadStrictColumnFailsTheList) {
    std::int64_t id = stage({{"name", "А"}})["id"].get<std::int64_t>();
    // Written by SQL because the commands would refuse such values. X'41' is a blob, so even a
    // column that should hold text has the wrong type.
    exec(fmt::format("UPDATE deal_stages SET sort_order = 'x', shop_id = 'y', color = X'41' WHERE id = {}", id));
    Json l = list();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0]["sort_order"], 0);
    EXPECT_TRUE(l[0]["shop_id"].is_null());
    EXPECT_EQ(l[0]["color"], "");
    // The revision has no fallback: one unreadable value fails the whole list instead of skipping
    // the row.
    exec(fmt::format("UPDATE deal_stages SET revision = 'x' WHERE id = {}", id));
    EXPECT_TRUE(call("list_deal_stages").message().starts_with("база данных: "));
}

TEST_F(Stages, AnySignedInUserReadsTheDirectoryAndTheSettingsCodenameChangesIt) {
    user_with("plain", {});
    user_with("settler", {"admin:settings"});
    const std::string reader = token_for("plain", "pw");
    const std::string token = token_for("settler", "pw");
    auto made = rest("POST", "/api/deal-stages", token, R"({"name":"Звонок","color":"#123abc"})");
    ASSERT_EQ(made.status, 201) << made.body;
    std::int64_t id = body_of(made)["id"].get<std::int64_t>();
    EXPECT_EQ(body_of(made)["device_id"], api_device_id(state()));
    struct Case {
        const char* method;
        std::string target;
        std::optional<std::string> body;
        std::string token;
        int status;
        std::string error;  // checked when not empty
    };
    // The cases run in order on the stage made above and depend on it: the PUT renames it, the
    // first DELETE removes it, and the second must then find nothing. Input of the wrong type
    // answers 422, while readable input that fails a check answers 400.
    const Case cases[] = {
        {"GET", "/api/deal-stages", {}, "", 401, ""},
        {"POST", "/api/deal-stages", R"({"name":"А"})", "nonsense", 401,
         "требуется авторизация: недействительный или истёкший токен"},
        {"GET", "/api/deal-stages?shop_id=1&company_id=2", {}, reader, 200, ""},
        {"POST", "/api/deal-stages", R"({"name":"А","color":"#123abc"})", reader, 403,
         "доступ запрещён: admin:settings"},
        {"PUT", fmt::format("/api/deal-stages/{}", id), R"({"name":"Б"})", reader, 403,
         "доступ запрещён: admin:settings"},
        {"DELETE", fmt::format("/api/deal-stages/{}", id), {}, reader, 403, "доступ запрещён: admin:settings"},
        {"POST", "/api/deal-stages", R"({"name":" "})", token, 400, "название стадии обязательно"},
        {"POST", "/api/deal-stages", R"({"name":"А","color":"red"})", token, 400,
         "цвет стадии в виде #rrggbb обязательно"},
        {"POST", "/api/deal-stages", R"({"name":null})", token, 422, ""},
        {"PUT", fmt::format("/api/deal-stages/{}", id), R"({"name":"Встреча","sort_order":2})", token, 200, ""},
        {"PUT", "/api/deal-stages/7", R"({"name":"А"})", token, 404, "не найдено: стадия воронки не найдена: 7"},
        {"DELETE", fmt::format("/api/deal-stages/{}", id), {}, token, 204, ""},
        {"DELETE",
         fmt::format("/api/deal-stages/{}", id),
         {},
         token,
         404,
         fmt::format("не найдено: запись в deal_stages не найдена: {}", id)},
    };
    for (const auto& c : cases) {
        // The view points into c.body, which outlives the call. An empty optional sends no body,
        // which is not the same as an empty one.
        auto r = rest(c.method, c.target, c.token, c.body ? std::optional<std::string_view>(*c.body) : std::nullopt);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(r), c.error) << c.method << " " << c.target;
        }
        if (c.status == 204) {
            EXPECT_EQ(r.body, "");
        }
    }
    // Create 1, PUT 2, DELETE 3: the refused requests left no mark on the revision.
    EXPECT_EQ(cell("deal_stages", id, "name || ' ' || sort_order || ' ' || revision"), "Встреча 2 3");

    sign_in("settler", "pw");
    EXPECT_TRUE(create("create_deal_stage", R"({"name":"Своя"})").ok);
    sign_in("plain", "pw");
    // The stage made over REST is already deleted, so the settler's desktop stage is the whole
    // list, and a user without codenames can read it.
    EXPECT_EQ(names(list(), "name"), "Своя");
    EXPECT_EQ(create("create_deal_stage", R"({"name":"Чужая"})").message(), "доступ запрещён: admin:settings");
    ok("logout");
    EXPECT_FALSE(call("list_deal_stages").ok);
    EXPECT_FALSE(create("create_deal_stage", R"({"name":"Чужая"})").ok);
}

}  // namespace
