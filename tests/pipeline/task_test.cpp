// The task commands: what a create stores and stamps, the checks and their texts, an update
// that keeps the creator and the time of day, completion, soft deletion, the list's order and
// filter, lenient and strict row reading, and the task codenames of the desktop session.
#include "pipeline_app.h"

using namespace tarvik;
using json::Json;

namespace {

// Calls the task commands in the desktop session and compares the replies with the tasks table.
// input() builds a valid body with chosen members changed, task() creates from it, and the id in
// the reply leads to the later edit, completion or deletion. Where a command can't produce a
// state, such as a chosen creation time or a value of the wrong type, exec() writes it by SQL
// before list() reads it back. The last test leaves the owner's session for other users and
// finally for none.
class Tasks : public test::PipelineApp {
protected:
    // Reports a refused create and returns the error reply, since ASSERT_ can't be used in a
    // function that returns a value.
    Json task(const Json& input) {
        auto r = create("create_task", input.dump());
        EXPECT_TRUE(r.ok) << input.dump() << ": " << r.value.dump();
        return r.value;
    }
    // A valid input with these members changed.
    static Json input(const Json& changes = Json::object()) {
        Json in = {{"title", "Позвонить"}, {"due_date", "2026-01-15"}, {"shop_id", 1}};
        // Overwrites a member or adds a new one. A nullptr sends the member as JSON null; it does
        // not remove it.
        for (const auto& [k, v] : changes.items()) in[k] = v;
        return in;
    }
    Json list(std::string_view args = "{}") { return ok("list_tasks", args); }
};

TEST_F(Tasks, CreateStoresTheInputAsGivenWithTheActingUserAsCreator) {
    // Members the client has no say in are sent as well: the creator 999 gives way to the
    // signed-in owner, and "extra" is dropped.
    Json t = task(input({{"title", " Позвонить "},
                         {"created_by_id", 999},
                         {"priority", "urgent"},
                         {"assigned_to_id", 7},
                         {"extra", "ignored"}}));
    EXPECT_EQ(keys(t),
              (std::vector<std::string>{"id",       "record_uid", "updated_utc",    "revision",      "device_id",
                                        "deleted",  "title",      "description",    "due_date",      "completed_at",
                                        "priority", "status",     "client_id",      "created_by_id", "lead_id",
                                        "order_id", "shop_id",    "assigned_to_id", "created_at",    "updated_at"}));
    // The outer spaces stay, although a title made of nothing but spaces is refused.
    EXPECT_EQ(t["title"], " Позвонить ");
    EXPECT_EQ(t["description"], "");
    EXPECT_EQ(t["due_date"], "2026-01-15");
    EXPECT_TRUE(t["completed_at"].is_null());
    EXPECT_EQ(t["priority"], "urgent");  // a word the interface does not know is kept
    EXPECT_EQ(t["status"], "open");
    EXPECT_TRUE(t["client_id"].is_null());
    EXPECT_EQ(t["created_by_id"], owner());
    EXPECT_EQ(t["assigned_to_id"], 7);
    EXPECT_EQ(t["shop_id"], 1);
    EXPECT_EQ(t["revision"], 1);
    EXPECT_EQ(t["deleted"], false);
    EXPECT_EQ(t["device_id"], config_device_id(state()));
    EXPECT_EQ(t["record_uid"].get<std::string>().size(), 36u);
    // One moment is taken for the whole create, so the three stamps are equal as text and end in
    // the UTC offset.
    EXPECT_EQ(t["created_at"], t["updated_utc"]);
    EXPECT_EQ(t["updated_at"], t["updated_utc"]);
    EXPECT_TRUE(t["updated_utc"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(task(input())["priority"], "medium");
}

TEST_F(Tasks, ChecksComeOneAtATimeAndWriteNothing) {
    std::int64_t id = task(input())["id"].get<std::int64_t>();
    struct Case {
        std::int64_t id;  // 0: a create
        Json changes;
        const char* message;
    };
    const Case cases[] = {
        {0, {{"title", " \t"}, {"due_date", " "}}, "заголовок задачи обязательно"},
        {0, {{"title", "\u3000"}}, "заголовок задачи обязательно"},
        {0, {{"due_date", "\n"}}, "дата выполнения обязательно"},
        {0, {{"shop_id", nullptr}}, "shop_id обязателен"},
        {id, {{"title", ""}}, "заголовок задачи обязательно"},
        {id, {{"due_date", ""}}, "дата выполнения обязательно"},
        {id, {{"shop_id", nullptr}}, "shop_id обязателен"},
        {987654, {{"title", " "}}, "заголовок задачи обязательно"},  // checked before the row is sought
        {987654, {}, "не найдено: задача не найдена: 987654"},
    };
    for (const auto& c : cases) {
        // With no changes the input stays valid, which is what lets the last case reach the search
        // for the row.
        Json in = input(c.changes);
        auto r = c.id ? update("update_task", c.id, in.dump()) : create("create_task", in.dump());
        EXPECT_FALSE(r.ok) << in.dump();
        EXPECT_EQ(r.message(), c.message) << in.dump();
    }
    // Reads the text straight from the reply's "message" member, and shows that an empty object
    // fails at the title first.
    Json no_keys = create("create_task", "{}").value;
    EXPECT_EQ(no_keys["message"], "заголовок задачи обязательно");
    // What the reader refuses never reaches the checks.
    for (const char* bad : {R"({"title":null})", R"({"title":5})", R"({"shop_id":"1"})", R"({"lead_id":1.5})"}) {
        // Two of these inputs have no title, so reaching the checks would give the title's
        // message. Not seeing it shows that the wrong type stopped them earlier.
        auto r = create("create_task", bad);
        EXPECT_FALSE(r.ok) << bad;
        EXPECT_NE(r.message(), "заголовок задачи обязательно") << bad;
    }
    // The one row is the task made at the start, still at revision 1: refused creates and updates
    // wrote nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
    EXPECT_EQ(cell("tasks", id, "revision"), "1");
}

TEST_F(Tasks, AnEditReplacesTheInputButKeepsCreatorAndCreationTime) {
    Json t = task(input({{"client_id", 4}, {"lead_id", 5}, {"status", "waiting"}}));
    std::int64_t id = t["id"].get<std::int64_t>();
    // Sends a foreign creator, which must be ignored, and a priority and status that are stored
    // just as they come.
    Json in = input({{"title", "Перезвонить"}, {"created_by_id", 999}, {"priority", "someday"}, {"status", "blocked"}});
    auto r = update("update_task", id, in.dump());
    ASSERT_TRUE(r.ok) << r.value.dump();
    const Json& u = r.value;
    EXPECT_EQ(u["title"], "Перезвонить");
    EXPECT_EQ(u["created_by_id"], owner());
    EXPECT_EQ(u["created_at"], t["created_at"]);
    EXPECT_EQ(u["record_uid"], t["record_uid"]);
    EXPECT_EQ(u["priority"], "someday");
    EXPECT_EQ(u["status"], "blocked");
    EXPECT_TRUE(u["client_id"].is_null());  // left out, so cleared
    EXPECT_TRUE(u["lead_id"].is_null());
    EXPECT_EQ(u["revision"], 2);
    // An edit moves both stamps together; completion, tested below, moves only updated_utc.
    EXPECT_EQ(u["updated_at"], u["updated_utc"]);
    // Reads the table too, so a creator that was right in the reply but wrong in the row would be
    // caught.
    EXPECT_EQ(cell("tasks", id, "created_by_id"), std::to_string(owner()));
}

TEST_F(Tasks, AnEditOfTheDateAloneKeepsTheStoredTimeOfDay) {
    struct Case {
        const char* stored;
        const char* sent;
        const char* kept;
    };
    // A bare date takes over what follows the date in the stored text, separator and seconds
    // included: "2026-01-15 09:00" with 2026-02-01 gives "2026-02-01 09:00". A time that is sent
    // wins over the stored one. When either side doesn't begin with a date, or the stored text has
    // no time, the sent text is kept as it is.
    const Case cases[] = {
        {"2026-01-15T14:30", "2026-01-20", "2026-01-20T14:30"},
        {"2026-01-15T14:30:05", "2026-01-15", "2026-01-15T14:30:05"},
        {"2026-01-15 09:00", "2026-02-01", "2026-02-01 09:00"},
        {"2026-01-15T14:30", "2026-01-20T08:00", "2026-01-20T08:00"},
        {"2026-01-15", "2026-01-20", "2026-01-20"},
        {"2026-01-15T14:30", "завтра", "завтра"},
        {"после обеда", "2026-01-20", "2026-01-20"},
    };
    for (const auto& c : cases) {
        // A fresh task per case, so no case inherits the time that an earlier one left behind.
        std::int64_t id = task(input({{"due_date", c.stored}}))["id"].get<std::int64_t>();
        auto r = update("update_task", id, input({{"due_date", c.sent}}).dump());
        ASSERT_TRUE(r.ok) << r.value.dump();
        EXPECT_EQ(r.value["due_date"], c.kept) << c.stored << " <- " << c.sent;
    }
}

TEST_F(Tasks, CompletionStampsTheRowButNotItsEditTime) {
    Json t = task(input());
    std::int64_t id = t["id"].get<std::int64_t>();
    const std::string args = fmt::format(R"({{"id":{}}})", id);
    Json first = ok("complete_task", args);
    EXPECT_EQ(first["status"], "done");
    ASSERT_TRUE(first["completed_at"].is_string());
    EXPECT_EQ(first["completed_at"], first["updated_utc"]);
    // Completing a finished task is allowed and is a new change: completed_at again equals the
    // row's latest stamp, and the revision goes from 2 to 3.
    Json second = ok("complete_task", args);
    EXPECT_EQ(second["completed_at"], second["updated_utc"]);
    EXPECT_EQ(second["revision"], 3);
    // updated_at still holds the time of the create, so it tells when the content was last edited,
    // not when the row last changed.
    EXPECT_EQ(second["updated_at"], t["updated_at"]);

    // An edit writes what it carries: open again with no completion time.
    Json reopened = ok("update_task", fmt::format(R"({{"id":{},"input":{}}})", id, input().dump()));
    EXPECT_TRUE(reopened["completed_at"].is_null());
    EXPECT_EQ(reopened["status"], "open");

    auto unknown = call("complete_task", R"({"id":987654})");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.message(), "не найдено: задача не найдена: 987654");
}

TEST_F(Tasks, ADeletedTaskLeavesTheListsButCanStillBeEdited) {
    std::int64_t id = task(input())["id"].get<std::int64_t>();
    EXPECT_TRUE(ok("delete_task", fmt::format(R"({{"id":{}}})", id)).is_null());
    // Deleted flag 1 and revision 2: the row is kept and marked, and the deletion counts as a
    // change.
    EXPECT_EQ(cell("tasks", id, "deleted || ' ' || revision"), "1 2");
    EXPECT_EQ(list(), Json::array());

    auto again = remove("delete_task", id);
    EXPECT_EQ(again.message(), fmt::format("не найдено: запись в tasks не найдена: {}", id));
    // Delete and completion both need a live row but word the refusal differently, so the two
    // texts must not be merged.
    auto complete = call("complete_task", fmt::format(R"({{"id":{}}})", id));
    EXPECT_EQ(complete.message(), fmt::format("не найдено: задача не найдена: {}", id));
    // The update does not look at the deleted flag. It raises the revision to 3 and does not bring
    // the task back.
    auto edited = update("update_task", id, input({{"title", "После удаления"}}).dump());
    ASSERT_TRUE(edited.ok) << edited.value.dump();
    EXPECT_EQ(edited.value["deleted"], true);
    EXPECT_EQ(edited.value["revision"], 3);
    EXPECT_EQ(list(), Json::array());
}

TEST_F(Tasks, TheListSortsByDueTextThenNewestAndFiltersByTradePoint) {
    struct Row {
        const char* title;
        const char* due;
        const char* created;
        int shop;
    };
    // Due dates compare as text, and "2026-01-15" is a prefix of "2026-01-15T09:00", so a task
    // without a time comes before the timed ones of that day. "новая" and "старая" share a due
    // text, so the later created_at goes first. The deleted task has the earliest date and would
    // lead the list if it were not left out.
    const Row rows[] = {
        {"время", "2026-01-15T09:00", "2026-01-01T00:00:00+00:00", 1},
        {"старая", "2026-01-15", "2026-01-01T00:00:00+00:00", 1},
        {"новая", "2026-01-15", "2026-01-02T00:00:00+00:00", 2},
        {"раньше", "2026-01-14", "2026-01-01T00:00:00+00:00", 2},
        {"удалённая", "2026-01-01", "2026-01-01T00:00:00+00:00", 1},
    };
    for (const auto& r : rows) {
        std::int64_t id =
            task(input({{"title", r.title}, {"due_date", r.due}, {"shop_id", r.shop}}))["id"].get<std::int64_t>();
        // A create stamps its own time, so the creation times that decide the tie are set by SQL
        // afterwards.
        exec(fmt::format("UPDATE tasks SET created_at = '{}' WHERE id = {}", r.created, id));
    }
    exec("UPDATE tasks SET deleted = 1 WHERE title = 'удалённая'");
    EXPECT_EQ(names(list(), "title"), "раньше,новая,старая,время");
    EXPECT_EQ(names(list(R"({"shopId":null})"), "title"), "раньше,новая,старая,время");
    EXPECT_EQ(names(list(R"({"shopId":2})"), "title"), "раньше,новая");
    // A trade point without tasks gives an empty list, not an error.
    EXPECT_EQ(list(R"({"shopId":99})"), Json::array());
}

TEST_F(Tasks, OddColumnsListLenientlyButABadStrictColumnFailsTheList) {
    std::int64_t id = task(input())["id"].get<std::int64_t>();
    // Each wrong value reads as its column's fallback: the required shop_id becomes 0, the
    // optional lead_id null, and the blob in title an empty text.
    exec(fmt::format("UPDATE tasks SET shop_id = 'x', lead_id = 'y', title = X'41' WHERE id = {}", id));
    Json l = list();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0]["shop_id"], 0);
    EXPECT_TRUE(l[0]["lead_id"].is_null());
    EXPECT_EQ(l[0]["title"], "");
    // The revision is read strictly, so this single row makes the whole command fail.
    exec(fmt::format("UPDATE tasks SET revision = 'много' WHERE id = {}", id));
    auto r = call("list_tasks");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message().starts_with("база данных: ")) << r.message();
}

TEST_F(Tasks, EachCommandNeedsItsCodenameInTheSession) {
    user_with("plain", {});
    user_with("lister", {"task:list"});
    user_with("clerk", {"task:list", "task:create", "task:update", "task:delete"});
    // The entry with "!" grants nothing: this user can create, yet is refused both edits and
    // completion, which share task:update.
    user_with("denied", {"task:list", "task:create", "!task:update"});
    // Must be made before the first sign_in below, while the owner's session is still there to
    // create it.
    std::int64_t id = task(input())["id"].get<std::int64_t>();
    const std::string in = input().dump();
    struct Case {
        const char* who;
        const char* command;
        std::string args;
        const char* refusal;  // "" when allowed
    };
    // The clerk's cases come last and in this order because they change the shared task: once it
    // is deleted, completion would no longer find it.
    const Case cases[] = {
        {"plain", "list_tasks", "{}", "доступ запрещён: task:list"},
        {"plain", "create_task", fmt::format(R"({{"input":{}}})", in), "доступ запрещён: task:create"},
        {"lister", "list_tasks", "{}", ""},
        {"lister", "update_task", fmt::format(R"({{"id":{},"input":{}}})", id, in), "доступ запрещён: task:update"},
        {"lister", "complete_task", fmt::format(R"({{"id":{}}})", id), "доступ запрещён: task:update"},
        {"lister", "delete_task", fmt::format(R"({{"id":{}}})", id), "доступ запрещён: task:delete"},
        {"denied", "create_task", fmt::format(R"({{"input":{}}})", in), ""},
        {"denied", "complete_task", fmt::format(R"({{"id":{}}})", id), "доступ запрещён: task:update"},
        {"clerk", "update_task", fmt::format(R"({{"id":{},"input":{}}})", id, in), ""},
        {"clerk", "complete_task", fmt::format(R"({{"id":{}}})", id), ""},
        {"clerk", "delete_task", fmt::format(R"({{"id":{}}})", id), ""},
    };
    for (const auto& c : cases) {
        sign_in(c.who, "pw");
        auto r = call(c.command, c.args);
        // An empty refusal text marks an allowed call, so success is expected exactly when the
        // string is empty.
        EXPECT_EQ(r.ok, !*c.refusal) << c.who << " " << c.command << ": " << r.value.dump();
        if (*c.refusal) {
            EXPECT_EQ(r.message(), c.refusal) << c.who << " " << c.command;
        }
    }
    // The creator is whoever created, under their own session.
    sign_in("denied", "pw");
    Json theirs = task(input());
    EXPECT_EQ(cell("tasks", theirs["id"].get<std::int64_t>(), "created_by_id"),
              text("SELECT id FROM users WHERE username = 'denied'"));

    ok("logout");
    // Without a session the refusal asks for a sign-in and names no codename, so the session is
    // checked first.
    EXPECT_EQ(call("list_tasks").message(), "требуется авторизация: требуется вход в систему");
    EXPECT_EQ(create("create_task", in).message(), "требуется авторизация: требуется вход в систему");
}

}  // namespace
