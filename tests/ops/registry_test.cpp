// The program's own operations as declared: which are open to nobody signed in, what the
// guard can keep of each declaration, and a refusal on both roads for every closed one.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "api/server.h"
#include "app/commands.h"
#include "db/migrations.h"
#include "net/runtime.h"
#include "ops/operation.h"
#include "shell/bridge.h"
#include "support/http_client.h"
#include "support/test_support.h"
#include "users/gate.h"
#include "users/store.h"

using namespace tarvik;
using json::Json;

namespace {

// What the page may call before anybody signs in, and why.
const std::set<std::string_view> kOpenCommands = {
    "health",              // the start-up badge
    "close_splashscreen",  // the start-up closes the splash window before the sign-in
    "get_ui_settings",     // the sign-in screen is drawn in the installation's skin
    "get_profile",         // the frame behind the sign-in draws the active profile
    "current_user",        // who is signed in: nobody is an answer
    "login",
    "logout",
    "setup_status",    // first run: the registration form or the login form
    "register_owner",  // first run: the owner's registration
    "list_profiles",   // the onboarding's profile list
    "legal_documents", // the licence and privacy texts
    "sync_status",     // the start-up indicator; what waits is told without its reasons
    "preview_invite",  // the guest's invite pair: the guest has no account yet
    "accept_invite",
};
const std::set<std::string_view> kPublicRoutes = {"POST /api/auth/login"};

std::string route_of(const ops::Spec& s) { return fmt::format("{} {}", s.route->method, s.route->pattern); }

TEST(Registry, OnlyTheListedCommandsAreOpenAndEveryDeclarationCanBeKept) {
    std::set<std::string_view> open_seen;
    std::size_t commands = 0;
    for (const ops::Entry& e : app::operations()->entries()) {
        const ops::Spec& s = e.spec;
        const std::string what = s.name.empty() ? route_of(s) : std::string(s.name);
        SCOPED_TRACE(what);
        if (e.command) {
            ++commands;
            const bool open = s.access & ops::Open;
            EXPECT_EQ(open, kOpenCommands.contains(s.name))
                << (open ? " is open without being listed as open" : " is listed as open but closed");
            if (open) open_seen.insert(s.name);
        }
        if (s.route) {
            EXPECT_EQ(bool(s.access & ops::Public), kPublicRoutes.contains(route_of(s)));
        }
        if (s.access & ops::NoDb) {
            EXPECT_TRUE(s.codename.empty()) << " takes no database but names a codename";
        }
        if (s.access & ops::NoCheck) {
            EXPECT_TRUE(s.access & ops::Open) << " checks nobody but is closed";
        }
        if (e.streams) {
            EXPECT_TRUE(s.access & ops::ReadOnly) << " streams rows off the main connection";
            EXPECT_FALSE(s.access & ops::NoDb);
        }
    }
    EXPECT_EQ(open_seen.size(), kOpenCommands.size()) << "every listed command is declared";
    EXPECT_GT(commands, 150u);
}

TEST(Registry, RefusesADeclarationThatContradictsItself) {
    struct Row {
        ops::Spec spec;
        bool streams;
        std::string_view fault;
    };
    const Row rows[] = {
        {{.name = "a", .codename = "x:y", .access = ops::NoDb}, false,
         "operation a takes no database, so the guard cannot check its codename"},
        {{.name = "b", .access = ops::NoCheck}, false, "operation b checks nobody, so it must be declared open"},
        {{.name = {}, .route = ops::Route{"GET", "/api/c"}}, true,
         "operation GET /api/c streams its rows, so it must be declared read-only"},
        {{.name = "d", .access = ops::ReadOnly | ops::NoDb}, true, "operation d streams its rows, so it must take the database"},
        {{.name = {}}, false, "operation  has neither a command name nor a route"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fault);
        ops::Registry reg(users::make_gate());
        try {
            if (r.streams)
                reg.add(r.spec, [](ops::Ctx&) -> Result<db::RowStream<users::User>> { return db::RowStream<users::User>{}; });
            else
                reg.add(r.spec, [](ops::Ctx&) -> Status { return {}; });
            ADD_FAILURE() << "accepted";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string_view(e.what()), r.fault);
        }
        EXPECT_TRUE(reg.entries().empty());
    }
    // The same declarations made consistent are taken.
    ops::Registry reg(users::make_gate());
    reg.add({.name = "a", .codename = "x:y"}, [](ops::Ctx&) -> Status { return {}; });
    reg.add({.name = "b", .access = ops::Open | ops::NoCheck | ops::NoDb}, [](ops::Ctx&) -> Status { return {}; });
    reg.add({.name = {}, .route = ops::Route{"GET", "/api/c"}, .access = ops::ReadOnly},
            [](ops::Ctx&) -> Result<db::RowStream<users::User>> { return db::RowStream<users::User>{}; });
    EXPECT_EQ(reg.entries().size(), 3u);
    EXPECT_TRUE(reg.entries()[2].streams);
}

// The program's commands behind the page's bridge, and its REST server on loopback, over a
// real database file with nobody signed in.
class NobodySignedIn : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = db::open_database(dir_.file("tarvik.db"));
        ASSERT_TRUE(db) << db.error().display();
        state_ = std::make_shared<AppState>(build_app_state(std::move(*db), SyncConfig::json_defaults(),
                                                            dir_.path() / "config.json", dir_.path() / "tarvik.db"));
        auto dispatcher = std::make_shared<shell::Dispatcher>(state_, app::command_table(), rt_.serial_executor(),
                                                              rt_.pool_executor());
        bridge_ = std::make_shared<shell::Bridge>(dispatcher, dir_.path(), shell::OpenerOps{});
        auto server = api::start_rest_server(rt_, *state_, app::build_api_router(), 0);
        ASSERT_TRUE(server) << server.error().display();
        server_ = *server;
    }
    void TearDown() override {
        if (server_) server_->close();
    }

    std::pair<bool, Json> call(std::string_view name, std::string_view args = "{}") {
        std::promise<std::pair<bool, Json>> p;
        bridge_->call(std::string(name), json::parse_strict(args).value_or(Json::object()), "main",
                      [&](bool ok, shell::Reply v) { p.set_value({ok, Json(v)}); });
        return p.get_future().get();
    }
    // Every row of every table, so a refusal can be shown to write nothing.
    std::int64_t all_rows() {
        auto db = lock_db(*state_);
        auto st = db->query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
        EXPECT_TRUE(st);
        std::vector<std::string> tables;
        while (st && *st->step()) tables.push_back(st->col_text(0));
        std::int64_t n = 0;
        for (const auto& t : tables) n += db->scalar_int(fmt::format("SELECT COUNT(*) FROM \"{}\"", t)).value_or(0);
        return n;
    }

    test::TempDir dir_;
    net::Runtime rt_{2};
    std::shared_ptr<AppState> state_;
    std::shared_ptr<shell::Bridge> bridge_;
    std::shared_ptr<net::HttpServer> server_;
};

constexpr std::string_view kSignIn = "требуется авторизация: требуется вход в систему";

std::string message_of(const Json& v) {
    if (v.is_object() && v.contains("message") && v["message"].is_string()) return v["message"].get<std::string>();
    return v.dump();
}

TEST_F(NobodySignedIn, EveryClosedCommandAndRouteIsRefused) {
    // A route reads its body before the token, so these are sent one their frame takes.
    const std::map<std::string, std::string, std::less<>> bodies = {
        {"POST /api/users/:id/password", R"({"password":"x"})"},
        {"POST /api/users/:id/roles", R"({"role_id":1})"},
        {"PUT /api/roles/:id/permissions", "[]"},
        {"POST /api/orders/:id/status", R"({"status":"new"})"},
        {"POST /api/attachments", R"({"entity_type":"client","entity_id":1,"file_name":"a","data_base64":"YQ=="})"},
    };
    const std::int64_t before = all_rows();
    std::size_t refused = 0;
    for (const ops::Entry& e : app::operations()->entries()) {
        const ops::Spec& s = e.spec;
        if (e.command && !(s.access & ops::Open)) {
            SCOPED_TRACE(s.name);
            auto [ok, value] = call(s.name);
            EXPECT_FALSE(ok);
            EXPECT_EQ(message_of(value), kSignIn);
            ++refused;
        }
        if (s.route && !(s.access & ops::Public)) {
            std::string target = std::string(s.route->pattern);
            for (std::size_t at; (at = target.find(':')) != std::string::npos;)
                target.replace(at, std::min(target.find('/', at), target.size()) - at, "1");
            SCOPED_TRACE(fmt::format("{} {}", s.route->method, target));
            test::HttpClient client(server_->port());
            auto body = bodies.find(route_of(s));
            auto reply = client.request(s.route->method, target, {{"Content-Type", "application/json"}},
                                        body == bodies.end() ? "{}" : body->second);
            EXPECT_EQ(reply.status, 401) << reply.body;
            ++refused;
        }
    }
    EXPECT_GT(refused, 200u);
    EXPECT_EQ(all_rows(), before) << "a refused call wrote nothing";
}

// The refusal comes from the guard too, not only before the inputs: a session whose account was
// deactivated since is ended and refused, whether the command takes the database or not.
TEST_F(NobodySignedIn, ASessionOfADeactivatedAccountIsEndedAndRefused) {
    struct Row {
        std::string_view command;
        std::string_view args;
    };
    const Row rows[] = {
        {"create_client", R"({"input":{"name":"Анна"}})"},
        {"list_clients", "{}"},
        {"delete_client", R"({"id":1})"},
        {"set_ui_settings", R"({"settings":{"theme_mode":"dark"}})"},
        {"send_email", R"({"req":{"recipient":"a@b.c","subject":"s","body":"b","entityType":"order"}})"},
        {"add_attachment",
         R"({"input":{"entity_type":"client","entity_id":1,"source_path":"/nonexistent/a","file_name":"a"}})"},
        {"relay_connect", R"({"url":"wss://r","room":"x","token":"t"})"},
        {"apply_profile", R"({"id":"retail/shop"})"},
    };
    std::int64_t gone = 0;
    {
        auto db = lock_db(*state_);
        users::UserInput in{"gone", "", "", "password", false, false};
        auto u = users::insert_user(*db, in, std::nullopt);
        ASSERT_TRUE(u) << u.error().display();
        gone = u->id;
    }
    const std::int64_t before = all_rows();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.command);
        *state_->session->lock() = gone;
        auto [ok, value] = call(r.command, r.args);
        EXPECT_FALSE(ok);
        EXPECT_EQ(message_of(value), kSignIn);
        EXPECT_FALSE(*state_->session->lock()) << "the session is ended";
    }
    EXPECT_EQ(all_rows(), before);
}

}  // namespace
