// Bulk grants by scope: who a kind reaches, the preview against what the grant then writes,
// the reason and the term, the rights of each command, and undoing a run.
#include "clients/clients_app.h"

#include <regex>

#include "access/store.h"

using namespace tarvik;
using json::Json;

namespace {

// At 25 characters it is well over the minimum of ten. It is pasted unescaped into both JSON and
// SQL, so it must not contain quotes.
constexpr const char* kReason = "приём заказов на выходных";

// Fixture for grants that cover many pairs of card and colleague at once. Five users share one
// role but differ in what a run may do with them: the caller, an ordinary colleague, one who sees
// contacts by permission, one with an explicit denial and one inactive.
class Scopes : public test::ClientsApp {
protected:
    void SetUp() override {
        ClientsApp::SetUp();
        boss_ = user_with("boss", {"client:contact_access_bulk"});
        team_ = make_role("команда", {});
        anna_ = user_with("anna", {});
        vera_ = user_with("vera", {"client:view_contacts"});
        // The leading "!" denies the permission explicitly. Such a user is reached by a scope but
        // skipped, and no grant may override the denial.
        dima_ = user_with("dima", {"!client:view_contacts"});
        idle_ = make_user("idle", "pw", false, false);
        // All five hold the role, yet a run over it reaches three: the caller and the inactive
        // user are left out.
        for (std::int64_t u : {boss_, anna_, vera_, dima_, idle_}) assign(u, team_);
        // Named so that the order by name differs from the order of creation.
        cards_ = {card("Б", "+7 900 000-00-02", boss_), card("А", "+7 900 000-00-01", boss_),
                  card("Г", "+7 900 000-00-04", boss_), card("В", "+7 900 000-00-03", boss_)};
        // Owned by a colleague, so it must stay out of the boss's runs even when its id is named.
        foreign_ = card("Чужой", "+7 900 000-00-05", anna_);
    }
    Json scope(const std::string& kind, const std::string& rest = "") {
        // The rest is pasted inside the object and so must begin with a comma: kind "role" with
        // ,"targetId":5 gives {"kind":"role","targetId":5}.
        return Json::parse(fmt::format(R"({{"kind":"{}"{}}})", kind, rest));
    }
    // Signs in anew for each call, so a test can change users from line to line without depending
    // on who acted before. A null name logs out first.
    test::CommandReply as(const char* who, std::string_view command, const Json& args) {
        if (who)
            sign_in(who, "pw");
        else
            ok("logout");
        return call(command, args.dump());
    }
    Json ok_as(const char* who, std::string_view command, const Json& args) {
        // A refusal is reported with the command and its arguments, but the test goes on with
        // whatever value came back.
        auto r = as(who, command, args);
        EXPECT_TRUE(r.ok) << command << " " << args.dump() << ": " << r.message();
        return r.value;
    }
    // A run to one colleague over every card, with a valid reason.
    Json to_user(std::int64_t target) {
        // No cardIds means all the caller's cards. No term is given either, so the default one
        // applies.
        return scope("user", fmt::format(R"(,"targetId":{},"reason":"{}")", target, kReason));
    }
    std::string changes_of(std::string_view action, const std::string& entity) {
        // Reads a single value, so it suits an action that was logged once for the given entity.
        return text(fmt::format("SELECT changes FROM audit_log WHERE action = '{}' AND entity_id = '{}'", action, entity));
    }
    std::string access(std::int64_t viewer, std::int64_t card_id, std::optional<std::int64_t> owner = {}) {
        auto db = lock_db(state());
        // The owner is passed in and not read from the card, with the boss as the default. For a
        // colleague's card the caller must therefore name the owner, or the answer would be worked
        // out for the wrong one.
        auto a = access::resolve_contact_access(*db, viewer, access::Card{card_id, owner.value_or(boss_)});
        EXPECT_TRUE(a);
        // The source is added only where there is one, so results look like "grant/role", "owner"
        // or "none".
        return a ? a->reason + (a->source ? "/" + *a->source : "") : "<error>";
    }
    void grant_row(std::int64_t client, std::int64_t user, std::optional<std::string> expires,
                   std::optional<std::string> revoked = {}) {
        auto db = lock_db(state());
        auto r = db->execute(
            "INSERT INTO client_contact_grants (client_id, user_id, granted_at, source, expires_at, revoked_at) "
            "VALUES (?1, ?2, 't', 'manual', ?3, ?4)",
            client, user, expires, revoked);
        EXPECT_TRUE(r);
    }
    std::int64_t boss_ = 0, team_ = 0, anna_ = 0, vera_ = 0, dima_ = 0, idle_ = 0, foreign_ = 0;
    // Sorted by name the indexes read 1, 0, 3, 2, which is the order in which a run goes through
    // the cards.
    std::vector<std::int64_t> cards_;  // Б, А, Г, В
};

// The same scope is previewed, granted and previewed again, and the figures must agree. Earlier
// grants on three of anna's cards cover the live, the ended and the revoked case.
TEST_F(Scopes, ThePreviewCountsWhatTheGrantThenWrites) {
    // The one pair counted as "already": a live grant is neither repeated nor extended by the run.
    grant_row(cards_[1], anna_, std::nullopt);                               // А: live, so already
    grant_row(cards_[0], anna_, std::string("2000-01-01T00:00:00+00:00"));   // Б: expired
    grant_row(cards_[3], anna_, std::nullopt, std::string("2001-01-01T00:00:00+00:00"));  // В: revoked
    Json role = scope("role", fmt::format(R"(,"targetId":{})", team_));

    Json preview = ok_as("boss", "preview_contact_scope", role);
    // Four cards by three users make 12 pairs: 3 to grant, 1 already open and 8 skipped, four each
    // for vera and dima. The samples show skipped pairs with the reason, by card name and then by
    // user, and stop at five, so Г is missing.
    EXPECT_EQ(preview.dump(),
              fmt::format(R"({{"kind":"role","kind_label":"роль","clients":4,"users":3,"pairs":12,"to_grant":3,)"
                          R"("already":1,"skipped":8,"samples":[)"
                          R"({{"client_id":{0},"client_name":"А","user_id":{4},"user_name":"vera","reason":"видит контакты по праву"}},)"
                          R"({{"client_id":{0},"client_name":"А","user_id":{5},"user_name":"dima","reason":"явный запрет администратора"}},)"
                          R"({{"client_id":{1},"client_name":"Б","user_id":{4},"user_name":"vera","reason":"видит контакты по праву"}},)"
                          R"({{"client_id":{1},"client_name":"Б","user_id":{5},"user_name":"dima","reason":"явный запрет администратора"}},)"
                          R"({{"client_id":{2},"client_name":"В","user_id":{4},"user_name":"vera","reason":"видит контакты по праву"}}]}})",
                          cards_[1], cards_[0], cards_[3], cards_[2], vera_, dima_));
    EXPECT_EQ(count("SELECT COUNT(*) FROM client_contact_grant_scopes"), 0);  // a preview writes nothing

    // An explicit null asks for the default term, which the check on the written rows expects to
    // be 720 hours.
    role["ttlHours"] = nullptr;
    role["reason"] = kReason;
    Json result = ok_as("boss", "grant_contact_scope", role);
    EXPECT_EQ(result["granted"], preview["to_grant"]);
    EXPECT_EQ(result["already"], preview["already"]);
    // The result carries the complete list of skipped pairs, where the preview gave a count and a
    // few samples. Its last entry is the card the samples did not reach.
    EXPECT_EQ(result["skipped"].size(), 8u);
    EXPECT_EQ(result["skipped"][7]["client_name"], "Г");
    std::string bulk = result["bulk_id"];
    std::int64_t scope_id = result["scope_id"];

    // One row per granted pair, in the order of the pass, each with its "grant" event.
    EXPECT_EQ(text(fmt::format("SELECT group_concat(c.full_name || ':' || g.user_id || ':' || g.source, ' ') FROM "
                               "(SELECT * FROM client_contact_grants WHERE bulk_id = '{}' ORDER BY id) g "
                               "JOIN clients c ON c.id = g.client_id",
                               bulk)),
              fmt::format("Б:{0}:role В:{0}:role Г:{0}:role", anna_));
    // julianday counts in days, so the difference is multiplied by 24 to give hours. Rounding
    // absorbs the floating-point error that would otherwise break the comparison with 720.
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM client_contact_grants WHERE bulk_id = '{}' AND "
                                "granted_by_id = {} AND reason = '{}' AND "
                                "ROUND((julianday(expires_at) - julianday(granted_at)) * 24) = 720",
                                bulk, boss_, kReason)),
              3);
    EXPECT_EQ(changes_of("grant", std::to_string(cards_[2])),
              fmt::format(R"({{"client_id":{},"reason":"{}","source":"role","target_user_id":{}}})", cards_[2], kReason,
                          anna_));
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'grant' AND user_id = " + std::to_string(boss_)), 3);
    // Besides one event per grant, the run as a whole leaves a single event filed under the
    // scope's id, with the same figures the caller was given.
    EXPECT_EQ(changes_of("scope_grant", std::to_string(scope_id)),
              fmt::format(R"({{"already":1,"bulk_id":"{}","clients":4,"granted":3,"kind":"role","scope_id":{},)"
                          R"("shop_id":null,"skipped":8,"target_id":{},"users":3}})",
                          bulk, scope_id, team_));
    EXPECT_EQ(text(fmt::format("SELECT owner_id || ' ' || target_kind || ' ' || target_id || ' ' || granted_by_id "
                               "|| ' ' || reason FROM client_contact_grant_scopes WHERE id = {}",
                               scope_id)),
              fmt::format("{0} role {1} {0} {2}", boss_, team_, kReason));

    EXPECT_EQ(access(anna_, cards_[2]), "grant/role");
    EXPECT_EQ(access(anna_, cards_[1]), "grant/manual");  // the older live grant stays as it was
    EXPECT_EQ(access(dima_, cards_[2]), "none");
    EXPECT_EQ(access(anna_, foreign_, anna_), "owner");
    // Nothing is left to grant: the three new grants and the older one now all count as "already",
    // making 4.
    Json again = ok_as("boss", "preview_contact_scope", scope("role", fmt::format(R"(,"targetId":{})", team_)));
    EXPECT_EQ(again["to_grant"], 0);
    EXPECT_EQ(again["already"], 4);
}

// Each kind is previewed with its required arguments and without them. The number of users is the
// thing tested, and the pairs follow from the boss's four cards.
TEST_F(Scopes, WhoEachKindReaches) {
    std::int64_t s1 = make_shop("Точка 1"), s2 = make_shop("Точка 2");
    std::int64_t sellers = make_role("продавцы", {});
    assign(anna_, sellers, s1);
    // An assignment without a point holds at all of them, so vera is reached through the role at
    // either shop, but not by a scope for the shop itself.
    assign(vera_, sellers);  // at no particular point
    assign(dima_, sellers, s2);
    // The boss works at the first shop as well, which shows that callers are left out of their own
    // runs there too.
    assign(boss_, sellers, s1);
    // Whoever is active apart from the caller. It is counted and not written as a number, so that
    // users made by the base fixture are included.
    std::int64_t everyone = count("SELECT COUNT(*) FROM users WHERE is_active = 1") - 1;
    struct Case {
        std::string rest;
        std::string kind;
        std::int64_t users;  // -1: refused with `message`
        std::string message;
    };
    // For the sellers, shop s1 gives anna and vera, and s2 gives dima and vera. The plain shop
    // scope for s1 gives anna alone. Previewing the caller or an inactive colleague is allowed and
    // finds 0 users, whereas a missing argument is refused.
    const Case cases[] = {
        {fmt::format(R"(,"targetId":{})", anna_), "user", 1, ""},
        {fmt::format(R"(,"targetId":{})", boss_), "user", 0, ""},
        {fmt::format(R"(,"targetId":{})", idle_), "user", 0, ""},
        {"", "user", -1, "не указан участник области"},
        {fmt::format(R"(,"targetId":{})", team_), "role", 3, ""},
        {"", "role", -1, "не указана роль области"},
        {fmt::format(R"(,"targetId":{},"shopId":{})", sellers, s1), "role_shop", 2, ""},
        {fmt::format(R"(,"targetId":{},"shopId":{})", sellers, s2), "role_shop", 2, ""},
        {fmt::format(R"(,"shopId":{})", s1), "role_shop", -1, "не указана роль области"},
        {fmt::format(R"(,"targetId":{})", sellers), "role_shop", -1, "не указана точка области"},
        {fmt::format(R"(,"shopId":{})", s1), "shop", 1, ""},
        {"", "shop", -1, "не указана точка области"},
        {"", "group", everyone, ""},
        {"", "x", -1, "неизвестная область: x"},
        {"", "", -1, "неизвестная область: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + c.rest);
        auto r = as("boss", "preview_contact_scope", scope(c.kind, c.rest));
        if (c.users < 0) {
            EXPECT_EQ(r.message(), c.message);
            continue;
        }
        ASSERT_TRUE(r.ok) << r.message();
        EXPECT_EQ(r.value["users"], c.users);
        // The fifth card belongs to anna, so the factor stays at 4.
        EXPECT_EQ(r.value["pairs"], c.users * 4);
    }
    // A colleague who is the caller, inactive or nobody cannot be granted to.
    for (std::int64_t target : {boss_, idle_, std::int64_t{999}}) {
        Json args = scope("user", fmt::format(R"(,"targetId":{},"reason":"{}")", target, kReason));
        // The preview for such a target merely shows zero users, but the grant is refused, and the
        // count below confirms that no scope was recorded.
        EXPECT_EQ(as("boss", "grant_contact_scope", args).message(), "участник не найден");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM client_contact_grant_scopes"), 0);
    // Any other empty run is still recorded.
    Json empty = ok_as("boss", "grant_contact_scope",
                       scope("shop", fmt::format(R"(,"shopId":{},"reason":"{}")", s2 + 100, kReason)));
    // The shop id belongs to no shop, so the run reaches nobody. It succeeds with zero grants and
    // still leaves its scope row.
    EXPECT_EQ(empty["granted"], 0);
    EXPECT_EQ(empty["skipped"], Json::array());
    EXPECT_EQ(count("SELECT COUNT(*) FROM client_contact_grant_scopes"), 1);
}

TEST_F(Scopes, TheReasonAndTheTermOfARun) {
    struct Case {
        const char* ttl;
        const char* reason;  // JSON
        std::string expect;  // the hours of the scope's term, "null", or the refusal
    };
    // Kept in a named string because the cases hold plain pointers into it; a temporary would be
    // gone before the loop reads them.
    const std::string reason = fmt::format(R"("{}")", kReason);
    // A null term means 720 hours, zero or less means no end, and 721 is over the limit. The short
    // reason has 9 letters, 13 characters with its spaces and 18 bytes, and is refused, so letters
    // are counted after trimming. One letter more makes 10 and passes.
    const Case cases[] = {
        {"null", reason.c_str(), "720.0"},
        {"24", reason.c_str(), "24.0"},
        {"0", reason.c_str(), "null"},
        {"-3", reason.c_str(), "null"},
        {"721", reason.c_str(), "срок доступа не больше 720 часов"},
        {"24", R"("  абвгдеёжз  ")", "причина слишком короткая: нужно не меньше 10 символов"},
        {"24", "null", "причина слишком короткая: нужно не меньше 10 символов"},
        {"24", R"("  абвгдеёжзи  ")", "24.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.ttl, c.reason));
        // A new card for each case, since a card granted in an earlier case would count as
        // "already" and granted would be 0.
        std::int64_t fresh = card("Новая", "1", boss_);
        Json args = Json::parse(
            fmt::format(R"({{"kind":"user","targetId":{},"cardIds":[{}],"ttlHours":{},"reason":{}}})", anna_, fresh,
                        c.ttl, c.reason));
        auto r = as("boss", "grant_contact_scope", args);
        if (!r.ok) {
            EXPECT_EQ(r.message(), c.expect);
            continue;
        }
        EXPECT_EQ(r.value["granted"], 1);
        std::int64_t id = r.value["scope_id"];
        // Rounding to one decimal yields a real number, which reads as "24.0". A scope without an
        // end gives NULL, and the text helper reports that as "<null>".
        EXPECT_EQ(text(fmt::format("SELECT ROUND((julianday(expires_at) - julianday(granted_at)) * 24, 1) FROM "
                                   "client_contact_grant_scopes WHERE id = {}",
                                   id)),
                  c.expect == "null" ? "<null>" : c.expect);
        if (std::string_view(c.reason).find("абв") != std::string_view::npos) {
            // The spaces around the reason are ignored for its length but stored exactly as typed.
            EXPECT_EQ(text(fmt::format("SELECT reason FROM client_contact_grants WHERE client_id = {}", fresh)),
                      "  абвгдеёжзи  ");
        }
    }
}

// Naming cards can narrow a run but not widen it beyond the caller's own cards, and a run covers
// the cards that exist at that moment.
TEST_F(Scopes, OnlyTheChosenCardsOfTheCallerAreOpened) {
    // One of the boss's cards, one of anna's and one id that does not exist. The last two are
    // dropped without an error, leaving 1 client.
    Json args = scope("user", fmt::format(R"(,"targetId":{},"cardIds":[{},{},999],"reason":"{}")", anna_, cards_[2],
                                          foreign_, kReason));
    Json preview = ok_as("boss", "preview_contact_scope", args);
    EXPECT_EQ(preview["clients"], 1);
    EXPECT_EQ(preview["to_grant"], 1);
    EXPECT_EQ(ok_as("boss", "grant_contact_scope", args)["granted"], 1);
    EXPECT_EQ(access(anna_, cards_[2]), "grant/manual");
    EXPECT_EQ(access(anna_, cards_[0]), "none");

    // A run over all cards does not reach a card made after it.
    Json all = ok_as("boss", "grant_contact_scope", to_user(anna_));
    // The card opened by the first run counts as "already", so the run over all four cards adds
    // three grants.
    EXPECT_EQ(all["granted"], 3);
    EXPECT_EQ(all["already"], 1);
    // Made after the run, so it stays closed: a run writes grants for existing pairs and is not a
    // standing rule for later cards.
    std::int64_t later = card("Позже", "1", boss_);
    EXPECT_EQ(access(anna_, later), "none");
    EXPECT_EQ(access(anna_, cards_[0]), "grant/manual");
}

TEST_F(Scopes, UndoingARunRightAfterIt) {
    Json args = to_user(anna_);
    Json run = ok_as("boss", "grant_contact_scope", args);
    std::string bulk = run["bulk_id"];
    // The bulk id is "b", at least 13 digits, the id of the giver and eight hex digits. The
    // doubled braces become the counts of the regular expression once formatted.
    EXPECT_TRUE(std::regex_match(bulk, std::regex(fmt::format("b[0-9]{{13,}}-{}-[0-9a-f]{{8}}", boss_)))) << bulk;
    // Three requests to tell apart: approved on a card of the run, pending on another card of the
    // run, and approved on a card outside it.
    exec(fmt::format("INSERT INTO client_contact_requests (client_id, requester_id, status, created_at) VALUES "
                     "({0}, {1}, 'approved', 't'), ({2}, {1}, 'pending', 't'), ({3}, {1}, 'approved', 't')",
                     cards_[0], anna_, cards_[1], foreign_));
    for (std::int64_t c : cards_) EXPECT_EQ(access(anna_, c), "grant/manual");

    // The undo the result dialog offers for ten seconds: the whole run at once.
    Json undone = ok_as("boss", "revoke_contact_bulk", Json{{"bulkId", bulk}});
    EXPECT_EQ(undone, 4);
    for (std::int64_t c : cards_) EXPECT_EQ(access(anna_, c), "none");
    // Taking back the access also ends the approved request for that card, or it would go on
    // claiming access that is gone. The pending one and the one for the card outside the run stay
    // as they were.
    EXPECT_EQ(text("SELECT group_concat(status, ',') FROM (SELECT status FROM client_contact_requests ORDER BY id)"),
              "revoked,pending,approved");
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM client_contact_grant_scopes WHERE bulk_id = '{}' AND revoked_at "
                                "IS NOT NULL",
                                bulk)),
              1);
    EXPECT_EQ(changes_of("scope_revoke", bulk),
              fmt::format(R"({{"bulk_id":"{}","revoked":4}})", bulk));
    // The batch exists but has nothing left to revoke, so a repeated undo returns 0 and is not
    // refused.
    EXPECT_EQ(ok_as("boss", "revoke_contact_bulk", Json{{"bulkId", bulk}}), 0);
    // A batch that was never given is refused and leaves nothing in the disclosure log.
    const std::int64_t logged = count("SELECT COUNT(*) FROM audit_log");
    // An unknown batch is an error, unlike one already undone, and the number of audit rows must
    // not change.
    auto made_up = as("boss", "revoke_contact_bulk", Json{{"bulkId", "b0-0-none"}});
    EXPECT_FALSE(made_up.ok);
    EXPECT_EQ(made_up.message(), "не найдено: массовая выдача b0-0-none");
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), logged);

    // A second run right away gets a bulk id of its own.
    Json again = ok_as("boss", "grant_contact_scope", args);
    // The arguments are identical, so the id must not depend on them alone. Were it shared,
    // undoing one run would also touch the other.
    EXPECT_NE(again["bulk_id"], bulk);
    EXPECT_EQ(again["granted"], 4);
}

// Revoking by scope id, both for a scope that came from a run and for one without a bulk id. An
// unknown id returns 0 here, whereas an unknown bulk id is refused.
TEST_F(Scopes, RevokingAScope) {
    Json run = ok_as("boss", "grant_contact_scope", to_user(anna_));
    EXPECT_EQ(ok_as("boss", "revoke_contact_scope", Json{{"scopeId", 999}}), 0);
    EXPECT_EQ(ok_as("boss", "revoke_contact_scope", Json{{"scopeId", run["scope_id"]}}), 4);
    EXPECT_EQ(access(anna_, cards_[0]), "none");
    // This scope has no bulk id and so no grants tied to it, which tests the case where the scope
    // row is all there is to revoke.
    exec(fmt::format(
        "INSERT INTO client_contact_grant_scopes (owner_id, target_kind, granted_at) VALUES ({}, 'group', 't')", boss_));
    std::int64_t bare = count("SELECT MAX(id) FROM client_contact_grant_scopes");
    // The 1 stands for the scope itself; no grants were revoked, and the event below accordingly
    // records "revoked":0.
    EXPECT_EQ(ok_as("boss", "revoke_contact_scope", Json{{"scopeId", bare}}), 1);
    EXPECT_EQ(ok_as("boss", "revoke_contact_scope", Json{{"scopeId", bare}}), 0);
    EXPECT_EQ(changes_of("scope_revoke", std::to_string(bare)),
              fmt::format(R"({{"revoked":0,"scope_id":{}}})", bare));
    // One for the run and one for the bare scope. Neither the unknown id nor the repeated call
    // wrote an event.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'scope_revoke'"), 2);
}

// Four kinds of caller are tried: nobody, a user without the right, a holder of the bulk right who
// did not give the run, and an approver. Refusals come first and must leave both runs intact for
// the approver to revoke.
TEST_F(Scopes, TheRightsOfEachCommand) {
    user_with("plain", {});
    user_with("rival", {"client:contact_access_bulk"});
    user_with("chief", {"client:contact_access_bulk", "client:approve_contact"});
    Json run = ok_as("boss", "grant_contact_scope", to_user(anna_));
    // The denial skips all of dima's pairs, so this run has a scope row but no grants.
    Json second = ok_as("boss", "grant_contact_scope", to_user(dima_));
    Json grant = scope("group", fmt::format(R"(,"reason":"{}")", kReason));
    Json by_bulk{{"bulkId", run["bulk_id"]}};
    Json by_scope{{"scopeId", run["scope_id"]}};
    struct Case {
        const char* who;
        const char* command;
        Json args;
        std::string message;
    };
    const std::string signed_out = "требуется авторизация: требуется вход в систему";
    // The first cases check for a signed-in user, the next for the bulk right itself. The last two
    // have that right but not the run, so their message speaks of somebody else's grant.
    const Case cases[] = {
        {nullptr, "preview_contact_scope", grant, signed_out},
        {nullptr, "grant_contact_scope", grant, signed_out},
        {nullptr, "revoke_contact_scope", by_scope, signed_out},
        {nullptr, "revoke_contact_bulk", by_bulk, signed_out},
        {"plain", "preview_contact_scope", grant, "доступ запрещён: нет права на массовую выдачу доступа к контактам"},
        {"plain", "grant_contact_scope", grant, "доступ запрещён: нет права на массовую выдачу доступа к контактам"},
        {"plain", "revoke_contact_scope", by_scope, "доступ запрещён: нет права отзывать массовую выдачу доступа"},
        {"plain", "revoke_contact_bulk", by_bulk, "доступ запрещён: нет права отменять массовую выдачу доступа"},
        {"rival", "revoke_contact_scope", by_scope, "доступ запрещён: нет права отзывать чужую массовую выдачу"},
        {"rival", "revoke_contact_bulk", by_bulk, "доступ запрещён: нет права отменять чужую массовую выдачу"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.who ? c.who : "nobody", c.command));
        auto r = as(c.who, c.command, c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message(), c.message);
    }
    // Checked before the permitted revocations, to show that the refused calls did not revoke
    // anything before answering.
    EXPECT_EQ(count("SELECT COUNT(*) FROM client_contact_grants WHERE revoked_at IS NOT NULL"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM client_contact_grant_scopes"), 2);
    // A holder of the approving permission may revoke another's run.
    EXPECT_EQ(ok_as("chief", "revoke_contact_bulk", by_bulk), 4);
    // The run had no grants to take back, hence 0, yet its scope is marked as revoked, as the
    // count of 2 below shows.
    EXPECT_EQ(ok_as("chief", "revoke_contact_scope", Json{{"scopeId", second["scope_id"]}}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM client_contact_grant_scopes WHERE revoked_at IS NOT NULL"), 2);

    // Grants of a batch whose giver is not known here (they came from elsewhere without it) are
    // for an approver alone.
    Json third = ok_as("boss", "grant_contact_scope", to_user(anna_));
    const std::string third_bulk = third["bulk_id"];
    // Without the scope row and the giver on the grants, nothing shows any longer who made the
    // run.
    exec(fmt::format("DELETE FROM client_contact_grant_scopes WHERE bulk_id = '{}'", third_bulk));
    exec(fmt::format("UPDATE client_contact_grants SET granted_by_id = NULL WHERE bulk_id = '{}'", third_bulk));
    // Even the user who really gave the batch is refused, because ownership that cannot be shown
    // is treated as another's.
    EXPECT_EQ(as("boss", "revoke_contact_bulk", Json{{"bulkId", third_bulk}}).message(),
              "доступ запрещён: нет права отменять чужую массовую выдачу");
    // The grants still carry the bulk id, so the approver can revoke all four without the scope
    // row.
    EXPECT_EQ(ok_as("chief", "revoke_contact_bulk", Json{{"bulkId", third_bulk}}), 4);
}

}  // namespace
