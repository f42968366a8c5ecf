#pragma once
// A fresh installation for the account tests: a real database file in a temp folder, the real
// command registry behind the dispatcher, and the real REST server on a loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "app/commands.h"
#include "core/config.h"
#include "db/migrations.h"
#include "db/seed.h"
#include "net/runtime.h"
#include "shell/dispatcher.h"
#include "state/jobs.h"
#include "state/sign_in_throttle.h"
#include "support/http_client.h"
#include "support/test_support.h"
#include "users/records.h"
#include "users/store.h"

namespace tarvik::test {

// The initial account's password for these tests, so the retirement of that account shows.
inline constexpr const char* kInitialPassword = "initial-secret";
inline constexpr const char* kOwnerPassword = "owner-secret";

struct CommandReply {
    bool ok = false;
    json::Json value;
    // The text of a rejection: {"message": ...} of a handler or the shell's bare text.
    std::string message() const {
        if (value.is_string()) return value.get<std::string>();
        return value.is_object() && value.contains("message") ? value["message"].get<std::string>() : value.dump();
    }
};

class UsersApp : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = db::open_database(dir_.file("tarvik.db"));
        ASSERT_TRUE(db) << db.error().display();
        state_ = std::make_shared<AppState>(build_app_state(std::move(*db), SyncConfig::json_defaults(),
                                                            dir_.path() / "config.json", dir_.path() / "tarvik.db"));
        auto inline_exec = [](std::function<void()> f) { f(); };
        // A reply held back is answered at once; the tests read how long it would have waited.
        auto record_delay = [this](std::chrono::milliseconds wait, std::function<void()> answer) {
            held_replies_.push_back(wait);
            answer();
        };
        dispatcher_ = std::make_unique<shell::Dispatcher>(state_, app::command_table(), inline_exec,
                                                          inline_exec, record_delay);
        // Failed sign-ins counted on the test's clock; the server takes its copy of the state.
        SignInLimits limits;
        limits.delay = sign_in_delay_;
        state_->sign_ins = std::make_shared<SignInThrottle>(limits, [this] { return clock_; });
        auto server = api::start_rest_server(rt_, *state_, app::build_api_router(), 0);
        ASSERT_TRUE(server) << server.error().display();
        server_ = *server;
    }
    void TearDown() override {
        if (server_) server_->close();
    }

    AppState& state() { return *state_; }
    // How long each held-back command reply waited, in order.
    std::vector<std::chrono::milliseconds> held_replies_;
    // The sign-in counts' clock, moved by the tests; how long a slowed reply waits (REST
    // replies really wait).
    std::chrono::steady_clock::time_point clock_ = std::chrono::steady_clock::now();
    std::chrono::milliseconds sign_in_delay_ = SignInLimits{}.delay;

    CommandReply call(std::string_view name, std::string_view args = "{}", std::string_view window = "main") {
        auto parsed = json::parse_strict(args);
        EXPECT_TRUE(parsed) << args;
        CommandReply out;
        shell::Call c{std::string(name), parsed ? std::optional<json::Json>(*parsed) : std::nullopt, std::string(window),
                      [&out](bool ok, json::Json v) { out = {ok, std::move(v)}; }};
        EXPECT_TRUE(dispatcher_->dispatch(std::move(c))) << name;
        return out;
    }
    // The call must succeed; its reply.
    json::Json ok(std::string_view name, std::string_view args = "{}") {
        auto r = call(name, args);
        EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.value.dump();
        return r.value;
    }
    // A reply that is a job's view, followed to the job's end: its result, or its error as the
    // command's refusal would carry it. Any other reply as it is.
    CommandReply finished(CommandReply r, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        if (!r.ok || !r.value.is_object() || !r.value.contains("job_id")) return r;
        auto v = state().jobs->wait(r.value["job_id"].get<std::string>(), limit);
        EXPECT_TRUE(v) << r.value.dump();
        if (!v) return {false, json::Json{{"message", "no job"}}};
        EXPECT_NE(v->state, "running") << r.value.dump();
        if (v->state == "done") return {true, v->result};
        json::Json error{{"message", v->error.value_or(v->state)}};
        if (!v->error_code.empty()) error["code"] = v->error_code;
        return {false, std::move(error)};
    }
    CommandReply call_job(std::string_view name, std::string_view args = "{}") { return finished(call(name, args)); }
    json::Json ok_job(std::string_view name, std::string_view args = "{}") {
        auto r = call_job(name, args);
        EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.value.dump();
        return r.value;
    }

    HttpReply rest(std::string_view method, std::string_view target, std::string_view token = {},
                   std::optional<std::string_view> body = std::nullopt) {
        Headers headers;
        if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(token));
        if (body) headers.emplace_back("Content-Type", "application/json");
        HttpClient client(server_->port());
        return client.request(method, target, headers, body.value_or(""));
    }
    static json::Json body_of(const HttpReply& r) {
        auto j = json::parse_strict(r.body);
        EXPECT_TRUE(j) << r.body;
        return j ? *j : json::Json();
    }
    static std::string error_of(const HttpReply& r) {
        auto j = body_of(r);
        return j.contains("error") ? j["error"].get<std::string>() : r.body;
    }

    // The owner, registered once through the command, signed in on the desktop afterwards.
    std::int64_t owner() {
        if (!owner_) {
            auto u = ok("register_owner", R"({"input":{"username":"owner","password":"owner-secret"}})");
            owner_ = u["id"].get<std::int64_t>();
        }
        return *owner_;
    }

    // Straight through the store, with the owner as the acting user.
    std::int64_t make_user(const std::string& name, const std::string& password = "pw", bool superuser = false,
                           bool active = true) {
        std::int64_t by = owner();
        auto db = lock_db(state());
        users::UserInput in{name, "", "", password, active, superuser};
        auto u = users::insert_user(*db, in, by);
        EXPECT_TRUE(u) << u.error().display();
        return u ? u->id : 0;
    }
    // A role whose set is the given entries ("codename" grants, "!codename" denies).
    std::int64_t make_role(const std::string& name, const std::vector<std::string>& entries) {
        auto db = lock_db(state());
        auto role = users::insert_role(*db, {name, ""});
        EXPECT_TRUE(role) << role.error().display();
        std::vector<users::RolePermissionInput> set;
        for (const auto& e : entries)
            set.push_back(e.starts_with('!') ? users::RolePermissionInput{e.substr(1), true}
                                             : users::RolePermissionInput{e, false});
        auto replaced = users::replace_role_permissions(*db, role->id, set);
        EXPECT_TRUE(replaced) << replaced.error().display();
        return role->id;
    }
    void assign(std::int64_t user, std::int64_t role, std::optional<std::int64_t> shop = std::nullopt) {
        auto db = lock_db(state());
        auto r = users::upsert_user_role(*db, user, role, shop, std::nullopt);
        EXPECT_TRUE(r) << r.error().display();
    }
    std::int64_t make_shop(const std::string& name) {
        auto db = lock_db(state());
        auto r = db->execute(
            "INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at) "
            "VALUES (?1, 't', 'd', ?1, 't', 't')",
            name);
        EXPECT_TRUE(r) << r.error().display();
        return db->last_insert_rowid();
    }
    std::int64_t count(std::string_view sql) {
        auto db = lock_db(state());
        auto n = db->scalar_int(sql);
        EXPECT_TRUE(n) << sql;
        return n ? *n : -1;
    }

    // A bearer token from the REST sign-in.
    std::string token_for(std::string_view name, std::string_view password) {
        json::Json body = {{"username", name}, {"password", password}};
        auto r = rest("POST", "/api/auth/login", {}, body.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        auto j = body_of(r);
        return j.contains("token") ? j["token"].get<std::string>() : std::string();
    }
    void sign_in(std::string_view name, std::string_view password) {
        json::Json args = {{"username", name}, {"password", password}};
        ok("login", args.dump());
    }

private:
    ScopedEnv initial_password_{db::kInitialPasswordEnv, kInitialPassword};
    TempDir dir_;
    net::Runtime rt_{2};
    std::shared_ptr<AppState> state_;
    std::unique_ptr<shell::Dispatcher> dispatcher_;
    std::shared_ptr<net::HttpServer> server_;
    std::optional<std::int64_t> owner_;
};

}  // namespace tarvik::test
