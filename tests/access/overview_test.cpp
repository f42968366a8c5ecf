// One user's contact-access overview, the disclosure log and the closing of run-out sessions,
// through the commands as the page calls them.
#include "clients/clients_app.h"

#include <chrono>

#include "access/grants.h"
#include "access/overview.h"
#include "access/store.h"
#include "core/time.h"
#include "db/audit.h"

using namespace tarvik;
using json::Json;

namespace {

// Now moved by that many hours, in the stored form.
std::string hours_from_now(double hours) {
    using namespace std::chrono;
    // A double count of hours allows fractions and negative shifts, so -1 becomes minus 3600
    // seconds and lands in the past. The cast then drops anything finer than a nanosecond.
    auto shift = duration_cast<nanoseconds>(duration<double, std::ratio<3600>>(hours));
    // The clock's own tick differs between platforms, so the current time is brought to
    // nanoseconds before the shift is added and the formatter gets one fixed type.
    return format_rfc3339(time_point_cast<nanoseconds>(system_clock::now()) + shift);
}

// Fixture with two ordinary users, each owning one card. Its helpers write rows straight into the
// tables, because the tests need states the commands would not produce on request: times already
// past, odd audit text, sessions of other people. The tests then sign in and read the result
// through the commands.
class Overview : public test::ClientsApp {
protected:
    // The base set-up has to run first, since users and cards are created in the application it
    // prepares. Neither user gets a permission, so what they can do comes from owning a card or
    // from being signed in.
    void SetUp() override {
        ClientsApp::SetUp();
        owner();
        me_ = user_with("me", {});
        other_ = user_with("other", {});
        mine_ = card("Мой клиент", "+7 900 000-00-01", me_);
        theirs_ = card("Чужой клиент", "+7 900 000-00-02", other_);
    }
    // The lock is held until the return, so the row id is read under the same lock as the insert
    // it belongs to. A failed statement marks the test as failed but does not stop it, so the id
    // returned then is not that of a new row.
    std::int64_t insert(const std::string& sql, auto... args) {
        auto db = lock_db(state());
        auto r = db->execute(sql, args...);
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().display());
        return db->last_insert_rowid();
    }
    // The grant is on the other user's card and given by that user, whoever receives it. An absent
    // optional is stored as NULL, which for the expiry means "until revoked".
    std::int64_t grant(std::int64_t user, std::optional<std::string> expires, std::optional<std::string> revoked = {}) {
        return insert(
            "INSERT INTO client_contact_grants (client_id, user_id, granted_by_id, granted_at, source, expires_at, "
            "revoked_at) VALUES (?1, ?2, ?3, ?4, 'manual', ?5, ?6)",
            theirs_, user, other_, now_rfc3339(), expires, revoked);
    }
    // The start is the present moment even when the expiry lies in the past. The status is set
    // independently of the times, so a session can have run out and still be stored as "active".
    std::int64_t session(std::int64_t owner, const std::string& expires, const std::string& status = "active") {
        return insert(
            "INSERT INTO client_collab_sessions (owner_id, topic, starts_at, expires_at, status) "
            "VALUES (?1, 'тема', ?2, ?3, ?4)",
            owner, now_rfc3339(), expires, status);
    }
    // Filling accepted_at makes the user someone who joined, not merely someone invited. The 't'
    // is filler text and not a time.
    void participant(std::int64_t session, std::int64_t user) {
        insert(
            "INSERT INTO client_collab_participants (session_id, user_id, invited_at, accepted_at) "
            "VALUES (?1, ?2, 't', 't')",
            session, user);
    }
    // Writing the row directly gives a request any status without a decision, a grant or an event
    // beside it, so the counts depend on this row alone.
    std::int64_t request(std::int64_t client, std::int64_t requester, const std::string& status) {
        return insert(
            "INSERT INTO client_contact_requests (client_id, requester_id, status, created_at) "
            "VALUES (?1, ?2, ?3, ?4)",
            client, requester, status, now_rfc3339());
    }
    // The changes go in as raw text, which lets a test store malformed JSON or fields of the wrong
    // type. An absent actor becomes NULL.
    std::int64_t audit(const std::string& action, const std::string& entity_id, const std::string& changes,
                       std::optional<std::int64_t> actor) {
        return insert(
            "INSERT INTO audit_log (entity_type, entity_id, action, changes, user_id, timestamp) "
            "VALUES ('contact_access', ?1, ?2, ?3, ?4, ?5)",
            entity_id, action, changes, actor, now_rfc3339());
    }
    void sign_in_as(const char* name) { sign_in(name, "pw"); }

    std::int64_t me_ = 0, other_ = 0, mine_ = 0, theirs_ = 0;
};

// The expected figures are added up from the table while its rows are inserted, then compared with
// the reply. A new case therefore needs its own contribution stated correctly in the row.
TEST_F(Overview, CountsEachGrantScopeRequestAndSessionOnce) {
    // Each grant of `me` (or of another user) and the figures it adds to.
    struct GrantCase {
        const char* what;
        std::optional<double> expires_in_hours;  // none: until revoked
        bool revoked;
        bool mine;
        // The three figures are not exclusive: a grant ending in 47 hours is both active and
        // expiring soon, while an ended one counts as expired alone.
        int active, soon, expired;
        bool blank = false;  // unset times stored as empty text rather than NULL
    };
    // The cases at 47 and 49 hours put the "soon" limit between them. Revocation outweighs expiry,
    // so a grant both revoked and ended adds nothing. The sums come to 4 active, 1 soon and 1
    // expired.
    const GrantCase grants[] = {
        {"until revoked", std::nullopt, false, true, 1, 0, 0},
        {"ends in 47 h", 47, false, true, 1, 1, 0},
        {"ends in 49 h", 49, false, true, 1, 0, 0},
        {"ended an hour ago", -1, false, true, 0, 0, 1},
        {"revoked", std::nullopt, true, true, 0, 0, 0},
        {"revoked and ended", -1, true, true, 0, 0, 0},
        {"someone else's", 10, false, false, 0, 0, 0},
        {"unset times as empty text", std::nullopt, false, true, 1, 0, 0, true},
    };
    int active = 0, soon = 0, expired = 0;
    std::vector<std::int64_t> listed;  // newest first
    for (const auto& g : grants) {
        std::optional<std::string> expires, revoked;
        // One chained assignment makes both times empty text. It comes before the next two lines
        // so that a case giving a real time would still override it.
        if (g.blank) expires = revoked = "";
        if (g.expires_in_hours) expires = hours_from_now(*g.expires_in_hours);
        if (g.revoked) revoked = now_rfc3339();
        std::int64_t id = grant(g.mine ? me_ : other_, expires, revoked);
        active += g.active;
        soon += g.soon;
        expired += g.expired;
        // Putting each id at the front gives the newest-first order. Ended grants stay in the list
        // and revoked ones do not, so five of the eight ids are expected.
        if (g.mine && !g.revoked) listed.insert(listed.begin(), id);
    }
    // Scopes: only the owner's unrevoked ones that have not ended count.
    const std::string scope_sql =
        "INSERT INTO client_contact_grant_scopes (owner_id, target_kind, granted_at, expires_at, revoked_at) "
        "VALUES (?1, 'group', 't', ?2, ?3)";
    using Opt = std::optional<std::string>;
    // This scope without an end and the next one ending in five hours make up the expected 2. The
    // others are ended, revoked or owned by somebody else.
    insert(scope_sql, me_, Opt{}, Opt{});
    insert(scope_sql, me_, Opt{hours_from_now(5)}, Opt{});
    insert(scope_sql, me_, Opt{hours_from_now(-5)}, Opt{});
    insert(scope_sql, me_, Opt{}, Opt{now_rfc3339()});
    insert(scope_sql, other_, Opt{}, Opt{});
    // Requests: mine on another's card, and others' on my card.
    request(theirs_, me_, "pending");
    // An approved request is no longer waiting, so it must leave pending_outgoing at 1.
    request(theirs_, me_, "approved");
    std::int64_t waiting = request(mine_, other_, "pending");
    request(mine_, other_, "rejected");
    // Sessions: one I run, one I joined that ran out, one of others without me.
    std::int64_t running = session(me_, hours_from_now(3));
    // Its stored status is still "active" although its time passed an hour ago. The reply must
    // therefore judge activity by the expiry as well as by the status.
    std::int64_t ran_out = session(other_, hours_from_now(-1));
    participant(ran_out, me_);
    session(other_, hours_from_now(3));

    sign_in_as("me");
    Json o = ok("my_contact_access_overview");
    // The names are collected in the order the reply holds them and compared as a sequence, so
    // moving a field fails the test just as removing one does.
    std::vector<std::string> keys;
    for (const auto& [k, v] : o.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"active_grants", "expiring_soon", "expired_grants", "pending_outgoing",
                                              "pending_incoming", "active_sessions", "owned_scopes", "grants",
                                              "sessions", "incoming"}));
    EXPECT_EQ(o["active_grants"], active);
    EXPECT_EQ(o["expiring_soon"], soon);
    EXPECT_EQ(o["expired_grants"], expired);
    EXPECT_EQ(o["owned_scopes"], 2);
    EXPECT_EQ(o["pending_outgoing"], 1);
    EXPECT_EQ(o["pending_incoming"], 1);
    EXPECT_EQ(o["active_sessions"], 1);

    std::vector<std::int64_t> got;
    for (const auto& g : o["grants"]) {
        got.push_back(g["id"].get<std::int64_t>());
        EXPECT_EQ(g["user_id"], me_);
    }
    EXPECT_EQ(got, listed);
    // The run-out session is listed but not counted as active, and the session of others without
    // me does not appear. The session inserted later is expected first.
    ASSERT_EQ(o["sessions"].size(), 2u);
    EXPECT_EQ(o["sessions"][0]["id"], ran_out);
    EXPECT_EQ(o["sessions"][0]["active"], false);
    EXPECT_EQ(o["sessions"][1]["id"], running);
    EXPECT_EQ(o["sessions"][1]["active"], true);
    ASSERT_EQ(o["incoming"].size(), 1u);
    EXPECT_EQ(o["incoming"][0]["id"], waiting);

    ok("logout");
    auto r = call("my_contact_access_overview");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message(), "требуется авторизация: требуется вход в систему");
}

// Three events go in through the access module, five as raw audit rows and one through a real
// revocation. The reader's log is then compared row by row, including what is shown when the
// stored details cannot be used.
TEST_F(Overview, LogListsEveryEventWithItsLabelsAndNames) {
    std::int64_t gone = card("Удалённый клиент", "1", other_);
    // The card is only marked as deleted, so its row remains and the log can still show its name.
    exec(fmt::format("UPDATE clients SET deleted = 1 WHERE id = {}", gone));
    {
        auto db = lock_db(state());
        // The name is padded with spaces on purpose: the log is expected to show it trimmed and in
        // place of the login. The user "me" has no such name set here and appears by login.
        users::UserInput named{"other", "  Ольга Другая ", "", "pw", true, false};
        ASSERT_TRUE(users::save_user(*db, other_, named, owner()));
    }
    const std::int64_t reader = user_with("reader", {"client:view_access_log"});
    {
        // The block releases the lock at its end, before the audit and grant helpers take it for
        // themselves.
        auto db = lock_db(state());
        ASSERT_TRUE(access::log_contact_access_event(*db, other_, "grant", theirs_, me_, "manual", "нужно для заказа"));
        ASSERT_TRUE(access::log_contact_access_event(*db, me_, "view_phone", theirs_, me_, "request", "звонок"));
        ASSERT_TRUE(access::log_contact_access_event(*db, other_, "decide", gone, me_, "request", ""));
    }
    // The entity id 7 belongs to a scope and not to a card, so the expected client id is null.
    audit("scope_grant", "7", R"({"bulk_id":"b-1","scope_id":7,"source":"group","reason":"отпуск"})", other_);
    // A target that is text and not a number must come out as no target at all, without spoiling
    // the rest of the row.
    audit("collab_start", "3", R"({"session_id":3,"source":"session","target_user_id":"x"})", other_);
    // No card has this id, so the log keeps the number and shows an empty name. The numeric reason
    // becomes empty text and the NULL actor stays null.
    audit("cancel", "999999", R"({"client_id":999999,"reason":5})", std::nullopt);
    // With changes that cannot be parsed, the client is still found through the entity id, and an
    // unknown action serves as its own label.
    audit("odd", std::to_string(mine_), "не JSON", reader);
    // Here both sources fail: the entity id is not a whole number and the changes are an array, so
    // no client can be named.
    audit("cancel", "+12a", "[1,2]", reader);
    // The revocation below needs a live grant to work on. This helper writes no audit row, so it
    // does not add to the nine events.
    grant(me_, std::nullopt);
    {
        // A revocation through the grants part writes its own event.
        auto db = lock_db(state());
        auto revoked = access::revoke_client_contact(*db, other_, theirs_, me_);
        ASSERT_TRUE(revoked) << revoked.error().display();
    }

    sign_in_as("reader");
    Json log = ok("contact_access_log");
    ASSERT_EQ(log.size(), 9u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : log[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "action", "action_label", "client_id", "client_name",
                                              "target_user_id", "target_user_name", "actor_id", "actor_name",
                                              "source", "source_label", "reason", "timestamp"}));
    // Strictly falling ids prove the order and also that no event appears twice.
    for (std::size_t i = 1; i < log.size(); ++i) EXPECT_GT(log[i - 1]["id"], log[i]["id"]);

    // Newest first: action, label, client id (null: none), client name, target, actor, source, label, reason.
    struct Want {
        const char* action;
        const char* label;
        // Json is used where null is a possible answer. The client name is plain text because a
        // missing client gives an empty name and not null.
        Json client_id;
        const char* client_name;
        Json target_name;
        Json actor_name;
        Json source;
        Json source_label;
        const char* reason;
    };
    const Json none;
    const Want want[] = {
        {"revoke", "доступ отозван", theirs_, "Чужой клиент", "me", "Ольга Другая", Json(), Json(), nullptr},
        {"cancel", "заявка отменена", none, "", none, "reader", none, none, ""},
        {"odd", "odd", mine_, "Мой клиент", none, "reader", none, none, ""},
        {"cancel", "заявка отменена", 999999, "", none, none, none, none, ""},
        {"collab_start", "начата соработа", none, "", none, "Ольга Другая", "session", "соработа", ""},
        {"scope_grant", "массовая выдача доступа", none, "", none, "Ольга Другая", "group", "вся группа", "отпуск"},
        {"decide", "решение по заявке", gone, "Удалённый клиент", "me", "Ольга Другая", "request", "по запросу", ""},
        {"view_phone", "просмотрен телефон", theirs_, "Чужой клиент", "me", "me", "request", "по запросу", "звонок"},
        {"grant", "выдан доступ", theirs_, "Чужой клиент", "me", "Ольга Другая", "manual", "выдано вручную",
         "нужно для заказа"},
    };
    // The rows are paired by position, which is sound because the size of the log was asserted
    // above.
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const auto& w = want[i];
        const Json& e = log[i];
        SCOPED_TRACE(e.dump());
        EXPECT_EQ(e["action"], w.action);
        EXPECT_EQ(e["action_label"], w.label);
        EXPECT_EQ(e["client_id"], w.client_id);
        EXPECT_EQ(e["client_name"], w.client_name);
        EXPECT_EQ(e["target_user_name"], w.target_name);
        EXPECT_EQ(e["actor_name"], w.actor_name);
        if (i == 0) continue;  // the grants part chooses the revocation's details
        EXPECT_EQ(e["source"], w.source);
        EXPECT_EQ(e["source_label"], w.source_label);
        EXPECT_EQ(e["reason"], w.reason);
        // Wherever a target is expected it is the same user, so the presence of a name decides
        // whether the id must be theirs or null.
        EXPECT_EQ(e["target_user_id"], w.target_name.is_null() ? Json() : Json(me_));
    }
    // Index 3 is the row stored without an actor; it must read as null and not as some number such
    // as 0.
    EXPECT_EQ(log[3]["actor_id"], Json());
    EXPECT_EQ(log[2]["actor_id"], reader);

    // Paging: the offset skips, and the page size is kept between 1 and 500.
    EXPECT_EQ(ok("contact_access_log", R"({"limit":2,"offset":1})")[0]["id"], log[1]["id"]);
    // These rows bring the log to 509 events, enough to go past the largest page.
    for (int i = 0; i < 500; ++i) audit("view_phone", std::to_string(theirs_), "{}", reader);
    // A missing or null limit gives 100, zero is raised to 1 and 1000 is cut to 500. With offset
    // 507 only 509 - 507 = 2 events are left for a page of 7.
    const std::pair<const char*, std::size_t> pages[] = {
        {R"({})", 100}, {R"({"limit":null})", 100}, {R"({"limit":0})", 1}, {R"({"limit":1000})", 500},
        {R"({"limit":7,"offset":507})", 2}};
    for (auto [args, n] : pages) EXPECT_EQ(ok("contact_access_log", args).size(), n) << args;
    // Zero is adjusted, but a negative limit is refused outright.
    EXPECT_FALSE(call("contact_access_log", R"({"limit":-1})").ok);

    sign_in_as("me");
    auto refused = call("contact_access_log");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message(), "доступ запрещён: нет права просматривать журнал раскрытий");
    ok("logout");
    refused = call("contact_access_log");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message(), "требуется авторизация: требуется вход в систему");
}

// Of four sessions, two are both still "active" and out of time. The call must change exactly
// those and return their number.
TEST_F(Overview, RefreshEndsRunOutSessionsOnce) {
    std::int64_t past = session(other_, hours_from_now(-2));
    // This expiry is the moment of insertion, so by the time of the call it is no longer in the
    // future. It covers the edge next to the session that ended two hours ago.
    std::int64_t just = session(other_, now_rfc3339());
    std::int64_t running = session(other_, hours_from_now(2));
    // Out of time as well, but already closed by its status, so it must be neither counted nor
    // rewritten as "expired".
    std::int64_t ended = session(other_, hours_from_now(-2), "ended");
    for (std::int64_t s : {past, just, running}) participant(s, me_);
    grant(me_, hours_from_now(-1));

    ok("logout");
    EXPECT_EQ(call("refresh_expired_contact_access").message(), "требуется авторизация: требуется вход в систему");
    // Anybody signed in ends what has run out, whatever their rights.
    user_with("anybody", {});
    sign_in("anybody", "pw");
    EXPECT_EQ(ok("refresh_expired_contact_access"), 2);
    // The first call moved both sessions out of "active", so a repeat finds nothing and returns 0
    // without an error.
    EXPECT_EQ(ok("refresh_expired_contact_access"), 0);
    auto status = [&](std::int64_t id) {
        return text(fmt::format("SELECT status FROM client_collab_sessions WHERE id = {}", id));
    };
    EXPECT_EQ(status(past), "expired");
    EXPECT_EQ(status(just), "expired");
    EXPECT_EQ(status(running), "active");
    EXPECT_EQ(status(ended), "ended");
    // Grants end by their own time and are left as they are; no audit row is written.
    EXPECT_EQ(count("SELECT COUNT(*) FROM client_contact_grants WHERE revoked_at IS NOT NULL"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'contact_access'"), 0);
}

}  // namespace
