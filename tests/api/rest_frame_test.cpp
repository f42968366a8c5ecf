// The REST frame over a real loopback socket: routing, the 404/405 answers, the inputs of
// declared operations (path, query and body) with their refusals, hand-written routes, the
// body limit, the Host check and keep-alive.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include <fmt/format.h>

#include "app/commands.h"
#include "api/router.h"
#include "api/server.h"
#include "state/app_state.h"
#include "core/json.h"
#include "core/locks.h"
#include "core/record.h"
#include "db/migrations.h"
#include "net/runtime.h"
#include "ops/operation.h"
#include "support/http_client.h"
#include "support/test_support.h"

using namespace tarvik;
using api::RouteRequest;
using test::HttpClient;
using test::HttpReply;

namespace {

// Compared byte for byte with the reply, so key order and the lack of spaces count. Its length,
// 56, is also what the HEAD reply must announce.
constexpr const char* kHealth = R"({"app":"tarvik-desktop","status":"ok","version":"0.5.0"})";
constexpr const char* kPlainText = "text/plain; charset=utf-8";

// Both members are optional: a key absent from the query stays empty and is echoed as null, so a
// test can tell "not given" from any number.
struct ShopFilter {
    std::optional<std::int64_t> company_id;
    std::optional<std::int64_t> shop_id;
    static constexpr auto fields() {
        return rec::fields(rec::field("company_id", &ShopFilter::company_id), rec::field("shop_id", &ShopFilter::shop_id));
    }
};

// The declared order name, priority, note is deliberately not alphabetical in effect: a record
// written on its own keeps it, while one inside a sorted object comes out as name, note, priority.
// The tests expect both forms, so reordering the fields changes their expected texts.
struct ShopBody {
    std::string name;
    std::int64_t priority = 0;
    std::optional<std::string> note;
    static constexpr auto fields() {
        // Only name is required. Without that mark the body {} would not be refused with "missing
        // field `name`"; an absent priority reads as 0 and an absent note as null.
        return rec::fields(rec::field("name", &ShopBody::name, rec::Required), rec::field("priority", &ShopBody::priority),
                           rec::field("note", &ShopBody::note));
    }
};

// Every member has a default, so an empty array reads as an empty input.
struct Options {
    bool archived = false;
    std::int64_t limit = 10;
    // The order here is also the positional order of the array form: [true] sets archived and
    // leaves limit at 10.
    static constexpr auto fields() {
        return rec::fields(rec::field("archived", &Options::archived), rec::field("limit", &Options::limit));
    }
};

struct RouteName {
    std::string route;
    static constexpr auto fields() { return rec::fields(rec::field("route", &RouteName::route)); }
};

// Lets every request in: the frame, not the guard, is under test here.
class AdmitAll : public ops::Gate {
public:
    // An empty Status means success, so no request is turned away here whatever its headers are.
    Status admit(const AppState&, ops::Road, const HeaderList*) const override { return {}; }
    Result<std::optional<std::int64_t>> session_user(AppState&, db::Db&) const override { return std::nullopt; }
    // Any header list yields user 1, so the tests can send requests without a token.
    Result<std::int64_t> token_user(AppState&, db::Db&, const HeaderList&) const override { return 1; }
    Status require(db::Db&, std::optional<std::int64_t>, std::string_view) const override { return {}; }
};

// GoogleTest builds a new fixture for each TEST_F, so every test gets its own directory, database,
// server and a hit counter starting at zero. The handlers mostly echo the input they were given,
// which lets a test read from the reply how the frame parsed the request.
class RestFrame : public ::testing::Test {
protected:
    // The order matters: the state takes over the database, the registry is filled before the
    // router reads it, and the router has all its routes before the server starts to answer.
    void SetUp() override {
        auto db = db::open_database(dir_.file("tarvik.db"));
        // A fatal failure here leaves SetUp and skips the test body, but TearDown still runs.
        ASSERT_TRUE(db) << db.error().display();
        state_ = build_app_state(std::move(*db), SyncConfig::json_defaults(), dir_.path() / "config.json",
                                 dir_.path() / "tarvik.db");
        router_ = std::make_shared<api::Router>();
        api::register_health_route(*router_);
        ops::Registry reg(std::make_shared<AdmitAll>());
        add_test_operations(reg);
        router_->add_operations(reg);
        add_hand_written_routes(*router_);
        // Port 0 lets the system pick a free port, so test runs side by side do not collide. The
        // chosen number is read back through port().
        auto server = api::start_rest_server(rt_, state_, router_, 0);
        ASSERT_TRUE(server) << server.error().display();
        server_ = *server;
    }
    void TearDown() override {
        // The pointer is empty when SetUp failed before the server started.
        if (server_) server_->close();
    }

    // Valid only once SetUp has succeeded, as it goes through server_ without a check.
    std::uint16_t port() const { return server_->port(); }
    // Opens a new connection for each call, so a refusal in one table case cannot affect the next.
    // Tests of keep-alive hold an HttpClient of their own instead.
    HttpReply call(std::string_view method, std::string_view target, const test::Headers& headers = {},
                   std::string_view body = {}) {
        HttpClient client(port());
        return client.request(method, target, headers, body);
    }
    HttpReply call_json(std::string_view method, std::string_view target, std::string_view body) {
        return call(method, target, {{"Content-Type", "application/json"}}, body);
    }

    // Stand-ins for the operations of the areas, one per way of taking inputs.
    void add_test_operations(ops::Registry& reg) {
        using ops::Ctx;
        using ops::Route;
        // The filter is returned as it was read, so the body of the reply shows the parsed values.
        // The counter tells whether the handler ran at all, which a refused request must not
        // cause.
        reg.add({.name = {}, .route = Route{"GET", "/api/shops"}},
                [this](Ctx&, const ShopFilter& filter) -> Result<ShopFilter> {
                    ++hits_;
                    return filter;
                },
                ops::query<ShopFilter>());
        // The third value of the route is the status of a successful reply: 201 here, where routes
        // without it answer 200.
        reg.add({.name = {}, .route = Route{"POST", "/api/shops", 201}},
                [this](Ctx&, const ShopBody& input) -> Result<ShopBody> {
                    ++hits_;
                    return input;
                },
                ops::body<ShopBody>());
        // Overlaps in shape with /api/shops/:id but has only GET. A PUT to /api/shops/search
        // therefore must not fall through to the parameter route with "search" as its id.
        reg.add({.name = {}, .route = Route{"GET", "/api/shops/search"}},
                [](Ctx&) -> Result<RouteName> { return RouteName{"search"}; });
        // The inputs are listed in the order of the handler's parameters, path first and then
        // body. The same order decides which refusal wins when both are bad.
        reg.add({.name = {}, .route = Route{"PUT", "/api/shops/:id"}},
                [this](Ctx&, std::int64_t id, const ShopBody& input) -> Result<json::SortedJson> {
                    ++hits_;
                    return json::SortedJson{{"id", id}, {"shop", json::write_record(input)}};
                },
                ops::path_id(), ops::body<ShopBody>());
        // A handler that returns a bare Status has no value to write, and its success is answered
        // with 204 and an empty body.
        reg.add({.name = {}, .route = Route{"DELETE", "/api/shops/:id"}},
                [this](Ctx&, std::int64_t) -> Status {
                    ++hits_;
                    return {};
                },
                ops::path_id());
        reg.add({.name = {}, .route = Route{"POST", "/api/options"}}, [](Ctx&, const Options& input) -> Result<Options> { return input; },
                ops::body<Options>());
        // Each element is read by the rules of a single record, so objects and positional arrays
        // may be mixed in one batch.
        reg.add({.name = {}, .route = Route{"POST", "/api/batch"}},
                [](Ctx&, const std::vector<ShopBody>& items) -> Result<std::vector<ShopBody>> { return items; },
                ops::body<std::vector<ShopBody>>());
        // With the last value of the route set to true the list is not sent as a bare array but
        // inside an object, as {"results":[...]}.
        reg.add({.name = {}, .route = Route{"GET", "/api/results", 200, true}},
                [](Ctx&) -> Result<std::vector<ShopBody>> { return std::vector<ShopBody>{{"b", 2, "n"}}; });
        // Two path parameters of different types and a free-form map as body. The names given to
        // ops::path match the segments of the route pattern, and the string parameter shows how a
        // segment is decoded.
        reg.add({.name = {}, .route = Route{"PUT", "/api/values/:entity_type/:entity_id"}},
                [](Ctx&, const std::string& type, std::int64_t id,
                   const std::map<std::string, std::string>& values) -> Result<json::SortedJson> {
                    return json::SortedJson{{"id", id}, {"type", type}, {"values", values}};
                },
                ops::path<std::string>("entity_type"), ops::path<std::int64_t>("entity_id"),
                ops::body<std::map<std::string, std::string>>());
        // Fails for every valid id, so the reply shows how an error returned by an operation is
        // turned into a status and a JSON body.
        reg.add({.name = {}, .route = Route{"GET", "/api/missing/:id"}},
                [](Ctx&, std::int64_t id) -> Result<RouteName> {
                    return std::unexpected(not_found(fmt::format("запись {}", id)));
                },
                ops::path_id());
        // The byte 0xFF never occurs in valid UTF-8. The handler itself succeeds; the failure
        // comes only when its result is written as JSON.
        reg.add({.name = {}, .route = Route{"GET", "/api/not-utf8"}}, [](Ctx&) -> Result<std::string> { return std::string("\xff"); });
        reg.add({.name = {}, .route = Route{"GET", "/api/not-utf8-tree"}},
                [](Ctx&) -> Result<json::Json> { return json::Json("\xff"); });
        // Throws instead of returning an error, as the two take different paths: a returned error
        // becomes a reply, while this exception ends the connection without one.
        reg.add({.name = {}, .route = Route{"GET", "/api/poisoned"}, .access = ops::Public | ops::NoDb},
                [](Ctx&) -> Status { throw LockPoisoned("db mutex poisoned"); });
    }

    // Routes written by hand return their reply or an error, so TRY works in them.
    void add_hand_written_routes(api::Router& r) {
        r.add("GET", "/api/manual/:id", [](AppState&, RouteRequest& req) -> Result<net::HttpResponse> {
            // TRY leaves the lambda with the error when the segment is not an integer, so the
            // lines below see only a parsed id. For "x" the client gets the frame's plain-text
            // 400.
            auto id = TRY(req.rest().path<std::int64_t>("id"));
            // The same error as the declared /api/missing/:id gives for 7, so both kinds of route
            // can be held to one expected reply.
            if (id == 7) return std::unexpected(not_found("запись 7"));
            return api::json_reply(200, json::SortedJson{{"id", id}});
        });
        // The handler asks for 200, yet the reply must be a 500, because the text cannot be
        // written as JSON.
        r.add("GET", "/api/manual-not-utf8", [](AppState&, RouteRequest&) -> Result<net::HttpResponse> {
            return api::json_reply(200, json::SortedJson("\xff"));
        });
    }

    // Members are destroyed in reverse order of declaration: the server first, then the runtime,
    // the router and the state, and the directory last. This keeps the runtime and the state alive
    // while the server goes away, and the directory in place until the database inside it is
    // released. Keep this order when adding members.
    test::TempDir dir_;
    // Atomic because handlers run on the runtime's threads while the test reads it from its own.
    // The handlers of /api/shops and /api/shops/:id raise it; /api/shops/search and the other
    // routes do not.
    std::atomic<int> hits_{0};
    AppState state_;
    std::shared_ptr<api::Router> router_;
    net::Runtime rt_{2};
    std::shared_ptr<net::HttpServer> server_;
};

// One client serves the whole test, so a reply of the wrong length would also spoil the requests
// after it.
TEST_F(RestFrame, HealthAnswersGetAndHeadWithoutToken) {
    HttpClient client(port());
    HttpReply get = client.get("/api/health");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, kHealth);
    // A missing header is a null pointer. The fatal check ends the test before the next line would
    // dereference it.
    ASSERT_NE(get.header("Content-Type"), nullptr);
    EXPECT_EQ(*get.header("Content-Type"), "application/json");

    // HEAD keeps the length of the GET body but sends none: the next reply on the same
    // connection starts right after the head.
    HttpReply head = client.request("HEAD", "/api/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    ASSERT_NE(head.header("Content-Length"), nullptr);
    // The pointer is turned into a string to count its characters, since sizeof would give the
    // size of the pointer.
    EXPECT_EQ(*head.header("Content-Length"), std::to_string(std::string(kHealth).size()));
    // Also shows that the query string takes no part in matching the path.
    EXPECT_EQ(client.get("/api/health?verbose=1").body, kHealth);

    HttpReply post = client.request("POST", "/api/health");
    EXPECT_EQ(post.status, 405);
    ASSERT_NE(post.header("Allow"), nullptr);
    EXPECT_EQ(*post.header("Allow"), "GET,HEAD");
    EXPECT_EQ(post.body, "");
}

TEST_F(RestFrame, UnmatchedPathsAndMethods) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        // Null where no Allow header is checked.
        const char* allow;  // for 405
    };
    // 404 means that no route has this path, 405 that the path exists for other methods. HEAD is
    // listed wherever GET is: /api/shops registers GET and POST, and Allow is "GET,HEAD,POST".
    // /api/shops/1 has only PUT and DELETE, so HEAD is refused there along with GET. The header is
    // compared as exact text, including its order and the absence of spaces.
    const Case cases[] = {
        {"GET", "/", 404, nullptr},
        {"GET", "/api", 404, nullptr},
        {"GET", "/api/unknown", 404, nullptr},
        {"GET", "/api/shops/", 404, nullptr},          // trailing slash
        {"GET", "/api/health/", 404, nullptr},
        {"PUT", "/api/shops/1/extra", 404, nullptr},   // extra segment
        {"GET", "//api/health", 404, nullptr},
        {"GET", "/API/health", 404, nullptr},
        {"GET", "/index.html", 404, nullptr},
        {"DELETE", "/api/shops", 405, "GET,HEAD,POST"},
        {"PATCH", "/api/shops/1", 405, "PUT,DELETE"},
        {"GET", "/api/shops/1", 405, "PUT,DELETE"},
        {"HEAD", "/api/shops/1", 405, "PUT,DELETE"},
        {"get", "/api/shops", 405, "GET,HEAD,POST"},   // methods are case-sensitive
        {"OPTIONS", "/api/health", 405, "GET,HEAD"},
        // A literal segment wins over a parameter, also for the 405.
        {"PUT", "/api/shops/search", 405, "GET,HEAD"},
        {"POST", "/api/values/a/1", 405, "PUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // The PUT and POST cases carry no body or Content-Type, yet get 404 or 405 and not 415:
        // routing is decided before the inputs are read.
        HttpReply r = call(c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("Content-Type"), nullptr);
        if (c.allow) {
            ASSERT_NE(r.header("Allow"), nullptr);
            EXPECT_EQ(*r.header("Allow"), c.allow);
        }
    }
    EXPECT_EQ(call("GET", "/api/shops/search").body, R"({"route":"search"})");
    // The search handler above does not count, so zero proves that no refused case reached a
    // counting handler.
    EXPECT_EQ(hits_, 0);
}

TEST_F(RestFrame, ShopFilterQuery) {
    struct Case {
        const char* query;
        const char* echo;  // nullptr: refused with 400
    };
    // The value is decoded first and parsed after: %2B7 becomes "+7" and reads as 7, while a raw
    // +7 becomes " 7" and is refused, as surrounding spaces are not trimmed. Empty pairs between
    // ampersands are skipped. Unknown keys may repeat, but a known key may not, even with equal
    // values. A key with an empty value is an error and not null. The four long numbers are the
    // two ends of the 64-bit range and the first value beyond each, which must be refused and not
    // wrap round.
    const Case cases[] = {
        {"", R"({"company_id":null,"shop_id":null})"},
        {"?", R"({"company_id":null,"shop_id":null})"},
        {"?shop_id=7", R"({"company_id":null,"shop_id":7})"},
        {"?shop_id=%2B7", R"({"company_id":null,"shop_id":7})"},
        {"?shop_id=-3&company_id=4", R"({"company_id":4,"shop_id":-3})"},
        {"?other=1", R"({"company_id":null,"shop_id":null})"},
        {"?other=1&other=2&x", R"({"company_id":null,"shop_id":null})"},
        {"?shop%5Fid=4", R"({"company_id":null,"shop_id":4})"},  // keys are decoded too
        {"?&&shop_id=2&", R"({"company_id":null,"shop_id":2})"},
        {"?shop_id=9223372036854775807", R"({"company_id":null,"shop_id":9223372036854775807})"},
        {"?shop_id=-9223372036854775808", R"({"company_id":null,"shop_id":-9223372036854775808})"},
        {"?shop_id=+7", nullptr},  // '+' is a space
        {"?shop_id=abc", nullptr},
        {"?shop_id=", nullptr},
        {"?shop_id", nullptr},
        {"?shop_id=1&shop_id=2", nullptr},
        {"?shop_id=1&shop_id=1", nullptr},
        {"?company_id=x", nullptr},
        {"?shop_id=%207", nullptr},
        {"?shop_id=7%20", nullptr},
        {"?shop_id=-", nullptr},
        {"?shop_id=1.0", nullptr},
        {"?shop_id=9223372036854775808", nullptr},
        {"?shop_id=-9223372036854775809", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Accepted cases raise the counter, so each refusal is compared with the count just before
        // its own request.
        int before = hits_;
        HttpReply r = call("GET", std::string("/api/shops") + c.query);
        if (c.echo) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, c.echo);
        } else {
            EXPECT_EQ(r.status, 400);
            EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
            ASSERT_NE(r.header("Content-Type"), nullptr);
            EXPECT_EQ(*r.header("Content-Type"), kPlainText);
            EXPECT_EQ(hits_, before);
        }
    }
}

TEST_F(RestFrame, PathParameters) {
    const std::string shop = R"({"name":"a"})";
    struct Case {
        const char* method;
        const char* target;
        std::string body;
        int status;
        const char* reply;  // exact body, or the prefix of a refusal
    };
    // Unlike in a query, '+' in a path stays a plus: /api/shops/+5 gives id 5, and "+x" in a text
    // segment comes back unchanged. Percent escapes are decoded before parsing, so %2D5 is -5, and
    // %FF is refused for numbers and text alike because the result is not UTF-8. Numbers are
    // decimal only, so 0x4 fails, as does 9223372036854775808, one above the largest 64-bit value.
    const Case cases[] = {
        {"PUT", "/api/shops/-1", shop, 200, R"({"id":-1,"shop":{"name":"a","note":null,"priority":0}})"},
        {"PUT", "/api/shops/%2D5", shop, 200, R"({"id":-5,"shop":{"name":"a","note":null,"priority":0}})"},
        {"PUT", "/api/shops/+5", shop, 200, R"({"id":5,"shop":{"name":"a","note":null,"priority":0}})"},
        {"PUT", "/api/shops/12x", shop, 400, "Invalid URL: "},
        {"PUT", "/api/shops/12x", "{", 400, "Invalid URL: "},  // the path is read before the body
        {"PUT", "/api/shops/9223372036854775808", shop, 400, "Invalid URL: "},
        {"PUT", "/api/shops/%FF", shop, 400, "Invalid URL: "},
        {"DELETE", "/api/shops/abc", "", 400, "Invalid URL: "},
        {"DELETE", "/api/shops/3", "", 204, ""},
        {"PUT", "/api/values/%D0%BA%D0%BB+x/4", R"({"a":"1"})", 200, R"({"id":4,"type":"кл+x","values":{"a":"1"}})"},
        {"PUT", "/api/values/%FF/4", R"({"a":"1"})", 400, "Invalid URL: "},
        {"PUT", "/api/values/t/0x4", R"({"a":"1"})", 400, "Invalid URL: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
        int before = hits_;
        // An empty body marks the DELETE cases, which are sent without a Content-Type; the PUT
        // cases need the JSON type or they would be refused with 415.
        HttpReply r = c.body.empty() ? call(c.method, c.target) : call_json(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 400) {
            EXPECT_TRUE(r.body.starts_with(c.reply)) << r.body;
            EXPECT_EQ(*r.header("Content-Type"), kPlainText);
            EXPECT_EQ(hits_, before);
        } else {
            EXPECT_EQ(r.body, c.reply);
        }
    }
}

TEST_F(RestFrame, JsonBodies) {
    // The two prefixes go with two statuses: 400 when the body is not JSON at all, 422 when it is
    // JSON of the wrong shape.
    constexpr const char* kSyntax = "Failed to parse the request body as JSON: ";
    constexpr const char* kData = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        const char* target;
        const char* content_type;  // nullptr: no header
        const char* body;
        int status;
        const char* reply;  // exact body, or the prefix of a refusal
        // The default is found at position 0 of any text, so cases that name no reason pass the
        // search below.
        const char* reason = "";  // part of a refusal's reason
    };
    // The content type is judged by its essence, without regard to case, parameters or outer
    // spaces; a "+json" type needs a valid name before the suffix and must belong to application.
    // Text after the JSON value is a syntax error. Object keys may come in any order and unknown
    // ones are ignored, but a repeated known key is refused. An array fills fields by position and
    // may stop early: ["Склад",3] leaves note null, while four elements are too many for three
    // fields. An error inside a batch names the index of the element.
    const Case cases[] = {
        {"/api/shops", nullptr, R"({"name":"a"})", 415, "Expected request with `Content-Type: application/json`"},
        {"/api/shops", "text/plain", R"({"name":"a"})", 415, "Expected request with `Content-Type: application/json`"},
        {"/api/shops", "application/jsonx", R"({"name":"a"})", 415, "Expected request with `Content-Type: application/json`"},
        {"/api/shops", "application/json; charset=utf-8", R"({"name":"a"})", 201, R"({"name":"a","priority":0,"note":null})"},
        {"/api/shops", "Application/JSON", R"({"name":"a"})", 201, R"({"name":"a","priority":0,"note":null})"},
        // JSON-based types of the application tree are JSON too.
        {"/api/shops", "application/vnd.api+json", R"({"name":"a"})", 201, R"({"name":"a","priority":0,"note":null})"},
        {"/api/shops", "application/problem+json; charset=utf-8", R"({"name":"a"})", 201,
         R"({"name":"a","priority":0,"note":null})"},
        {"/api/shops", "APPLICATION/LD+JSON", R"({"name":"a"})", 201, R"({"name":"a","priority":0,"note":null})"},
        {"/api/shops", " application/merge-patch+json ;q=1", R"({"name":"a"})", 201,
         R"({"name":"a","priority":0,"note":null})"},
        {"/api/shops", "application/+json", R"({"name":"a"})", 415, "Expected request with `Content-Type: application/json`"},
        {"/api/shops", "application/vnd api+json", R"({"name":"a"})", 415, "Expected request with `Content-Type: application/json`"},
        {"/api/shops", "application/x+jsonx", R"({"name":"a"})", 415, "Expected request with `Content-Type: application/json`"},
        {"/api/shops", "application/json-seq", R"({"name":"a"})", 415, "Expected request with `Content-Type: application/json`"},
        {"/api/shops", "text/vnd.api+json", R"({"name":"a"})", 415, "Expected request with `Content-Type: application/json`"},
        {"/api/shops", "application/vnd.api+json", "{", 400, kSyntax},
        {"/api/shops", "application/json", "{", 400, kSyntax},
        {"/api/shops", "application/json", "", 400, kSyntax},
        {"/api/shops", "application/json", R"({"name":"a"} x)", 400, kSyntax},
        {"/api/shops", "application/json", "{}", 422, kData, "missing field `name`"},
        {"/api/shops", "application/json", R"({"name":5})", 422, kData, "`name`"},
        {"/api/shops", "application/json", R"({"name":null})", 422, kData, "`name`"},
        {"/api/shops", "application/json", R"({"name":"a","name":"b"})", 422, kData, "duplicate field `name`"},
        {"/api/shops", "application/json", "[]", 422, kData},
        {"/api/shops", "application/json", R"(["a",1,null,4])", 422, kData},
        {"/api/shops", "application/json", R"(["a",true])", 422, kData, "`priority`"},
        {"/api/shops", "application/json", "null", 422, kData},
        {"/api/shops", "application/json", R"(["Склад",3])", 201, R"({"name":"Склад","priority":3,"note":null})"},
        {"/api/shops", "application/json", R"({"note":"n","extra":[1],"name":"Склад"})", 201,
         R"({"name":"Склад","priority":0,"note":"n"})"},
        {"/api/options", "application/json", "[]", 200, R"({"archived":false,"limit":10})"},
        {"/api/options", "application/json", "[true]", 200, R"({"archived":true,"limit":10})"},
        {"/api/options", "application/json", "{}", 200, R"({"archived":false,"limit":10})"},
        {"/api/batch", "application/json", R"([{"name":"a"},["b",2]])", 200,
         R"([{"name":"a","priority":0,"note":null},{"name":"b","priority":2,"note":null}])"},
        {"/api/batch", "application/json", R"([{"name":1}])", 422, kData, "index 0"},
        {"/api/batch", "application/json", R"({"name":"a"})", 422, kData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.body);
        int before = hits_;
        test::Headers headers;
        // A null type sends no header at all, which must be refused just like a wrong one.
        if (c.content_type) headers.emplace_back("Content-Type", c.content_type);
        HttpReply r = call("POST", c.target, headers, c.body);
        EXPECT_EQ(r.status, c.status);
        if (c.status >= 400) {
            EXPECT_TRUE(r.body.starts_with(c.reply)) << r.body;
            EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
            EXPECT_EQ(*r.header("Content-Type"), kPlainText);
            // The body must be refused before the handler runs, whichever of 415, 400 or 422 is
            // the cause.
            EXPECT_EQ(hits_, before);
        } else {
            EXPECT_EQ(r.body, c.reply);
            EXPECT_EQ(*r.header("Content-Type"), "application/json");
        }
    }
}

TEST_F(RestFrame, HandlerReplies) {
    // The text joins the wording of the error kind with the detail the handler gave, "запись 7";
    // the kind is repeated as a separate key for programs.
    constexpr const char* kNotFound = R"({"error":"не найдено: запись 7","kind":"not_found"})";
    // The offending text is a single byte, hence index 0.
    constexpr const char* kNotUtf8 = "invalid UTF-8 byte at index 0: 0xFF";
    struct Case {
        const char* target;
        int status;
        const char* reply;
        const char* content_type;
    };
    // The content type tells the two sources of failure apart: errors of the application are JSON,
    // while refusals of the frame and failures of the writer are plain text.
    const Case cases[] = {
        {"/api/missing/7", 404, kNotFound, "application/json"},
        // A hand-written route: an error by TRY or by hand is the reply of its kind, a refusal
        // of the frame plain text with its own status.
        {"/api/manual/7", 404, kNotFound, "application/json"},
        {"/api/manual/5", 200, R"({"id":5})", "application/json"},
        {"/api/manual/x", 400, "Invalid URL: cannot parse `x` to an i64: invalid digit found in string", kPlainText},
        // Records inside a composed object in ascending order of names; a bare array (the
        // batch route) keeps the declared order.
        {"/api/results", 200, R"({"results":[{"name":"b","note":"n","priority":2}]})", "application/json"},
        // Text that is not UTF-8 fails the writer, be it a record's, a tree's or a hand-written reply.
        {"/api/not-utf8", 500, kNotUtf8, kPlainText},
        {"/api/not-utf8-tree", 500, kNotUtf8, kPlainText},
        {"/api/manual-not-utf8", 500, kNotUtf8, kPlainText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        HttpReply r = call("GET", c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
        ASSERT_NE(r.header("Content-Type"), nullptr);
        EXPECT_EQ(*r.header("Content-Type"), c.content_type);
    }
}

TEST_F(RestFrame, BodyLimit) {
    // A body of exactly the limit is read; one byte more is refused unread. The bulk goes in a
    // key the record does not read, as a name that long is refused by its own bound.
    const std::string frame = R"({"name":"a","pad":""})";
    // The padding is the limit less the 21 bytes around it: 2097152 - 21 = 2097131 letters, which
    // makes the whole body exactly the limit.
    std::string at_limit = R"({"name":"a","pad":")" + std::string(api::kBodyLimit - frame.size(), 'a') + R"("})";
    // The limit is pinned as a number, 2 MiB, so a change of the constant fails here and is not
    // silently followed by the test.
    ASSERT_EQ(at_limit.size(), 2097152u);
    HttpReply ok = call_json("POST", "/api/shops", at_limit);
    EXPECT_EQ(ok.status, 201);
    EXPECT_EQ(hits_, 1);

    // A trailing space is still valid JSON, so the length alone can be the reason for the refusal.
    std::string over = at_limit + " ";
    HttpReply refused = call_json("POST", "/api/shops", over);
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(*refused.header("Content-Type"), kPlainText);
    EXPECT_EQ(hits_, 1);

    HttpClient client(port());
    // Sent raw to control the framing: "zz" is not a hexadecimal chunk size, so the body breaks
    // off while it is being read. The answer is 400 and not 413, though both share the start of
    // their text. Host has to carry the port, or the request would be stopped with 403 before its
    // body matters.
    client.send_raw("POST /api/shops HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                    "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    HttpReply broken = client.read_reply();
    EXPECT_EQ(broken.status, 400);
    EXPECT_TRUE(broken.body.starts_with("Failed to buffer the request body: ")) << broken.body;
    EXPECT_EQ(hits_, 1);
}

TEST_F(RestFrame, HostHeader) {
    const std::string p = std::to_string(port());
    struct Case {
        std::string head;  // request line and headers
        int status;
    };
    const Case cases[] = {
        {"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n", 200},
        {"GET /api/health HTTP/1.1\r\nHost: localhost:" + p + "\r\n", 200},
        {"GET /api/health HTTP/1.1\r\nHost: LocalHost:" + p + "\r\n", 200},
        {"GET /api/health HTTP/1.1\r\nHost: evil.example\r\n", 403},
        {"GET /api/health HTTP/1.1\r\nHost: evil.example:" + p + "\r\n", 403},
        {"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n", 403},
        {"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port() == 1 ? 2 : port() - 1) + "\r\n", 403},
        {"GET /api/health HTTP/1.1\r\n", 403},
        {"GET /api/health HTTP/1.0\r\n", 403},
        {"GET /api/unknown HTTP/1.1\r\nHost: evil.example\r\n", 403},  // refused before routing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        HttpClient client(port());
        // Each head ends with the line break of its last line; this adds the blank line that
        // closes the headers.
        client.send_raw(c.head + "\r\n");
        HttpReply r = client.read_reply();
        EXPECT_EQ(r.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(r.body, "Host not allowed");
            EXPECT_EQ(*r.header("Content-Type"), kPlainText);
        } else {
            EXPECT_EQ(r.body, kHealth);
        }
    }
}

TEST_F(RestFrame, KeepAliveServesSeveralRequestsOnOneConnection) {
    HttpClient client(port());
    EXPECT_EQ(client.get("/api/health").body, kHealth);
    // A request with a body in the middle of the series: had the server left part of it unread,
    // the next request would not be understood.
    EXPECT_EQ(client.send_json("POST", "/api/shops", R"({"name":"a"})").status, 201);
    EXPECT_EQ(client.get("/api/shops?shop_id=2").status, 200);
    HttpReply last = client.request("GET", "/api/health", {{"Connection", "close"}});
    EXPECT_EQ(last.status, 200);
    // The reply to "Connection: close" must arrive whole first, and only then may the server end
    // the connection.
    EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(RestFrame, PoisonedLockClosesTheConnectionWithoutReply) {
    // More faults than worker threads: none of them takes a worker down.
    for (int i = 0; i < 4; ++i) {
        HttpClient client(port());
        client.send_raw("GET /api/poisoned HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n\r\n");
        // The connection ends before a reply arrives, which the client reports by throwing.
        EXPECT_THROW(client.read_reply(), std::runtime_error);
    }
    EXPECT_EQ(call("GET", "/api/health").body, kHealth);
}

// Stands outside the fixture because it starts two servers itself and uses the application's full
// router.
TEST(RestServer, ReadsItsPortAndReportsStatus) {
    test::TempDir dir;
    auto db = db::open_database(dir.file("tarvik.db"));
    ASSERT_TRUE(db);
    AppState state = build_app_state(std::move(*db), SyncConfig::json_defaults(), dir.path() / "config.json",
                                     dir.path() / "tarvik.db");
    net::Runtime rt(2);
    auto first = api::start_rest_server(rt, state, app::build_api_router(), 0);
    ASSERT_TRUE(first) << first.error().display();
    const std::uint16_t taken = (*first)->port();
    // Starting the server also records its address in the shared state. A missing entry makes at()
    // throw, which fails the test too.
    EXPECT_EQ(state.service_status->lock()->at("rest"), "127.0.0.1:" + std::to_string(taken));

    // Without an override the configured port is used; that one is taken now.
    state.config->write()->api_port = taken;
    // The first server must still be listening here, as its hold on the port is what makes this
    // start fail. The failure comes back as an Io error and not as an exception.
    auto second = api::start_rest_server(rt, state, app::build_api_router());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::Io);
    (*first)->close();
}

}  // namespace
