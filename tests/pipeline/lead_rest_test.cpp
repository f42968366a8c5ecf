// The REST routes of leads over loopback: the token and the lead codenames, the status of each
// write, the device the writes carry, the shop filter, and the frame's refusals of bodies that
// do not fit the input.
#include "pipeline_app.h"

using namespace tarvik;
using json::Json;

namespace {

// Sends requests as named users and checks the status, the body and, after refusals, that the
// table is still empty. Set-up creates the users and gets one token for each, so that a test names
// only who is asking. The same lead rules are at work as behind the desktop commands, but here a
// refusal is also told by its HTTP status.
class LeadsRest : public test::PipelineApp {
protected:
    void SetUp() override {
        // The base set-up must run first: creating users and asking for tokens both need the
        // running application and its owner.
        PipelineApp::SetUp();
        user_with("plain", {});
        user_with("viewer", {"lead:view"});
        user_with("clerk", {"lead:view", "lead:create", "lead:edit", "lead:delete"});
        tokens_["owner"] = token_for("owner", test::kOwnerPassword);
        for (const char* name : {"plain", "viewer", "clerk"}) tokens_[name] = token_for(name, "pw");
    }
    // An empty name sends no token. A name that set-up did not register would get an empty one too
    // and look like a missing login, so the names must match. The body is passed on as a view of
    // the caller's string, which outlives the call.
    test::HttpReply send(const char* method, const std::string& target, const char* who,
                         const std::optional<std::string>& body = std::nullopt) {
        return rest(method, target, *who ? tokens_[who] : "",
                    body ? std::optional<std::string_view>(*body) : std::nullopt);
    }
    std::map<std::string, std::string> tokens_;
};

TEST_F(LeadsRest, TokensAndTheLeadCodenames) {
    struct Case {
        const char* method;
        const char* target;
        std::optional<std::string> body;
        const char* who;  // "": no Authorization header
        int status;
        const char* error;  // checked when not empty
    };
    const std::string input = R"({"full_name":"А","phone":"1","shop_id":1})";
    // Lead 1 does not exist, yet the viewer's PUT and DELETE answer 403 and not 404: the right is
    // asked before the lead is looked up.
    const Case cases[] = {
        {"GET", "/api/leads", {}, "", 401, "требуется авторизация: требуется заголовок Authorization: Bearer <token>"},
        {"POST", "/api/leads", input, "", 401, ""},
        {"DELETE", "/api/leads/1", {}, "", 401, ""},
        {"GET", "/api/leads", {}, "plain", 403, "доступ запрещён: lead:view"},
        {"POST", "/api/leads", input, "viewer", 403, "доступ запрещён: lead:create"},
        {"PUT", "/api/leads/1", input, "viewer", 403, "доступ запрещён: lead:edit"},
        {"DELETE", "/api/leads/1", {}, "viewer", 403, "доступ запрещён: lead:delete"},
        {"GET", "/api/leads", {}, "viewer", 200, ""},
    };
    for (const auto& c : cases) {
        auto r = send(c.method, c.target, c.who, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " as " << c.who << ": " << r.body;
        if (*c.error) {
            EXPECT_EQ(error_of(r), c.error) << c.method << " " << c.target;
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 0);
}

TEST_F(LeadsRest, EachWriteAnswersItsStatus) {
    auto made = send("POST", "/api/leads", "clerk", R"({"full_name":"Анна","phone":"1","shop_id":2,"budget":3.5})");
    ASSERT_EQ(made.status, 201) << made.body;
    Json l = body_of(made);
    std::int64_t id = l["id"].get<std::int64_t>();
    // Writes over REST carry the API's device, not the one that desktop commands stamp.
    EXPECT_EQ(l["device_id"], api_device_id(state()));
    EXPECT_EQ(l["budget"], 3.5);
    EXPECT_TRUE(l["email"].is_null());
    // A second lead in another shop, so that the filter below has something to leave out.
    send("POST", "/api/leads", "owner", R"({"full_name":"Борис","phone":"1","shop_id":1})");

    auto all = send("GET", "/api/leads", "viewer");
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(body_of(all).size(), 2u);
    auto one_shop = send("GET", "/api/leads?shop_id=2", "viewer");
    EXPECT_EQ(names(body_of(one_shop)), "Анна");

    // PUT replaces the lead, so the fields that do not change are sent again.
    auto edited = send("PUT", fmt::format("/api/leads/{}", id), "clerk",
                       R"({"full_name":"Анна","phone":"1","shop_id":2,"status":"deal","converted_to_order_id":9})");
    ASSERT_EQ(edited.status, 200) << edited.body;
    EXPECT_EQ(body_of(edited)["revision"], 2);
    EXPECT_EQ(body_of(edited)["status"], "deal");

    // The shop is missing too, but the phone is checked first and its text is the one that comes
    // back.
    auto blank = send("PUT", fmt::format("/api/leads/{}", id), "clerk", R"({"full_name":"Анна","phone":" "})");
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(error_of(blank), "телефон лида обязательно");
    auto missing = send("PUT", "/api/leads/999", "clerk", R"({"full_name":"А","phone":"1","shop_id":1})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(error_of(missing), "не найдено: лид не найден: 999");

    auto gone = send("DELETE", fmt::format("/api/leads/{}", id), "clerk");
    EXPECT_EQ(gone.status, 204);
    EXPECT_EQ(gone.body, "");
    // The row is still in the table, but a deleted lead counts as not found for a second deletion.
    auto again = send("DELETE", fmt::format("/api/leads/{}", id), "clerk");
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(error_of(again), fmt::format("не найдено: запись в leads не найдена: {}", id));
    EXPECT_EQ(cell("leads", id, "device_id"), api_device_id(state()));
    EXPECT_EQ(names(body_of(send("GET", "/api/leads", "viewer"))), "Борис");
}

TEST_F(LeadsRest, BodiesThatDoNotFitTheInputAreRefusedBeforeTheWork) {
    struct Case {
        const char* body;
        int status;
    };
    // 422 is for JSON that parses but does not fit: a key given twice, null for a text, a fraction
    // for an id. 400 is for text that is not JSON. The clerk may create leads, so rights play no
    // part in these answers.
    const Case cases[] = {
        {R"({"full_name":"А","full_name":"Б","phone":"1","shop_id":1})", 422},
        {R"({"full_name":"А","phone":"1","shop_id":1,"source":null})", 422},
        {R"({"full_name":"А","phone":"1","shop_id":1.5})", 422},
        {"not json", 400},
    };
    for (const auto& c : cases) {
        auto r = send("POST", "/api/leads", "clerk", std::string(c.body));
        EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 0);
}

}  // namespace
