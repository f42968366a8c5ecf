// The REST routes of tasks over loopback: the token and the task codenames, the status of each
// write, the creator taken from the token, the trade-point filter, and the frame's refusals.
#include "pipeline_app.h"

using namespace tarvik;
using json::Json;

namespace {

// Sends task requests as named users and checks the status, the error text and the task that comes
// back. SetUp makes the users first and then collects their tokens, and send() turns a user's name
// into the matching token for rest(). One test goes through access refusals on an empty table; the
// other follows a single task from creation through edit, completion and deletion, so its steps
// must stay in order.
class TasksRest : public test::PipelineApp {
protected:
    // The base SetUp has to come first, since it opens the application and signs in the owner. A
    // user must exist before token_for can log in as them.
    void SetUp() override {
        PipelineApp::SetUp();
        user_with("plain", {});
        user_with("lister", {"task:list"});
        clerk_ = user_with("clerk", {"task:list", "task:create", "task:update", "task:delete"});
        tokens_["owner"] = token_for("owner", test::kOwnerPassword);
        for (const char* name : {"plain", "lister", "clerk"}) tokens_[name] = token_for(name, "pw");
    }
    // The name must be one that SetUp stored, because the map's [] yields an empty token for an
    // unknown name, the same as sending "".
    test::HttpReply send(const char* method, const std::string& target, const char* who,
                         const std::optional<std::string>& body = std::nullopt) {
        return rest(method, target, *who ? tokens_[who] : "",
                    body ? std::optional<std::string_view>(*body) : std::nullopt);
    }
    std::map<std::string, std::string> tokens_;
    // The clerk's user id, which the tests expect as creator whatever the request body says.
    std::int64_t clerk_ = 0;
};

// Complete and valid, so a refusal in the access cases can't be blamed on the body.
constexpr const char* kInput = R"({"title":"Позвонить","due_date":"2026-01-15","shop_id":2})";

TEST_F(TasksRest, TokensAndTheTaskCodenames) {
    struct Case {
        const char* method;
        const char* target;
        std::optional<std::string> body;
        const char* who;  // "": no Authorization header
        int status;
        const char* error;  // checked when not empty
    };
    // No task exists here, yet the writes to /api/tasks/1 answer 403 and not 404: the codename is
    // checked before the row is sought. Completing has no codename of its own and goes by
    // task:update.
    const Case cases[] = {
        {"GET", "/api/tasks", {}, "", 401, "требуется авторизация: требуется заголовок Authorization: Bearer <token>"},
        {"POST", "/api/tasks", kInput, "", 401, ""},
        {"POST", "/api/tasks/1/complete", {}, "", 401, ""},
        {"GET", "/api/tasks", {}, "plain", 403, "доступ запрещён: task:list"},
        {"POST", "/api/tasks", kInput, "lister", 403, "доступ запрещён: task:create"},
        {"PUT", "/api/tasks/1", kInput, "lister", 403, "доступ запрещён: task:update"},
        {"POST", "/api/tasks/1/complete", {}, "lister", 403, "доступ запрещён: task:update"},
        {"DELETE", "/api/tasks/1", {}, "lister", 403, "доступ запрещён: task:delete"},
        {"GET", "/api/tasks", {}, "lister", 200, ""},
    };
    for (const auto& c : cases) {
        auto r = send(c.method, c.target, c.who, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " as " << c.who << ": " << r.body;
        if (*c.error) {
            EXPECT_EQ(error_of(r), c.error) << c.method << " " << c.target;
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
}

TEST_F(TasksRest, EachWriteAnswersItsStatusWithTheTokensUserAsCreator) {
    // The body claims user 1 as creator; the reply must name the clerk, whose token was sent.
    auto made = send("POST", "/api/tasks", "clerk",
                     R"({"title":"Позвонить","due_date":"2026-01-15T10:00","shop_id":2,"created_by_id":1})");
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(*made.header("Content-Type"), "application/json");
    Json t = body_of(made);
    std::int64_t id = t["id"].get<std::int64_t>();
    EXPECT_EQ(t["created_by_id"], clerk_);
    EXPECT_EQ(t["device_id"], api_device_id(state()));
    send("POST", "/api/tasks", "owner", R"({"title":"Другая","due_date":"2026-01-16","shop_id":1})");

    // Edited by another user, so a creator taken from the editor would show. The date is sent
    // without a time and picks up the stored one: 2026-01-17 becomes 2026-01-17T10:00.
    auto edited = send("PUT", fmt::format("/api/tasks/{}", id), "owner",
                       R"({"title":"Иначе","due_date":"2026-01-17","shop_id":2})");
    ASSERT_EQ(edited.status, 200) << edited.body;
    EXPECT_EQ(body_of(edited)["created_by_id"], clerk_);
    EXPECT_EQ(body_of(edited)["due_date"], "2026-01-17T10:00");
    auto done = send("POST", fmt::format("/api/tasks/{}/complete", id), "clerk");
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(body_of(done)["status"], "done");
    // Create 1, edit 2, completion 3.
    EXPECT_EQ(body_of(done)["revision"], 3);

    // After the edit the order is by due date, the 16th before the 17th. The lister sees tasks
    // that other users created.
    EXPECT_EQ(names(body_of(send("GET", "/api/tasks", "lister")), "title"), "Другая,Иначе");
    EXPECT_EQ(names(body_of(send("GET", "/api/tasks?shop_id=2&company_id=1", "lister")), "title"), "Иначе");

    struct Case {
        const char* method;
        std::string target;
        std::optional<std::string> body;
        int status;
        std::string error;  // checked when not empty
    };
    // The clerk holds all four task codenames, so the input or the missing row is what refuses. A
    // null title or a repeated key makes the body unreadable and answers 422; failed checks, a
    // path id that isn't a number and a bad filter answer 400.
    const Case refused[] = {
        {"POST", "/api/tasks", R"({"due_date":"2026-01-15","shop_id":1})", 400, "заголовок задачи обязательно"},
        {"POST", "/api/tasks", R"({"title":"А","due_date":"2026-01-15"})", 400, "shop_id обязателен"},
        {"POST", "/api/tasks", R"({"title":null,"due_date":"2026-01-15","shop_id":1})", 422, ""},
        {"POST", "/api/tasks", R"({"title":"А","shop_id":1,"shop_id":2})", 422, ""},
        {"PUT", "/api/tasks/987654", kInput, 404, "не найдено: задача не найдена: 987654"},
        {"PUT", "/api/tasks/x", kInput, 400, ""},
        {"POST", "/api/tasks/987654/complete", {}, 404, "не найдено: задача не найдена: 987654"},
        {"GET", "/api/tasks?shop_id=x", {}, 400, ""},
    };
    for (const auto& c : refused) {
        auto r = send(c.method, c.target, "clerk", c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body.value_or("") << ": " << r.body;
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(r), c.error) << c.target;
        }
    }

    auto gone = send("DELETE", fmt::format("/api/tasks/{}", id), "clerk");
    EXPECT_EQ(gone.status, 204);
    EXPECT_EQ(gone.body, "");
    auto again = send("DELETE", fmt::format("/api/tasks/{}", id), "clerk");
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(error_of(again), fmt::format("не найдено: запись в tasks не найдена: {}", id));
    // Completion looks for a live row, so a deleted task is as unknown to it as one that was never
    // made.
    EXPECT_EQ(send("POST", fmt::format("/api/tasks/{}/complete", id), "clerk").status, 404);
    EXPECT_EQ(names(body_of(send("GET", "/api/tasks", "lister")), "title"), "Другая");
}

}  // namespace
