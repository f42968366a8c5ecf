// Contact grants through their commands: the manual grant's end time and reason, the refusals,
// a re-grant that changes nothing, revocation with its effect on requests and its event, the
// list, and the order in which requests, grants, sessions and denials decide a viewer's access.
#include "clients/clients_app.h"

#include <chrono>
#include <functional>

#include "access/grants.h"
#include "core/time.h"

using namespace tarvik;
using json::Json;

namespace {

constexpr const char* kGrantPast = "2000-01-01T00:00:00+00:00";
constexpr const char* kGrantFuture = "2999-01-01T00:00:00+00:00";

std::string hours_from_now(int h) { return format_rfc3339(std::chrono::system_clock::now() + std::chrono::hours(h)); }

class Grants : public test::ClientsApp {
protected:
    void SetUp() override {
        ClientsApp::SetUp();
        boss_ = user_with("boss", {});
        card_ = card("Анна", "+7 912 345-67-89", boss_);
    }
    static Json grant_args(std::int64_t client, std::int64_t user, Json ttl = nullptr,
                           Json reason = "звонок по заказу") {
        return {{"clientId", client}, {"userId", user}, {"ttlHours", ttl}, {"reason", reason}};
    }
    test::CommandReply grant(std::int64_t client, std::int64_t user, Json ttl = nullptr) {
        return call("grant_client_contact", grant_args(client, user, ttl).dump());
    }
    test::CommandReply revoke(std::int64_t client, std::int64_t user) {
        return call("revoke_client_contact", Json{{"clientId", client}, {"userId", user}}.dump());
    }
    void raw_grant(std::int64_t client, std::int64_t user, const char* source, std::optional<std::string> expires = {},
                   std::optional<std::string> revoked = {}, std::optional<std::int64_t> by = {}) {
        auto db = lock_db(state());
        auto r = db->execute(
            "INSERT INTO client_contact_grants (client_id, user_id, granted_by_id, granted_at, source, expires_at, "
            "revoked_at) VALUES (?1, ?2, ?3, 't', ?4, ?5, ?6)",
            client, user, by, std::string(source), expires, revoked);
        EXPECT_TRUE(r) << r.error().display();
    }
    void session(std::int64_t owner, std::int64_t participant) {
        exec(
            fmt::format("INSERT INTO client_collab_sessions (owner_id, starts_at, expires_at) VALUES ({}, 't', '{}');"
                        "INSERT INTO client_collab_participants (session_id, user_id, invited_at, accepted_at) "
                        "VALUES (last_insert_rowid(), {}, 't', 't')",
                        owner, kGrantFuture, participant));
    }
    std::string events() {
        auto db = lock_db(state());
        auto st = db->query(
            "SELECT action || ':' || json_extract(changes, '$.target_user_id') || ':' || "
            "json_extract(changes, '$.source') FROM audit_log WHERE entity_type = 'contact_access' ORDER BY id");
        std::string out;
        while (*st->step()) out += (out.empty() ? "" : ",") + st->col_text(0);
        return out;
    }
    std::int64_t boss_ = 0, card_ = 0;
};

TEST_F(Grants, AManualGrantsEndTimeAndReason) {
    struct Case {
        Json ttl;
        Json reason;
        const char* refusal;  // nullptr: granted
        const char* expiry;   // "none", "24h" or "720h"
    };
    const Case cases[] = {
        {24, "звонок по заказу", nullptr, "24h"},
        {720, "звонок по заказу", nullptr, "720h"},
        {0, "звонок по заказу", nullptr, "none"},
        {-3, "звонок по заказу", nullptr, "none"},
        {nullptr, "  десятьбукв  ", nullptr, "none"},  // ten letters, counted as characters
        {721, "звонок по заказу", "срок доступа не больше 720 часов", nullptr},
        {1000000000000, "звонок по заказу", "срок доступа не больше 720 часов", nullptr},
        {24, "  девятьбук  ", "причина слишком короткая: нужно не меньше 10 символов", nullptr},
        {24, nullptr, "причина слишком короткая: нужно не меньше 10 символов", nullptr},
    };
    sign_in("boss", "pw");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("ttl {} reason {}", c.ttl.dump(), c.reason.dump()));
        std::int64_t user = user_with(fmt::format("user{}", ++n), {});
        std::string low = hours_from_now(c.expiry && c.expiry[0] == '7' ? 720 : 24);
        auto r = call("grant_client_contact", grant_args(card_, user, c.ttl, c.reason).dump());
        std::string high = hours_from_now(c.expiry && c.expiry[0] == '7' ? 720 : 24);
        std::string where = fmt::format("FROM client_contact_grants WHERE user_id = {}", user);
        if (c.refusal) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.message(), c.refusal);
            EXPECT_EQ(count("SELECT COUNT(*) " + where), 0);
            continue;
        }
        ASSERT_TRUE(r.ok) << r.message();
        EXPECT_EQ(text("SELECT source || '|' || reason || '|' || granted_by_id " + where),
                  fmt::format("manual|{}|{}", c.reason.get<std::string>(), boss_));
        std::string expires = text("SELECT expires_at " + where);
        if (std::string_view(c.expiry) == "none") {
            EXPECT_EQ(expires, "<null>");
        } else {
            EXPECT_LE(low, expires);
            EXPECT_LE(expires, high);
        }
    }
}

TEST_F(Grants, EveryRefusalWithItsText) {
    std::int64_t other = user_with("other", {});
    std::int64_t leaver = user_with("leaver", {});
    exec(fmt::format("UPDATE users SET is_active = 0 WHERE id = {}", leaver));
    struct Case {
        const char* user;
        const char* command;
        Json args;
        std::string message;
    };
    const std::string login = "требуется авторизация: требуется вход в систему";
    const Case cases[] = {
        {nullptr, "grant_client_contact", grant_args(card_, other), login},
        {"boss", "grant_client_contact", grant_args(999, other), "не найдено: клиент не найден: 999"},
        {"other", "grant_client_contact", grant_args(card_, other),
         "доступ запрещён: нет права выдавать доступ к контактам"},
        {"boss", "grant_client_contact", grant_args(card_, 999), "не найдено: пользователь не найден: 999"},
        {"boss", "grant_client_contact", grant_args(card_, leaver), "пользователь неактивен"},
        {nullptr, "revoke_client_contact", {{"clientId", card_}, {"userId", other}}, login},
        {"boss", "revoke_client_contact", {{"clientId", 999}, {"userId", other}}, "не найдено: клиент не найден: 999"},
        {"other",
         "revoke_client_contact",
         {{"clientId", card_}, {"userId", other}},
         "доступ запрещён: нет права отзывать доступ к контактам"},
        {"boss",
         "revoke_client_contact",
         {{"clientId", card_}, {"userId", other}},
         "не найдено: разрешение не найдено"},
        {nullptr, "list_client_contact_grants", Json::object(), login},
        {"boss", "list_client_contact_grants", {{"clientId", 999}}, "не найдено: клиент не найден: 999"},
        {"other",
         "list_client_contact_grants",
         {{"clientId", card_}},
         "доступ запрещён: нет права просматривать доступ к контактам клиента"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.user ? c.user : "-", c.command, c.args.dump()));
        if (c.user)
            sign_in(c.user, "pw");
        else
            ok("logout");
        auto r = call(c.command, c.args.dump());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message(), c.message);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM client_contact_grants"), 0);
    EXPECT_EQ(events(), "");
}

TEST_F(Grants, ARegrantOfALiveGrantWritesNothingAndAnExpiredOneIsReplaced) {
    std::int64_t anna = user_with("anna", {});
    std::int64_t vera = user_with("vera", {});
    std::string soon = hours_from_now(1);
    raw_grant(card_, anna, "manual", soon);
    raw_grant(card_, vera, "group", std::string(kGrantPast));
    sign_in("boss", "pw");
    ASSERT_TRUE(grant(card_, anna, 720).ok);
    ASSERT_TRUE(grant(card_, vera, 720).ok);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM client_contact_grants WHERE user_id = {}", anna)), 1);
    EXPECT_EQ(text(fmt::format("SELECT expires_at FROM client_contact_grants WHERE user_id = {}", anna)), soon);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM client_contact_grants WHERE user_id = {}", vera)), 2);
    EXPECT_EQ(events(), fmt::format("grant:{}:manual", vera));
}

TEST_F(Grants, RevokingEndsEveryRowOfThePairAndTheApprovedRequests) {
    std::int64_t anna = user_with("anna", {});
    std::int64_t vera = user_with("vera", {});
    raw_grant(card_, anna, "manual", std::string(kGrantPast));
    raw_grant(card_, anna, "group");
    exec(fmt::format("UPDATE client_contact_grants SET bulk_id = 'b1' WHERE source = 'group'"));
    raw_grant(card_, vera, "manual");
    exec(
        fmt::format("INSERT INTO client_contact_requests (client_id, requester_id, status, created_at) VALUES "
                    "({0}, {1}, 'approved', 't'), ({0}, {1}, 'rejected', 't'), ({0}, {1}, 'pending', 't'), ({0}, {2}, "
                    "'approved', 't')",
                    card_, anna, vera));
    sign_in("boss", "pw");
    ASSERT_TRUE(revoke(card_, anna).ok);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM client_contact_grants WHERE user_id = {} AND revoked_at IS NULL",
                                anna)),
              0);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM client_contact_grants WHERE user_id = {} AND revoked_at IS NULL",
                                vera)),
              1);
    EXPECT_EQ(text(fmt::format("SELECT group_concat(status) FROM (SELECT status FROM client_contact_requests "
                               "WHERE requester_id = {} ORDER BY id)",
                               anna)),
              "revoked,rejected,pending");
    EXPECT_EQ(text(fmt::format("SELECT status FROM client_contact_requests WHERE requester_id = {}", vera)),
              "approved");
    EXPECT_EQ(events(), fmt::format("revoke:{}:group", anna));
    EXPECT_EQ(revoke(card_, anna).message(), "не найдено: разрешение не найдено");
}

TEST_F(Grants, AGrantOrARevocationWhoseEventFailsWritesNothing) {
    std::int64_t anna = user_with("anna", {});
    raw_grant(card_, anna, "manual");
    std::int64_t vera = user_with("vera", {});
    sign_in("boss", "pw");
    exec("CREATE TEMP TRIGGER fail_event BEFORE INSERT ON main.audit_log BEGIN SELECT RAISE(ABORT, 'сбой'); END");
    EXPECT_FALSE(grant(card_, vera).ok);
    EXPECT_FALSE(revoke(card_, anna).ok);
    exec("DROP TRIGGER temp.fail_event");
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM client_contact_grants WHERE user_id = {}", vera)), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM client_contact_grants WHERE revoked_at IS NOT NULL"), 0);
}

TEST_F(Grants, TheListItsFlagsNamesAndWhoSeesWhat) {
    std::int64_t anna = user_with("anna", {});
    std::int64_t gone = user_with("gone", {});
    std::int64_t approver = user_with("approver", {"client:approve_contact"});
    std::int64_t foreign = card("Чужой", "1", approver);
    raw_grant(card_, anna, "group", std::string(kGrantPast), {}, gone);
    raw_grant(card_, anna, "manual", {}, std::string("t"), boss_);
    raw_grant(foreign, anna, "request", std::string(kGrantFuture), {}, approver);
    exec(fmt::format("DELETE FROM users WHERE id = {}", gone));

    sign_in("boss", "pw");
    Json live = ok("list_client_contact_grants", Json{{"clientId", card_}}.dump());
    ASSERT_EQ(live.size(), 1u);
    std::string keys;
    for (const auto& [k, v] : live[0].items()) keys += k + ",";
    EXPECT_EQ(keys,
              "id,client_id,client_name,user_id,user_name,granted_by_id,granted_by_name,granted_at,revoked_at,"
              "expires_at,source,source_label,reason,bulk_id,active,expired,");
    EXPECT_EQ(live[0]["client_name"], "Анна");
    EXPECT_EQ(live[0]["user_name"], "anna");
    EXPECT_EQ(live[0]["granted_by_id"], gone);
    EXPECT_TRUE(live[0]["granted_by_name"].is_null());
    EXPECT_EQ(live[0]["expires_at"], kGrantPast);
    EXPECT_EQ(live[0]["source_label"], "вся группа");
    EXPECT_TRUE(live[0]["bulk_id"].is_null());
    EXPECT_EQ(live[0]["active"], false);
    EXPECT_EQ(live[0]["expired"], true);

    Json all = ok("list_client_contact_grants", Json{{"clientId", card_}, {"includeRevoked", true}}.dump());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["revoked_at"], "t");  // newest first
    EXPECT_EQ(all[0]["granted_by_name"], "boss");
    EXPECT_EQ(all[0]["active"], false);
    EXPECT_EQ(all[0]["expired"], false);

    // Without a card: what the user gave or holds, unless he approves, then everything.
    EXPECT_EQ(ok("list_client_contact_grants").size(), 0u);
    EXPECT_EQ(ok("list_client_contact_grants", R"({"includeRevoked":true})").size(), 1u);
    sign_in("anna", "pw");
    EXPECT_EQ(ok("list_client_contact_grants").size(), 2u);
    sign_in("approver", "pw");
    Json approved = ok("list_client_contact_grants");
    ASSERT_EQ(approved.size(), 2u);
    EXPECT_EQ(approved[0]["client_name"], "Чужой");
    EXPECT_EQ(approved[0]["active"], true);
}

// The order in which the rows of requests, grants and sessions and a viewer's denials decide
// what he sees, each case on its own card with its own viewer. `boss` owns the cards.
TEST_F(Grants, WhatDecidesTheAccessOfAViewer) {
    const std::string soon = hours_from_now(2);
    struct Subject {
        std::int64_t card = 0;
        std::int64_t viewer = 0;
        std::string name;
    };
    using Setup = std::function<void(const Subject&)>;
    auto ask = [this](std::int64_t card, const std::string& name) {
        sign_in(name, "pw");
        std::int64_t id = ok("request_client_contact", Json{{"clientId", card}}.dump())["id"];
        sign_in("boss", "pw");
        return id;
    };
    auto approve = [this](std::int64_t request) {
        ASSERT_TRUE(call("decide_client_contact_request", Json{{"requestId", request}, {"approve", true}}.dump()).ok);
    };
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        Setup setup;
        const char* access;
        Json source;
        bool expired;
        Json request_status;
        Json expires_at = nullptr;  // checked when not null
    };
    const std::vector<Case> cases = {
        {"nothing", {}, [](const Subject&) {}, "none", nullptr, false, nullptr},
        {"a manual grant",
         {},
         [&](const Subject& s) { ASSERT_TRUE(grant(s.card, s.viewer).ok); },
         "grant",
         "manual",
         false,
         nullptr},
        {"revoked",
         {},
         [&](const Subject& s) {
             ASSERT_TRUE(grant(s.card, s.viewer).ok);
             ASSERT_TRUE(revoke(s.card, s.viewer).ok);
         },
         "none",
         nullptr,
         false,
         nullptr},
        {"granted again after a revocation",
         {},
         [&](const Subject& s) {
             ASSERT_TRUE(grant(s.card, s.viewer).ok);
             ASSERT_TRUE(revoke(s.card, s.viewer).ok);
             ASSERT_TRUE(grant(s.card, s.viewer, 5).ok);
         },
         "grant",
         "manual",
         false,
         nullptr},
        {"the latest grant expired",
         {},
         [&](const Subject& s) { raw_grant(s.card, s.viewer, "group", kGrantPast); },
         "none",
         "group",
         true,
         nullptr,
         kGrantPast},
        {"granted again after expiry",
         {},
         [&](const Subject& s) {
             raw_grant(s.card, s.viewer, "group", kGrantPast);
             ASSERT_TRUE(grant(s.card, s.viewer).ok);
         },
         "grant",
         "manual",
         false,
         nullptr},
        {"a newer revoked row hides an older live one",
         {},
         [&](const Subject& s) {
             raw_grant(s.card, s.viewer, "manual");
             raw_grant(s.card, s.viewer, "role", {}, std::string("t"));
         },
         "none",
         nullptr,
         false,
         nullptr},
        {"a re-grant does not extend a live grant",
         {},
         [&](const Subject& s) {
             raw_grant(s.card, s.viewer, "shop", soon);
             ASSERT_TRUE(grant(s.card, s.viewer, 720).ok);
         },
         "grant",
         "shop",
         false,
         nullptr,
         soon},
        {"a session",
         {},
         [&](const Subject& s) { session(boss_, s.viewer); },
         "collaboration",
         "session",
         false,
         nullptr},
        {"a session over a revoked grant",
         {},
         [&](const Subject& s) {
             raw_grant(s.card, s.viewer, "manual", {}, std::string("t"));
             session(boss_, s.viewer);
         },
         "collaboration",
         "session",
         false,
         nullptr},
        {"a denied view closes a live grant",
         {"!client:view_contacts"},
         [&](const Subject& s) { ASSERT_TRUE(grant(s.card, s.viewer).ok); },
         "none",
         nullptr,
         false,
         nullptr},
        {"a denied request closes a session",
         {"!client:request_contact"},
         [&](const Subject& s) { session(boss_, s.viewer); },
         "none",
         nullptr,
         false,
         nullptr},
        {"the permission", {"client:view_contacts"}, [](const Subject&) {}, "permission", nullptr, false, nullptr},
        {"a pending request",
         {"client:request_contact"},
         [&](const Subject& s) { ask(s.card, s.name); },
         "none",
         nullptr,
         false,
         "pending"},
        {"an approved request",
         {"client:request_contact"},
         [&](const Subject& s) {
             std::int64_t id = ask(s.card, s.name);
             approve(id);
         },
         "grant",
         "request",
         false,
         "approved"},
        {"an approved request revoked",
         {"client:request_contact"},
         [&](const Subject& s) {
             std::int64_t id = ask(s.card, s.name);
             approve(id);
             ASSERT_TRUE(revoke(s.card, s.viewer).ok);
         },
         "none",
         nullptr,
         false,
         "revoked"},
        {"asking again after a revocation",
         {"client:request_contact"},
         [&](const Subject& s) {
             std::int64_t id = ask(s.card, s.name);
             approve(id);
             ASSERT_TRUE(revoke(s.card, s.viewer).ok);
             ask(s.card, s.name);
         },
         "none",
         nullptr,
         false,
         "pending"},
    };
    sign_in("boss", "pw");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = fmt::format("viewer{}", ++n);
        std::int64_t viewer = user_with(name, c.entries);
        std::int64_t client = card(fmt::format("Карточка {}", n), "+7 900 000-00-00", boss_);
        c.setup({client, viewer, name});
        sign_in(name, "pw");
        Json info = ok("client_contact_access", Json{{"clientId", client}}.dump());
        EXPECT_EQ(info["access"], c.access);
        EXPECT_EQ(info["source"], c.source);
        EXPECT_EQ(info["expired"], c.expired);
        EXPECT_EQ(info["request_status"], c.request_status);
        if (!c.expires_at.is_null()) {
            EXPECT_EQ(info["expires_at"], c.expires_at);
        }
        sign_in("boss", "pw");
    }
}

}  // namespace
