// The commands of a lead's activity log: what a create stores, its author taken from the
// acting user, the type check, an edit keeping author and moment, the done mark toggled,
// soft deletion, and the list of one lead.
#include "pipeline_app.h"

using namespace tarvik;
using json::Json;

namespace {

// Drives the activity log by command name with JSON arguments, under whichever user is signed in,
// and checks the reply and, where that is not enough, the stored row. The tests begin as the
// owner; a user that is created acts only after signing in. The revision serves as a counter of
// writes: a create gives 1, a successful edit, toggle or deletion adds one, and a refusal leaves
// it alone.
class Interactions : public test::PipelineApp {
protected:
    // A refusal is recorded as a failure together with the input, and its error value is returned
    // in place of an entry.
    Json add(const Json& input) {
        auto r = call("create_interaction", Json{{"input", input}}.dump());
        EXPECT_TRUE(r.ok) << input.dump() << ": " << r.value.dump();
        return r.value;
    }
    // The argument is spelt leadId, while the field of an entry is lead_id.
    Json feed(std::int64_t lead) { return ok("list_lead_interactions", fmt::format(R"({{"leadId":{}}})", lead)); }
    // Gives the whole reply without judging it, since some tests expect the toggle to be refused.
    test::CommandReply toggle(std::int64_t id) { return call("complete_interaction", fmt::format(R"({{"id":{}}})", id)); }
};

TEST_F(Interactions, CreateTrimsTheTypeKeepsTheTextAndNamesTheActingUserAsAuthor) {
    // Blanks around the type and the moment must go, those in the description must stay, and the
    // author 999 is sent in order to be ignored.
    Json i = add({{"interaction_type", "  call \t"}, {"description", "  первая строка\nвторая  "},
                  {"created_at", " 2026-03-01T10:00:00.000Z "}, {"created_by_id", 999}, {"lead_id", 4},
                  {"task_id", 70}, {"duration_minutes", 15}});
    // Compared as a list, so the order of the fields is held as well as their names; adding or
    // moving one field breaks this.
    EXPECT_EQ(keys(i), (std::vector<std::string>{"id", "record_uid", "updated_utc", "revision", "device_id", "deleted",
                                                 "interaction_type", "description", "created_at", "created_by_id",
                                                 "task_id", "order_id", "client_id", "company_id",
                                                 "duration_minutes", "is_completed", "lead_id"}));
    EXPECT_EQ(i["interaction_type"], "call");
    EXPECT_EQ(i["description"], "  первая строка\nвторая  ");
    EXPECT_EQ(i["created_at"], "2026-03-01T10:00:00.000Z");
    EXPECT_EQ(i["created_by_id"], owner());
    EXPECT_EQ(i["task_id"], 70);
    // A link that was not given is null, not 0.
    EXPECT_TRUE(i["order_id"].is_null());
    EXPECT_EQ(i["duration_minutes"], 15);
    EXPECT_EQ(i["is_completed"], false);
    EXPECT_EQ(i["lead_id"], 4);
    EXPECT_EQ(i["revision"], 1);
    EXPECT_EQ(i["deleted"], false);
    EXPECT_EQ(i["device_id"], config_device_id(state()));
    EXPECT_EQ(i["record_uid"].get<std::string>().size(), 36u);

    // Another user signed in is the author of what they add.
    std::int64_t clerk = user_with("clerk", {"lead:view", "lead:edit"});
    sign_in("clerk", "pw");
    // The clerk names an existing user as author and is still stored as the author, so a sent id
    // is not used even when it is a real one.
    Json theirs = add({{"interaction_type", "meeting"}, {"created_by_id", owner()}, {"lead_id", 4}});
    EXPECT_EQ(theirs["created_by_id"], clerk);
}

TEST_F(Interactions, ABlankMomentTakesTheCurrentTime) {
    // Null, empty and blanks alone are the same for the moment, although null is refused for the
    // type and the description.
    for (const Json& moment : {Json(nullptr), Json(""), Json("   ")}) {
        Json input = {{"interaction_type", "comment"}, {"lead_id", 1}};
        input["created_at"] = moment;
        Json i = add(input);
        // Equality with the row's own stamp shows that one reading of the clock serves both
        // fields.
        EXPECT_EQ(i["created_at"], i["updated_utc"]) << moment.dump();
        EXPECT_TRUE(i["created_at"].get<std::string>().ends_with("+00:00")) << i["created_at"];
    }
    // A field left out acts like a blank one. This entry also has no lead, which a create accepts.
    Json absent = add({{"interaction_type", "comment"}});
    EXPECT_EQ(absent["created_at"], absent["updated_utc"]);
}

TEST_F(Interactions, ABlankTypeOrAWrongKindWritesNothing) {
    struct Case {
        const char* input;
        const char* message;  // empty: only refused
    };
    // A type left out counts as blank and gets the check's own text, while a null is refused as a
    // wrong kind, with its text left open here. The escapes are decoded by the JSON reader, so the
    // third case holds a real tab and a no-break space, and both count as blank.
    const Case cases[] = {
        {"{}", "тип взаимодействия обязательно"},
        {R"({"interaction_type":""})", "тип взаимодействия обязательно"},
        {R"({"interaction_type":" \t\u00a0"})", "тип взаимодействия обязательно"},
        {R"({"interaction_type":null})", ""},
        {R"({"interaction_type":"call","description":null})", ""},
        {R"({"interaction_type":"call","is_completed":"yes"})", ""},
        {R"({"interaction_type":"call","lead_id":1.5})", ""},
    };
    // The one valid entry is the target of the updates and the whole expected content of the
    // table.
    std::int64_t id = add({{"interaction_type", "call"}})["id"].get<std::int64_t>();
    for (const auto& c : cases) {
        // Each input goes through create and update, so the two cannot drift apart in what they
        // refuse.
        for (bool updating : {false, true}) {
            auto r = updating ? update("update_interaction", id, c.input) : create("create_interaction", c.input);
            EXPECT_FALSE(r.ok) << c.input;
            if (*c.message) {
                EXPECT_EQ(r.message(), c.message) << c.input;
            }
        }
    }
    // Rows and revisions in one number: one entry at revision 1 gives 1001. A stray update would
    // give 1002, a stray create 2002.
    EXPECT_EQ(count("SELECT COUNT(*) * 1000 + SUM(revision) FROM interactions"), 1001);
}

TEST_F(Interactions, AnEditKeepsTheAuthorAndTheMomentUnlessGivenOne) {
    Json i = add({{"interaction_type", "call"}, {"created_at", "2026-03-01T10:00:00.000Z"}, {"lead_id", 4},
                  {"order_id", 3}});
    std::int64_t id = i["id"].get<std::int64_t>();
    user_with("clerk", {"lead:view", "lead:edit"});
    // The edit is made by someone other than the author; otherwise keeping the author could not be
    // told from taking the acting user.
    sign_in("clerk", "pw");

    // The moment and the order are both left out, with opposite results: the moment is kept, the
    // order link is cleared. The author 555 is ignored, as on a create.
    Json u = ok("update_interaction",
                Json{{"id", id}, {"input", {{"interaction_type", " email "}, {"description", "d"}, {"is_completed", true},
                                            {"created_by_id", 555}, {"lead_id", 4}}}}
                    .dump());
    EXPECT_EQ(u["interaction_type"], "email");
    EXPECT_EQ(u["description"], "d");
    EXPECT_EQ(u["is_completed"], true);
    EXPECT_EQ(u["created_by_id"], owner());
    EXPECT_EQ(u["created_at"], "2026-03-01T10:00:00.000Z");
    EXPECT_TRUE(u["order_id"].is_null());  // the input replaces every field it carries
    EXPECT_EQ(u["revision"], 2);
    EXPECT_EQ(u["record_uid"], i["record_uid"]);

    // A moment that is given replaces the stored one after trimming, and the author still stays.
    Json moved = ok("update_interaction",
                    Json{{"id", id}, {"input", {{"interaction_type", "email"}, {"created_at", " 2026-03-02T08:00:00Z "}}}}
                        .dump());
    EXPECT_EQ(moved["created_at"], "2026-03-02T08:00:00Z");
    EXPECT_EQ(moved["created_by_id"], owner());

    auto missing = update("update_interaction", 999, R"({"interaction_type":"call"})");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.message(), "не найдено: взаимодействие не найдено: 999");
}

TEST_F(Interactions, TheDoneMarkTogglesOnLiveEntriesOnly) {
    std::int64_t id = add({{"interaction_type", "call"}, {"lead_id", 1}})["id"].get<std::int64_t>();
    auto done = toggle(id);
    ASSERT_TRUE(done.ok) << done.value.dump();
    EXPECT_EQ(done.value["is_completed"], true);
    EXPECT_EQ(done.value["revision"], 2);
    auto reopened = toggle(id);
    EXPECT_EQ(reopened.value["is_completed"], false);
    EXPECT_EQ(reopened.value["revision"], 3);

    // A mark of another device that is neither 0 nor 1 still reads as done and turns open.
    exec(fmt::format("UPDATE interactions SET is_completed = 5 WHERE id = {}", id));
    // Anything but 0 counts as done and the toggle stores the opposite, so 5 becomes 0 and not
    // some sum made from 5.
    EXPECT_EQ(toggle(id).value["is_completed"], false);
    EXPECT_EQ(cell("interactions", id, "is_completed"), "0");

    EXPECT_TRUE(remove("delete_interaction", id).ok);
    auto on_deleted = toggle(id);
    EXPECT_FALSE(on_deleted.ok);
    // The toggle and the deletion each look for a live entry but word the refusal differently:
    // this one names the entry, the deletion names the table.
    EXPECT_EQ(on_deleted.message(), fmt::format("не найдено: взаимодействие не найдено: {}", id));
    auto again = remove("delete_interaction", id);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.message(), fmt::format("не найдено: запись в interactions не найдена: {}", id));
    // Created at 1, three toggles to 4, deletion to 5. The raw update and the two refusals added
    // nothing.
    EXPECT_EQ(cell("interactions", id, "deleted || ' ' || revision"), "1 5");

    // A deleted entry is still edited by id, and stays deleted.
    Json u = ok("update_interaction", Json{{"id", id}, {"input", {{"interaction_type", "call"}}}}.dump());
    // Unlike the toggle, the edit finds its entry by id whether deleted or not, and does not bring
    // it back.
    EXPECT_EQ(u["deleted"], true);
    EXPECT_EQ(u["revision"], 6);
}

TEST_F(Interactions, TheFeedOfOneLeadNewestFirst) {
    // A lead without entries gives an empty list, not an error.
    EXPECT_EQ(feed(1), Json::array());
    std::int64_t a = add({{"interaction_type", "a"}, {"lead_id", 1}, {"created_at", "2026-01-01"}})["id"].get<std::int64_t>();
    std::int64_t b = add({{"interaction_type", "b"}, {"lead_id", 1}, {"created_at", "2026-01-02"}})["id"].get<std::int64_t>();
    // Same moment as the first entry, so the order of the two rests on the id, the later one
    // first: b, c, a.
    std::int64_t c = add({{"interaction_type", "c"}, {"lead_id", 1}, {"created_at", "2026-01-01"}})["id"].get<std::int64_t>();
    // One entry of another lead and one of no lead; neither may turn up in the feed of lead 1.
    add({{"interaction_type", "other"}, {"lead_id", 2}});
    add({{"interaction_type", "none"}});
    // Belongs to lead 1, so its deletion alone keeps it out.
    std::int64_t d = add({{"interaction_type", "d"}, {"lead_id", 1}})["id"].get<std::int64_t>();
    EXPECT_TRUE(remove("delete_interaction", d).ok);
    Json list = feed(1);
    EXPECT_EQ(names(list, "interaction_type"), "b,c,a");
    EXPECT_EQ(list[0]["id"], b);
    EXPECT_EQ(list[1]["id"], c);
    EXPECT_EQ(list[2]["id"], a);
    EXPECT_EQ(feed(3), Json::array());
}

TEST_F(Interactions, NobodySignedInIsRefused) {
    std::int64_t id = add({{"interaction_type", "call"}, {"lead_id", 1}})["id"].get<std::int64_t>();
    ok("logout");
    // The first element spells out the pair type and the others take it over. The arguments are
    // strings that own their text, because several are built by fmt::format on the spot.
    for (auto [command, args] : {std::pair<const char*, std::string>{"list_lead_interactions", R"({"leadId":1})"},
                                 {"create_interaction", R"({"input":{"interaction_type":"call"}})"},
                                 {"update_interaction", fmt::format(R"({{"id":{},"input":{{"interaction_type":"x"}}}})", id)},
                                 {"complete_interaction", fmt::format(R"({{"id":{}}})", id)},
                                 {"delete_interaction", fmt::format(R"({{"id":{}}})", id)}}) {
        auto r = call(command, args);
        EXPECT_FALSE(r.ok) << command;
        EXPECT_EQ(r.message(), "требуется авторизация: требуется вход в систему") << command;
    }
    // Still at its first revision, so none of the refused writes reached the entry.
    EXPECT_EQ(cell("interactions", id, "revision"), "1");
    // The log is the lead's: read with its view codename, kept with its edit codename.
    user_with("plain", {});
    user_with("viewer", {"lead:view"});
    user_with("editor", {"lead:view", "lead:edit"});
    sign_in("plain", "pw");
    // The same user is refused twice under different codenames, because reading and writing each
    // ask for their own.
    EXPECT_EQ(call("list_lead_interactions", R"({"leadId":1})").message(), "доступ запрещён: lead:view");
    EXPECT_EQ(toggle(id).message(), "доступ запрещён: lead:edit");
    sign_in("viewer", "pw");
    // One entry: the create tried without a session added nothing.
    EXPECT_EQ(ok("list_lead_interactions", R"({"leadId":1})").size(), 1u);
    EXPECT_EQ(call("delete_interaction", fmt::format(R"({{"id":{}}})", id)).message(), "доступ запрещён: lead:edit");
    sign_in("editor", "pw");
    EXPECT_TRUE(toggle(id).ok);
}

}  // namespace
