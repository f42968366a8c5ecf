// The lead commands: what a create stores and stamps, the checks and their texts, an update
// replacing the whole lead, soft deletion, the lists, lenient and strict row reading, and the
// lead codenames of the desktop session.
#include "pipeline_app.h"

using namespace tarvik;
using json::Json;

namespace {

// Calls the lead commands with JSON arguments and compares the replies with the stored rows. The
// tests work as the owner until one signs somebody else in. Creating, editing and deleting each
// move a lead's revision, so revisions and row counts taken together show whether a refused
// command wrote anything. Where the commands cannot produce a state, such as a chosen creation
// time or a column of the wrong type, raw SQL puts it there.
class Leads : public test::PipelineApp {
protected:
    // For inputs expected to pass; a refusal is recorded with the input, and its error value is
    // returned.
    Json lead(std::string_view input) {
        auto r = create("create_lead", input);
        EXPECT_TRUE(r.ok) << input << ": " << r.value.dump();
        return r.value;
    }
    // Without arguments the list covers all shops.
    Json list(std::string_view args = "{}") { return ok("list_leads", args); }
};

TEST_F(Leads, CreateStoresTheInputAsGivenAndStampsTheRow) {
    Json l = lead(R"({"full_name":" Анна ","phone":"+7 900 000-00-01","shop_id":3,"budget":1500})");
    // Held in this order too, so a field that is added, renamed or moved has to be entered here.
    EXPECT_EQ(keys(l), (std::vector<std::string>{"id", "record_uid", "updated_utc", "revision", "device_id",
                                                 "deleted", "full_name", "phone", "email", "source", "status",
                                                 "comment", "budget", "assigned_to_id", "converted_to_order_id",
                                                 "shop_id", "created_at", "updated_at"}));
    // The blanks stay: the name is trimmed only to judge whether it is blank, not when it is
    // stored.
    EXPECT_EQ(l["full_name"], " Анна ");
    EXPECT_EQ(l["phone"], "+7 900 000-00-01");
    // "direct" and "new" stand in for fields left out. An empty text that was sent is kept as it
    // is, as the second lead below shows.
    EXPECT_EQ(l["source"], "direct");
    EXPECT_EQ(l["status"], "new");
    EXPECT_EQ(l["comment"], "");
    EXPECT_TRUE(l["email"].is_null());
    EXPECT_TRUE(l["assigned_to_id"].is_null());
    EXPECT_EQ(l["budget"], 1500.0);
    EXPECT_EQ(l["shop_id"], 3);
    EXPECT_EQ(l["revision"], 1);
    EXPECT_EQ(l["deleted"], false);
    EXPECT_EQ(l["device_id"], config_device_id(state()));
    EXPECT_EQ(l["record_uid"].get<std::string>().size(), 36u);
    // The three stamps come out equal on a create, which the update test later relies on to tell
    // them apart.
    EXPECT_EQ(l["created_at"], l["updated_utc"]);
    EXPECT_EQ(l["updated_at"], l["updated_utc"]);
    EXPECT_TRUE(l["created_at"].get<std::string>().ends_with("+00:00")) << l["created_at"];
    // Checks the column itself: a missing email is NULL there, not an empty text.
    EXPECT_EQ(cell("leads", l["id"].get<std::int64_t>(), "email"), "<null>");

    Json other = lead(R"({"full_name":"Б","phone":"2","shop_id":3,"source":"","status":"", "email":null})");
    EXPECT_EQ(other["source"], "");
    EXPECT_EQ(other["status"], "");
    EXPECT_NE(other["record_uid"], l["record_uid"]);
}

TEST_F(Leads, ChecksRefuseInOrderAndWriteNothing) {
    std::int64_t id = lead(R"({"full_name":"Анна","phone":"1","shop_id":1})")["id"].get<std::int64_t>();
    struct Case {
        const char* input;
        const char* message;  // empty: passes
    };
    // The empty input lacks name, phone and shop and hears of the name alone, so the first check
    // that fails answers. The escapes stand for a tab, a no-break space and an ideographic space,
    // all blank. A null shop counts as missing, but 0 and -4 pass: only its presence is checked.
    const Case cases[] = {
        {"{}", "имя лида обязательно"},
        {R"({"full_name":" \t\u00a0\u3000","phone":"1","shop_id":1})", "имя лида обязательно"},
        {R"({"full_name":"А","phone":"  ","shop_id":1})", "телефон лида обязательно"},
        {R"({"full_name":"А","phone":"1"})", "shop_id обязателен"},
        {R"({"full_name":"А","phone":"1","shop_id":null})", "shop_id обязателен"},
        {R"({"full_name":"А","phone":"1","shop_id":0})", ""},
        {R"({"full_name":"А","phone":"1","shop_id":-4})", ""},
    };
    for (const auto& c : cases) {
        for (bool updating : {false, true}) {
            // Taken anew each round, because the last two inputs do write. From one lead at
            // revision 1 (1001), the create with shop 0 gives 2002 and the update after it 2003.
            auto before = count("SELECT COUNT(*) * 1000 + SUM(revision) FROM leads");
            auto r = updating ? update("update_lead", id, c.input) : create("create_lead", c.input);
            // An empty message means the command has to succeed, so one comparison covers both
            // outcomes.
            EXPECT_EQ(r.ok, !*c.message) << c.input << ": " << r.value.dump();
            if (*c.message) {
                EXPECT_EQ(r.message(), c.message) << c.input;
                EXPECT_EQ(count("SELECT COUNT(*) * 1000 + SUM(revision) FROM leads"), before) << c.input;
            }
        }
    }
}

TEST_F(Leads, TheReaderRefusesWrongKinds) {
    // A source left out gets its default, but an explicit null is refused. The phone is not
    // converted from a number, nor the shop rounded from a fraction. The wording of these refusals
    // is left open.
    for (const char* input : {R"({"full_name":"А","phone":"1","shop_id":1,"source":null})",
                              R"({"full_name":"А","phone":1,"shop_id":1})",
                              R"({"full_name":"А","phone":"1","shop_id":1.5})"}) {
        auto r = create("create_lead", input);
        EXPECT_FALSE(r.ok) << input;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 0);
}

TEST_F(Leads, UpdateReplacesTheWholeLeadAndKeepsItsIdentity) {
    // Fills the optional fields with values other than the defaults, so that each reset by the
    // next update can be seen.
    Json l = lead(R"({"full_name":"Анна","phone":"1","shop_id":1,"email":"a@b","comment":"c","budget":5,
                      "status":"qualified","source":"web","assigned_to_id":7})");
    std::int64_t id = l["id"].get<std::int64_t>();
    // Sends the three required fields alone. The rest fall back to what a create would give them,
    // so a caller who wants to keep a comment or a status must send it again.
    Json u = ok("update_lead", Json{{"id", id}, {"input", {{"full_name", "Анна К"}, {"phone", "2"}, {"shop_id", 2}}}}.dump());
    EXPECT_EQ(u["full_name"], "Анна К");
    EXPECT_EQ(u["comment"], "");
    EXPECT_TRUE(u["email"].is_null());
    EXPECT_TRUE(u["budget"].is_null());
    EXPECT_TRUE(u["assigned_to_id"].is_null());
    EXPECT_EQ(u["status"], "new");
    EXPECT_EQ(u["source"], "direct");
    EXPECT_EQ(u["shop_id"], 2);
    EXPECT_EQ(u["revision"], 2);
    // Identity and creation time survive the replacement; the edit stamp moves along with the
    // row's own.
    EXPECT_EQ(u["record_uid"], l["record_uid"]);
    EXPECT_EQ(u["created_at"], l["created_at"]);
    EXPECT_EQ(u["updated_at"], u["updated_utc"]);

    // A status the interface does not know is stored as it is; so is the conversion.
    Json won = ok("update_lead", Json{{"id", id},
                                      {"input",
                                       {{"full_name", "Анна К"}, {"phone", "2"}, {"shop_id", 2},
                                        {"status", "стадия-из-другой-версии"}, {"converted_to_order_id", 41}}}}
                                     .dump());
    EXPECT_EQ(won["status"], "стадия-из-другой-версии");
    EXPECT_EQ(won["converted_to_order_id"], 41);
    EXPECT_EQ(won["revision"], 3);

    auto missing = update("update_lead", 999, R"({"full_name":"А","phone":"1","shop_id":1})");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.message(), "не найдено: лид не найден: 999");
}

TEST_F(Leads, DeletionIsSoftAndOnce) {
    Json l = lead(R"({"full_name":"Анна","phone":"1","shop_id":1})");
    std::int64_t id = l["id"].get<std::int64_t>();
    lead(R"({"full_name":"Борис","phone":"2","shop_id":1})");
    EXPECT_TRUE(remove("delete_lead", id).ok);
    EXPECT_EQ(names(list()), "Борис");
    EXPECT_EQ(cell("leads", id, "deleted || ' ' || revision"), "1 2");
    // Deletion raises the revision but leaves the edit time alone, so updated_at tells of edits
    // and not of deletions.
    EXPECT_EQ(cell("leads", id, "updated_at"), l["updated_at"]);
    EXPECT_EQ(cell("leads", id, "device_id"), config_device_id(state()));

    // The row is still there, but deletion looks for live leads, so a second one is refused.
    auto again = remove("delete_lead", id);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.message(), fmt::format("не найдено: запись в leads не найдена: {}", id));

    // A deleted lead is still edited by id, and stays deleted.
    Json u = ok("update_lead", Json{{"id", id}, {"input", {{"full_name", "А"}, {"phone", "1"}, {"shop_id", 1}}}}.dump());
    // The update looks the lead up by id without regard to the mark, writes a third revision and
    // leaves it out of the list.
    EXPECT_EQ(u["deleted"], true);
    EXPECT_EQ(u["revision"], 3);
    EXPECT_EQ(names(list()), "Борис");
}

TEST_F(Leads, ListsLiveLeadsNewestFirstOfOneShopOrAll) {
    EXPECT_EQ(list(), Json::array());
    std::int64_t a = lead(R"({"full_name":"А","phone":"1","shop_id":1})")["id"].get<std::int64_t>();
    std::int64_t b = lead(R"({"full_name":"Б","phone":"1","shop_id":2})")["id"].get<std::int64_t>();
    std::int64_t c = lead(R"({"full_name":"В","phone":"1","shop_id":1})")["id"].get<std::int64_t>();
    // Glues the id to the date, which gives a proper day only while the ids are single digits, as
    // they are in a fresh database.
    exec(fmt::format("UPDATE leads SET created_at = '2026-01-0' || id WHERE id IN ({}, {}, {})", a, b, c));
    // Makes the first lead the newest, so the expected А,В,Б matches neither rising nor falling
    // ids; only sorting by creation time gives it.
    exec(fmt::format("UPDATE leads SET created_at = '2026-01-09' WHERE id = {}", a));
    EXPECT_EQ(names(list()), "А,В,Б");
    // A null shop is the same as none, and lists all shops.
    EXPECT_EQ(names(list(R"({"shopId":null})")), "А,В,Б");
    EXPECT_EQ(names(list(R"({"shopId":1})")), "А,В");
    EXPECT_EQ(list(R"({"shopId":5})"), Json::array());
}

TEST_F(Leads, OddColumnsReadLenientlyButReplicationColumnsStrictly) {
    // SQLite keeps a value that does not suit the column's type. X'41' is a blob, not text, so the
    // name reads as empty; the words in budget and assigned_to_id read as null, and the one in
    // shop_id as 0, since that field is not given as null.
    exec("INSERT INTO leads (record_uid, updated_utc, device_id, full_name, phone, email, budget, shop_id, "
         "assigned_to_id, deleted, created_at, updated_at) "
         "VALUES ('u1', 't', 'd', X'41', 'p', NULL, 'много', 'x', 'y', 0, 't', 't')");
    Json l = list();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0]["full_name"], "");
    EXPECT_TRUE(l[0]["email"].is_null());
    EXPECT_TRUE(l[0]["budget"].is_null());
    EXPECT_TRUE(l[0]["assigned_to_id"].is_null());
    EXPECT_EQ(l[0]["shop_id"], 0);

    // The revision is a word here. One such row fails the whole list, the readable lead included,
    // and no number is made up for it.
    exec("INSERT INTO leads (record_uid, updated_utc, revision, device_id, full_name, phone, shop_id, created_at, "
         "updated_at) VALUES ('u2', 't', 'второй', 'd', 'n', 'p', 1, 't', 't')");
    auto broken = call("list_leads");
    EXPECT_FALSE(broken.ok);
    // Only the prefix is held; what follows it is left open.
    EXPECT_TRUE(broken.message().starts_with("база данных: ")) << broken.message();
}

TEST_F(Leads, EachCommandNeedsItsCodename) {
    std::int64_t id = lead(R"({"full_name":"А","phone":"1","shop_id":1})")["id"].get<std::int64_t>();
    user_with("plain", {});
    user_with("viewer", {"lead:view"});
    user_with("clerk", {"lead:view", "lead:create", "lead:edit", "lead:delete"});
    const std::string input = R"({"full_name":"Б","phone":"1","shop_id":1})";
    struct Case {
        const char* who;  // "": nobody signed in
        const char* command;
        std::string args;
        const char* error;  // empty: allowed
    };
    // Each right is tried from both sides: the viewer is refused the three writes by the codename
    // each lacks, then the clerk makes the same calls and they pass.
    const Case cases[] = {
        {"", "list_leads", "{}", "требуется авторизация: требуется вход в систему"},
        {"", "create_lead", fmt::format(R"({{"input":{}}})", input), "требуется авторизация: требуется вход в систему"},
        {"plain", "list_leads", "{}", "доступ запрещён: lead:view"},
        {"viewer", "list_leads", "{}", ""},
        {"viewer", "create_lead", fmt::format(R"({{"input":{}}})", input), "доступ запрещён: lead:create"},
        {"viewer", "update_lead", fmt::format(R"({{"id":{},"input":{}}})", id, input), "доступ запрещён: lead:edit"},
        {"viewer", "delete_lead", fmt::format(R"({{"id":{}}})", id), "доступ запрещён: lead:delete"},
        {"clerk", "create_lead", fmt::format(R"({{"input":{}}})", input), ""},
        {"clerk", "update_lead", fmt::format(R"({{"id":{},"input":{}}})", id, input), ""},
        {"clerk", "delete_lead", fmt::format(R"({{"id":{}}})", id), ""},
    };
    for (const auto& c : cases) {
        // Each case sets its own session, so none depends on who was signed in for the one before.
        if (*c.who)
            sign_in(c.who, "pw");
        else
            ok("logout");
        auto r = call(c.command, c.args);
        EXPECT_EQ(r.ok, !*c.error) << c.command << " as " << c.who << ": " << r.value.dump();
        if (*c.error) {
            EXPECT_EQ(r.message(), c.error) << c.command << " as " << c.who;
        }
    }
    // The lead made at the start and the clerk's one. The clerk's deletion only marks its row, so
    // it is still counted, and the refused creates added nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 2);
}

}  // namespace
