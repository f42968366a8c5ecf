// Contact masking and access resolution: the mask, the order of the rules, the fields filled for
// one viewer, the per-client summary and the audit row of an access event.
#include "clients/clients_app.h"

#include <sqlite3.h>

#include "access/mask.h"
#include "access/store.h"
#include "clients/service.h"

using namespace tarvik;
using json::Json;

namespace {

// Both stamps lie far from the present, so whether a grant or session has run out does not depend
// on the day the tests run.
constexpr const char* kPast = "2000-01-01T00:00:00+00:00";
constexpr const char* kFuture = "2999-01-01T00:00:00+00:00";

// Counts the statements a connection runs while it lives.
class StatementCount {
public:
    // SQLite keeps the `this` pointer until tracing is switched off, so the object must stay in
    // place. A connection has one trace callback: a second counter on the same connection would
    // replace the first.
    explicit StatementCount(db::Db& db) : db_(db) {
        sqlite3_trace_v2(db.raw(), SQLITE_TRACE_STMT, &on_statement, this);
    }
    // Switches tracing off, otherwise later statements would call back into a destroyed counter.
    ~StatementCount() { sqlite3_trace_v2(db_.raw(), 0, nullptr, nullptr); }
    int value() const { return n_; }

private:
    // Static because SQLite takes a plain function pointer; the object comes back through the
    // context argument. It is called as a statement starts running, not for each row the statement
    // yields.
    static int on_statement(unsigned, void* self, void*, void*) {
        ++static_cast<StatementCount*>(self)->n_;
        return 0;
    }
    db::Db& db_;
    int n_ = 0;
};

TEST(Mask, PhonesAndLabels) {
    // The number of digits picks the form. No digit gives a dash, and one, three or four digits
    // give a star each. "12345" keeps its first digit and the last two, and gains a plus sign. Ten
    // digits without a country code keep only the last two, and of +375 only the 3 remains.
    const std::pair<const char*, const char*> masks[] = {
        {"", "—"},
        {"нет", "—"},
        {"٣٤٥", "***"},  // digits of any script are hidden alike
        {"＋７ ９１２ ３４５ ６７ ８９", "+7 (***) ***-**-89"},
        {"7", "*"},
        {"12-34", "****"},
        {"12345", "+1 (***) ***-**-45"},
        {"(912) 345-67-89", "(***) ***-89"},
        {"+7 912 345 67 89", "+7 (***) ***-**-89"},
        {"+375 29 123 45 67", "+3 (***) ***-**-67"},
    };
    for (auto [phone, masked] : masks) EXPECT_EQ(access::mask_phone(phone), masked) << phone;
    EXPECT_TRUE(access::phone_has_digit("тел. 5"));
    EXPECT_TRUE(access::phone_has_digit("٣"));
    EXPECT_FALSE(access::phone_has_digit("нет номера"));
    EXPECT_EQ(access::contact_source_label("request"), "по запросу");
    EXPECT_EQ(access::contact_source_label("session"), "соработа");
    // An unknown source has no label at all, rather than some fallback text.
    EXPECT_FALSE(access::contact_source_label("other"));
    // The shop-bound role kind folds into "role", and a kind that is not recognised falls back to
    // "manual", just as "user" does.
    const std::pair<const char*, const char*> kinds[] = {{"role", "role"},   {"role_shop", "role"}, {"shop", "shop"},
                                                         {"group", "group"}, {"user", "manual"},    {"x", "manual"}};
    for (auto [kind, source] : kinds) EXPECT_EQ(access::grant_source_for_target_kind(kind), source) << kind;
}

// Gives the tests a card owner with a known name, and helpers that write collaboration sessions
// and grants straight into the tables, so that states such as expired or revoked can be set up
// directly.
class Access : public test::ClientsApp {
protected:
    void SetUp() override {
        ClientsApp::SetUp();
        std::int64_t admin = owner();
        boss_ = make_user("boss");
        // The full name is padded on purpose: the tests expect "Борис Б." without the blanks as
        // the owner's name.
        users::UserInput named{"boss", "  Борис Б.  ", "", "pw", true, false};
        auto db = lock_db(state());
        ASSERT_TRUE(users::save_user(*db, boss_, named, admin));
    }
    // Writes a session and its single participant. Passing null for `accepted` or `declined`
    // stores NULL, meaning that it never happened; the 't' stamps only need to be non-null here.
    // The returned id lets a test tie cards to the session.
    std::int64_t session(std::int64_t owner, std::int64_t participant, const char* expires,
                         const char* status = "active", const char* accepted = "t", const char* declined = nullptr) {
        auto db = lock_db(state());
        (void)db->execute(
            "INSERT INTO client_collab_sessions (owner_id, starts_at, expires_at, status) VALUES (?1, 't', ?2, ?3)",
            owner, std::string(expires), std::string(status));
        // Read before the participant is inserted, since that insert can change the connection's
        // last row id.
        std::int64_t id = db->last_insert_rowid();
        (void)db->execute(
            "INSERT INTO client_collab_participants (session_id, user_id, invited_at, accepted_at, declined_at) "
            "VALUES (?1, ?2, 't', ?3, ?4)",
            id, participant, accepted ? std::optional<std::string>(accepted) : std::nullopt,
            declined ? std::optional<std::string>(declined) : std::nullopt);
        return id;
    }
    // Leaving out `expires` or `revoked` stores NULL, a grant without end or not withdrawn. Rows
    // for the same client and user pile up, so the order of calls decides which one is the newest.
    void grant(std::int64_t client, std::int64_t user, const char* source, std::optional<std::string> expires = {},
               std::optional<std::string> revoked = {}) {
        auto db = lock_db(state());
        auto r = db->execute(
            "INSERT INTO client_contact_grants (client_id, user_id, granted_at, source, expires_at, revoked_at) "
            "VALUES (?1, ?2, 't', ?3, ?4, ?5)",
            client, user, std::string(source), expires, revoked);
        EXPECT_TRUE(r) << r.error().display();
    }
    // The card as the viewer sees it, one card at a time and inside a long list: both must agree.
    Json seen(std::optional<std::int64_t> viewer, std::int64_t card_id) {
        auto db = lock_db(state());
        auto all = clients::query_clients(*db, std::nullopt);
        EXPECT_TRUE(all);
        // A shorter list would not exercise the long-list side of the comparison; the 35 filler
        // cards of the calling test are enough to pass this.
        EXPECT_GT(all->size(), 32u);
        std::vector<clients::Client> one;
        // The copy is taken before either resolution, because apply_contact_access rewrites the
        // cards in place. Both runs therefore start from the unmasked phone.
        for (const auto& c : *all)
            if (c.id == card_id) one.push_back(c);
        EXPECT_EQ(one.size(), 1u);
        EXPECT_TRUE(clients::apply_contact_access(*db, viewer, one));
        EXPECT_TRUE(clients::apply_contact_access(*db, viewer, *all));
        for (const auto& c : *all)
            if (c.id == card_id) {
                EXPECT_EQ(json_of(c), json_of(one.front())) << "list and single card differ";
            }
        return json_of(one.front());
    }
    // The id of the user who owns most of the cards, set anew in SetUp for each test.
    std::int64_t boss_ = 0;
};

// Each viewer is built to meet one rule, or to fail it narrowly, and the table below states the
// outcome. Ownership wins over a denied view right, a denied view right wins over a live grant,
// and a denied request right shuts out a running collaboration.
TEST_F(Access, TheFirstRuleThatAppliesDecides) {
    const std::string phone = "+7 912 345-67-89";
    std::int64_t a = card("A", phone, boss_);
    std::int64_t b = card("B", phone, boss_);
    std::int64_t ownerless = card("Ничей", phone);
    // Fillers that lift the list above the 32 cards seen() demands.
    for (int i = 0; i < 35; ++i) card(fmt::format("Заполнитель {}", i), "1", boss_);

    // A leading "!" denies the right. This user still has to see the card they own, but not a card
    // of boss_.
    std::int64_t denies_own = user_with("denies_own", {"!client:view_contacts"});
    std::int64_t own_card = card("Свой", phone, denies_own);
    std::int64_t viewer = user_with("viewer", {"client:view_contacts"});
    std::int64_t denied_view = user_with("denied_view", {"!client:view_contacts"});
    // A grant without expiry or revocation, which would open the card if the denial did not come
    // first.
    grant(a, denied_view, "manual");
    std::int64_t denied_request = user_with("denied_request", {"!client:request_contact"});
    session(boss_, denied_request, kFuture);
    std::int64_t partner = user_with("partner", {});
    // Once a session has card rows it covers just those cards: partner is expected to see `a` but
    // not `b`, though boss_ owns both. The expired session added later must not hide this one.
    std::int64_t limited = session(boss_, partner, kFuture);
    exec(fmt::format("INSERT INTO client_collab_cards (session_id, client_id) VALUES ({}, {})", limited, a));
    session(boss_, partner, kPast);  // newer, but over
    // Three unexpired sessions, each failing one different condition, so none of them may open a
    // card.
    std::int64_t idle = user_with("idle", {});
    session(boss_, idle, kFuture, "ended");
    session(boss_, idle, kFuture, "active", nullptr);   // never accepted
    session(boss_, idle, kFuture, "active", "t", "t");  // declined
    // The insert order matters here. On `a` the live request grant follows the revoked one and
    // counts; on `b` the revoked row comes last and closes the card although an older live grant
    // exists. The approval right lets this user decide in both cases, even without seeing the
    // phone.
    std::int64_t granted = user_with("granted", {"client:approve_contact"});
    grant(a, granted, "manual", std::nullopt, std::string("t"));
    grant(a, granted, "request", std::string(kFuture));
    grant(b, granted, "manual");
    grant(b, granted, "manual", std::nullopt, std::string("t"));  // the newest row is revoked
    // An expired grant opens nothing, yet its source and expiry are still reported, unlike those
    // of a revoked one.
    std::int64_t lapsed = user_with("lapsed", {});
    grant(a, lapsed, "group", std::string(kPast));
    // This account is switched off, so even owning the card must give no access.
    std::int64_t inactive = make_user("inactive", "pw", false, false);
    std::int64_t inactive_card = card("Деактивированного", phone, inactive);

    // One viewer and card pair with the expected outcome; a viewer of nullopt stands for nobody
    // signed in.
    struct Case {
        std::optional<std::int64_t> viewer;
        std::int64_t card;
        const char* access;
        Json extra;  // further keys expected; absent keys stay absent
    };
    const Case cases[] = {
        {std::nullopt, a, "none", Json::object()},
        {inactive, inactive_card, "none", Json::object()},
        {denies_own, own_card, "owner", {{"can_decide_contact", true}}},
        {denies_own, a, "none", {{"owner_name", "Борис Б."}}},
        {viewer, a, "permission", {{"can_decide_contact", false}}},
        {test::UsersApp::owner(), ownerless, "permission", {{"can_decide_contact", true}}},
        {denied_view, a, "none", Json::object()},
        {denied_request, b, "none", Json::object()},
        {partner,
         a,
         "collaboration",
         {{"contact_source", "session"}, {"contact_expires_at", kFuture}, {"contact_session_id", limited}}},
        {partner, b, "none", Json::object()},
        {partner, ownerless, "none", Json::object()},
        {idle, a, "none", Json::object()},
        {granted,
         a,
         "grant",
         {{"contact_source", "request"}, {"contact_expires_at", kFuture}, {"can_decide_contact", true}}},
        {granted, b, "none", {{"can_decide_contact", true}}},
        {lapsed, a, "none", {{"contact_source", "group"}, {"contact_expires_at", kPast}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("viewer {} card {}", c.viewer ? std::to_string(*c.viewer) : "none", c.card));
        Json j = seen(c.viewer, c.card);
        EXPECT_EQ(j["contact_access"], c.access);
        // The phone is masked exactly when access is "none". The cards in the table share one
        // number, so a single masked form serves them all.
        bool hidden = std::string_view(c.access) == "none";
        EXPECT_EQ(j["phone_hidden"], hidden);
        EXPECT_EQ(j["phone"], hidden ? "+7 (***) ***-**-89" : phone);
        for (const auto& [k, v] : c.extra.items()) EXPECT_EQ(j[k], v) << k;
        // Catches details leaking from a row that did not decide, such as the revoked grant on `b`
        // or the session that does not cover it.
        for (const char* k : {"contact_source", "contact_expires_at", "contact_session_id"})
            if (!c.extra.contains(k)) {
                EXPECT_FALSE(j.contains(k)) << k;
            }
        // Nobody signed in and a deactivated account are treated alike: neither learns who owns
        // the card nor gets a decision flag. An active viewer gets the flag even when it is false,
        // and the owner's name only if the card has an owner.
        bool active_viewer = c.viewer && *c.viewer != inactive;
        EXPECT_EQ(j.contains("can_decide_contact"), active_viewer);
        EXPECT_EQ(j.contains("owner_name"), active_viewer && !j["created_by_id"].is_null());
    }
}

TEST_F(Access, ThePerClientSummary) {
    std::int64_t hidden = card("Скрытый", "+7 912 345-67-89", boss_);
    std::int64_t open = card("Открытый", "+7 912 345-67-00", boss_);
    std::int64_t asker = user_with("asker", {"client:request_contact"});
    // The expired manual grant comes first and the open-ended request grant second, so the label
    // checked below shows which row was used.
    grant(open, asker, "manual", std::string(kPast));
    grant(open, asker, "request");
    // Both requests carry the same created_at, so the stamp cannot separate them; the summary must
    // still report the pending one.
    exec(
        fmt::format("INSERT INTO client_contact_requests (client_id, requester_id, status, created_at) "
                    "VALUES ({0}, {1}, 'rejected', 't'), ({0}, {1}, 'pending', 't')",
                    hidden, asker));

    ok("logout");
    EXPECT_EQ(call("client_contact_access", fmt::format(R"({{"clientId":{}}})", hidden)).message(),
              "требуется авторизация: требуется вход в систему");
    // Somebody signed in without any right is told what a stranger sees.
    user_with("stranger", {});
    sign_in("stranger", "pw");
    Json stranger = ok("client_contact_access", fmt::format(R"({{"clientId":{}}})", hidden));
    // Comparing the whole text fixes the key order and the explicit nulls. On cards in a list,
    // unset contact fields are left out instead.
    EXPECT_EQ(
        stranger.dump(),
        fmt::format(R"({{"access":"none","can_view":false,"can_decide":false,"owner_id":{},"owner_name":"Борис Б.",)"
                    R"("request_status":null,"source":null,"source_label":null,"expires_at":null,"expired":false,)"
                    R"("session_id":null,"can_request":false}})",
                    boss_));
    sign_in("asker", "pw");
    Json asking = ok("client_contact_access", fmt::format(R"({{"clientId":{}}})", hidden));
    // A pending request does not clear can_request; holding the request right without access to
    // the phone is enough.
    EXPECT_EQ(asking["can_request"], true);
    EXPECT_EQ(asking["request_status"], "pending");
    Json seeing = ok("client_contact_access", fmt::format(R"({{"clientId":{}}})", open));
    EXPECT_EQ(seeing["access"], "grant");
    EXPECT_EQ(seeing["source_label"], "по запросу");
    EXPECT_EQ(seeing["can_request"], false);  // already sees it
    EXPECT_EQ(call("client_contact_access", R"({"clientId":999})").message(), "не найдено: клиент не найден: 999");

    auto db = lock_db(state());
    // For a client that does not exist the view check simply answers false, while the manage check
    // below fails with a not-found error.
    EXPECT_EQ(*access::can_view_client_contacts(*db, asker, open), true);
    EXPECT_EQ(*access::can_view_client_contacts(*db, asker, 999), false);
    EXPECT_EQ(*access::can_manage_client_contacts(*db, boss_, hidden), true);
    EXPECT_EQ(access::can_manage_client_contacts(*db, asker, 999).error().display(),
              "не найдено: клиент не найден: 999");
    // Returns the id of the new audit row, which the query uses to read back exactly that event.
    // The asker is passed both as the acting user and as the target.
    auto row = access::log_contact_access_event(*db, asker, "view_phone", open, asker, "request", "просмотр карточки");
    ASSERT_TRUE(row);
    auto st = db->query(
        "SELECT entity_type, entity_id, action, changes, user_id, user_ip, shop_id FROM audit_log WHERE id = ?1", *row);
    // Stepping moves to the row; the columns below can only be read after it.
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->col_text(0) + " " + st->col_text(1) + " " + st->col_text(2),
              fmt::format("contact_access {} view_phone", open));
    // The details are compared as text, so the keys must come in this alphabetical order.
    EXPECT_EQ(st->col_text(3),
              fmt::format(R"({{"client_id":{},"reason":"просмотр карточки","source":"request","target_user_id":{}}})",
                          open, asker));
    EXPECT_EQ(st->col_int(4), asker);
    EXPECT_EQ(st->col_text(5), "");
    EXPECT_TRUE(st->is_null(6));
}

// Guards against a query per card or per owner by counting statements for two lists of different
// size and mix, then checks that batched resolution still gives each card its own owner, grant and
// request.
TEST_F(Access, AWholeListIsResolvedWithAFewQueriesWhateverItsOwners) {
    std::int64_t anna = user_with("anna", {});
    // Sixty owners, one of them without a full name, and a card owned by nobody's row.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
        "INSERT INTO users (username, full_name) SELECT 'seller' || i, CASE WHEN i = 1 THEN ' ' ELSE 'Продавец ' || i "
        "END FROM n");
    // Cards 1 to 200 go to seller 1 + i % 60, so card 1 belongs to seller2 and card 60 to seller1.
    // Cards 201 to 299 belong to boss_, and card 300 names an owner id without a user row.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
        "INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, created_at, updated_at, "
        "created_by_id) SELECT 'uid-' || i, 't', 'd', 'Клиент ' || i, '+7 900 000-00-' || printf('%02d', i % 100), 1, "
        "'t', 't', CASE WHEN i <= 200 THEN (SELECT id FROM users WHERE username = 'seller' || (1 + i % 60)) "
        "WHEN i <= 299 THEN " + std::to_string(boss_) + " ELSE 999999 END FROM n");
    std::int64_t first = count("SELECT MIN(id) FROM clients WHERE record_uid = 'uid-1'");
    grant(first, anna, "manual");
    // Relies on the single insert above giving consecutive ids, so that first + 1 is card 2.
    exec(fmt::format("INSERT INTO client_contact_requests (client_id, requester_id, status, created_at) "
                     "VALUES ({}, {}, 'pending', 't')", first + 1, anna));

    // The same statements for a hundred cards of one owner as for three hundred of sixty.
    auto statements = [&](const char* where) {
        auto db = lock_db(state());
        auto list = clients::query_clients(*db, std::nullopt);
        EXPECT_TRUE(list);
        // With "boss" this keeps only the cards of boss_; any other value leaves the list whole.
        std::erase_if(*list, [&](const clients::Client& c) {
            return std::string_view(where) == "boss" && c.created_by_id != boss_;
        });
        // Started after the list is loaded and filtered, so only the statements of
        // apply_contact_access are counted.
        StatementCount n(*db);
        EXPECT_TRUE(clients::apply_contact_access(*db, anna, *list));
        return std::pair{n.value(), *list};
    };
    auto [of_one, boss_cards] = statements("boss");
    auto [of_all, all] = statements("all");
    EXPECT_EQ(boss_cards.size(), 99u);
    EXPECT_EQ(all.size(), 300u);
    // A query per owner or per card would make the larger list cost more. The limit below also
    // catches a fixed cost that is too high.
    EXPECT_EQ(of_all, of_one);
    EXPECT_LT(of_all, 20);

    // Hides the fixture's card(), which creates cards; this one looks up a resolved card by name.
    // A missing name is recorded as a failure, and the first card is returned only so that there
    // is something to refer to.
    auto card = [&](std::string_view name) -> const clients::Client& {
        for (const auto& c : all)
            if (c.full_name == name) return c;
        ADD_FAILURE() << name;
        return all.front();
    };
    EXPECT_EQ(card("Клиент 1").owner_name, "Продавец 2");
    EXPECT_EQ(card("Клиент 1").contact_access, "grant");
    EXPECT_EQ(card("Клиент 2").contact_request_status, "pending");
    EXPECT_EQ(card("Клиент 60").owner_name, "seller1");  // a blank full name gives the user name
    EXPECT_EQ(card("Клиент 250").owner_name, "Борис Б.");
    EXPECT_EQ(card("Клиент 250").contact_access, "none");
    // An owner id that matches no user leaves the name unset, and resolving the rest of the list
    // still succeeds.
    EXPECT_FALSE(card("Клиент 300").owner_name);
    // The number ends in i % 100, which for card 300 is printed as 00, and those two digits
    // survive the mask.
    EXPECT_EQ(card("Клиент 300").phone, "+7 (***) ***-**-00");
}

}  // namespace
