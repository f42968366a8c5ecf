// Contact requests through their commands: asking, the request record, the boxes, deciding
// (with its grant and event written together), cancelling, and a logged phone view.
#include "clients/clients_app.h"

#include "access/requests.h"

using namespace tarvik;
using json::Json;

namespace {

// Fixture for three roles in a request: boss_ owns the card and has no permission, asker_ may only
// request, and approver_ may also decide on cards of others. Each command acts for whoever signed
// in last, so the tests switch users between steps.
class Requests : public test::ClientsApp {
protected:
    void SetUp() override {
        ClientsApp::SetUp();
        boss_ = user_with("boss", {});
        asker_ = user_with("asker", {"client:request_contact"});
        approver_ = user_with("approver", {"client:approve_contact", "client:request_contact"});
        card_ = card("Анна", "+7 912 345-67-89", boss_);
    }
    // Without a note the argument is left out altogether, which is how the test reaches the
    // command's handling of a missing note. A refused request fails the test here, so refusals are
    // tested through call instead.
    Json ask(std::int64_t client, const char* note = nullptr) {
        Json args = {{"clientId", client}};
        if (note) args["note"] = note;
        return ok("request_client_contact", args.dump());
    }
    // Returns the whole reply and not just its value, since the tests expect both accepted and
    // refused decisions.
    test::CommandReply decide(std::int64_t request, bool approve, const char* note = "ок, работайте") {
        return call("decide_client_contact_request",
                    Json{{"requestId", request}, {"approve", approve}, {"note", note}}.dump());
    }
    Json box(const char* mode) { return ok("list_client_contact_requests", Json{{"mode", mode}}.dump()); }
    // The answer is for the signed-in user, so the caller must sign in as the person whose access
    // is in question.
    std::string access_of(std::int64_t client) {
        return ok("client_contact_access", Json{{"clientId", client}}.dump())["access"].get<std::string>();
    }
    // "action:target" of the contact-access events, oldest first.
    std::string events() {
        auto db = lock_db(state());
        // Each event reads as action, target and reason, for example "decide:5:нет", and events
        // are joined by commas. In SQL a NULL part makes the whole joined text NULL, so both
        // fields must be present in the stored changes.
        auto st = db->query(
            "SELECT action || ':' || json_extract(changes, '$.target_user_id') || ':' || "
            "json_extract(changes, '$.reason') FROM audit_log WHERE entity_type = 'contact_access' ORDER BY id");
        std::string out;
        while (*st->step()) out += (out.empty() ? "" : ",") + st->col_text(0);
        return out;
    }
    std::int64_t boss_ = 0, asker_ = 0, approver_ = 0, card_ = 0;
};

// One pending request per user and card: asking again returns the existing one, and the rest of
// the test fixes the shape of the record and how it differs between asker and owner.
TEST_F(Requests, AskingTwiceGivesThePendingRequestAndTheRecordAsTheAskerSeesIt) {
    sign_in("asker", "pw");
    Json first = ask(card_, "нужно позвонить");
    Json again = ask(card_, "другая заметка");
    // The whole records are compared, so the second note must have been dropped and not written
    // over the first.
    EXPECT_EQ(again, first);
    EXPECT_EQ(count("SELECT COUNT(*) FROM client_contact_requests"), 1);

    // The names are joined in the order of the reply, so the expected text fixes the order of the
    // fields too.
    std::string keys;
    for (const auto& [k, v] : first.items()) keys += k + ",";
    EXPECT_EQ(keys,
              "id,client_id,client_name,client_phone_masked,requester_id,requester_name,note,status,created_at,"
              "decided_by_id,decided_by_name,decided_at,decided_note,can_decide,cancelled_at,cancel_reason,"
              "can_cancel,");
    EXPECT_EQ(first["client_name"], "Анна");
    // Only the last two digits remain readable; the asker has no access yet, and the record must
    // not reveal more.
    EXPECT_EQ(first["client_phone_masked"], "+7 (***) ***-**-89");
    EXPECT_EQ(first["requester_name"], "asker");
    EXPECT_EQ(first["note"], "нужно позвонить");
    EXPECT_EQ(first["status"], "pending");
    EXPECT_TRUE(first["decided_by_id"].is_null());
    EXPECT_TRUE(first["cancelled_at"].is_null());
    // The two flags are worked out for the reader of the record: the author may cancel but, being
    // neither owner nor approver, may not decide.
    EXPECT_EQ(first["can_decide"], false);
    EXPECT_EQ(first["can_cancel"], true);

    // No note stores the empty text; the phone stays masked for the owner too.
    std::int64_t other = card("Борис", "1", boss_);
    // The phone is emptied directly in the table to get a card without a number; its mask must be
    // a dash and not a row of stars.
    exec(fmt::format("UPDATE clients SET phone = '' WHERE id = {}", other));
    EXPECT_EQ(ask(other)["note"], "");
    sign_in("boss", "pw");
    Json incoming = box("incoming");
    // Newest first, so index 0 is the card without a phone and index 1 the first request.
    ASSERT_EQ(incoming.size(), 2u);
    EXPECT_EQ(incoming[0]["client_phone_masked"], "—");
    EXPECT_EQ(incoming[1]["client_phone_masked"], "+7 (***) ***-**-89");
    // The owner has no permission at all and can still decide, because owning the card is enough.
    // The author's right to cancel does not pass to them.
    EXPECT_EQ(incoming[1]["can_decide"], true);
    EXPECT_EQ(incoming[1]["can_cancel"], false);
    EXPECT_EQ(events(), "");  // asking writes no event
}

TEST_F(Requests, TheBoxesOfOwnerApproverAndAsker) {
    // The approver owns this card, which lets the test tell their incoming box, limited to their
    // own cards, from the box of all requests.
    std::int64_t foreign = card("Чужой", "8 900 000 00 00", approver_);
    sign_in("asker", "pw");
    std::int64_t mine = ask(card_)["id"];
    std::int64_t theirs = ask(foreign)["id"];
    EXPECT_EQ(names(box("outgoing"), "client_name"), "Чужой,Анна");
    EXPECT_EQ(names(box("incoming"), "client_name"), "");
    // The asker holds the right to request but not to approve, so this mode is refused and does
    // not quietly shrink to their own requests.
    auto refused = call("list_client_contact_requests", R"({"mode":"all"})");
    EXPECT_EQ(refused.message(), "нет права на просмотр всех заявок");
    // The refusal names the right it lacks, so the page can say which.
    EXPECT_EQ(refused.value.value("code", ""), "access.denied");
    EXPECT_EQ(refused.value["params"], Json({{"permission", "client:approve_contact"}}));

    sign_in("boss", "pw");
    EXPECT_EQ(names(ok("list_client_contact_requests"), "client_name"), "Анна");  // null mode: incoming
    // Deciding removes the request from the owner's incoming box, which holds what still waits. It
    // stays visible in the box of all requests below.
    ASSERT_TRUE(decide(mine, false).ok);
    EXPECT_EQ(names(box("incoming"), "client_name"), "");

    sign_in("approver", "pw");
    // Although the approver may decide on any card, the request on the boss's card would not
    // belong here: incoming goes by ownership.
    Json incoming = box("incoming");
    ASSERT_EQ(incoming.size(), 1u);
    EXPECT_EQ(incoming[0]["id"], theirs);
    EXPECT_EQ(incoming[0]["can_decide"], true);
    Json all = box("all");
    // The rejected request is the older of the two and therefore at index 1, and its decision is
    // final, so can_decide is false even for an approver.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["status"], "rejected");
    EXPECT_EQ(all[1]["decided_by_name"], "boss");
    EXPECT_EQ(all[1]["can_decide"], false);

    ok("logout");
    EXPECT_EQ(call("list_client_contact_requests").message(), "требуется авторизация: требуется вход в систему");
}

// Follows one approval and one rejection through to their effects: the first opens the card to the
// asker, the second leaves no grant and does not block a new request.
TEST_F(Requests, ApprovingOpensThePhoneOnceAndRejectingLetsTheUserAskAgain) {
    std::int64_t second = card("Вера", "+7 900 111-22-33", boss_);
    sign_in("asker", "pw");
    std::int64_t req = ask(card_)["id"];
    std::int64_t refused = ask(second)["id"];
    EXPECT_EQ(access_of(card_), "none");

    // A holder of the approving permission decides on somebody else's card.
    sign_in("approver", "pw");
    ASSERT_TRUE(decide(req, true, "по делу").ok);
    sign_in("boss", "pw");
    ASSERT_TRUE(decide(refused, false, "нет").ok);
    // The columns are joined into one line for a single comparison. COALESCE is needed because a
    // NULL expiry would turn the whole line into NULL; "none" shows that an approved request gives
    // access without an end. The decision note becomes the reason of the grant.
    EXPECT_EQ(text(fmt::format("SELECT source || '|' || COALESCE(expires_at, 'none') || '|' || reason || '|' || "
                               "granted_by_id FROM client_contact_grants WHERE client_id = {}",
                               card_)),
              fmt::format("request|none|по делу|{}", approver_));
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM client_contact_grants WHERE client_id = {}", second)), 0);
    // The approval leaves a single "decide" event, with no "grant" event beside it, although a
    // grant row was written.
    EXPECT_EQ(events(), fmt::format("decide:{0}:по делу,decide:{0}:нет", asker_));

    sign_in("asker", "pw");
    EXPECT_EQ(access_of(card_), "grant");
    Json out = box("outgoing");
    // The request on the second card was made later, so it comes first even though it was decided
    // last.
    EXPECT_EQ(out[0]["status"], "rejected");
    EXPECT_EQ(out[1]["status"], "approved");
    EXPECT_EQ(out[1]["decided_note"], "по делу");
    EXPECT_EQ(out[1]["can_cancel"], false);
    // Seeing the phone now, the asker is told so; a refused card may be asked for again.
    EXPECT_EQ(call("request_client_contact", Json{{"clientId", card_}}.dump()).message(),
              "контакты клиента уже доступны");
    // A new id shows that a fresh request was opened and the rejected one was not brought back to
    // life.
    EXPECT_NE(ask(second)["id"], refused);
    // The two original requests and the repeated one; the refused attempt on the open card added
    // none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM client_contact_requests"), 3);
}

// The order matters: the request comes before the direct grant, because asking for a card already
// open to the user is refused.
TEST_F(Requests, ApprovingOverALiveGrantWritesNoSecondGrantButRecordsTheDecision) {
    sign_in("asker", "pw");
    std::int64_t req = ask(card_)["id"];
    sign_in("boss", "pw");
    ok("grant_client_contact",
       Json{{"clientId", card_}, {"userId", asker_}, {"ttlHours", 5}, {"reason", "звонок по заказу"}}.dump());
    ASSERT_TRUE(decide(req, true).ok);
    // The user already has live access, so approving must not add a second row. The manual grant
    // keeps its source, and with it the five-hour term it was given.
    EXPECT_EQ(count("SELECT COUNT(*) FROM client_contact_grants"), 1);
    EXPECT_EQ(text("SELECT source FROM client_contact_grants"), "manual");
    EXPECT_EQ(text(fmt::format("SELECT status FROM client_contact_requests WHERE id = {}", req)), "approved");
    // Both acts are on record, the grant with its own reason and the decision with its note, even
    // though only the first one created a grant.
    EXPECT_EQ(events(), fmt::format("grant:{0}:звонок по заказу,decide:{0}:ок, работайте", asker_));
}

// Cancelling keeps the row and fills its cancel fields, and its event names the asker as the
// target, so the request can still be followed afterwards.
TEST_F(Requests, CancellingByTheAuthor) {
    sign_in("asker", "pw");
    std::int64_t req = ask(card_)["id"];
    ok("cancel_contact_request", Json{{"requestId", req}, {"cancelReason", "уже не нужно"}}.dump());
    Json out = box("outgoing");
    EXPECT_EQ(out[0]["status"], "cancelled");
    EXPECT_EQ(out[0]["cancel_reason"], "уже не нужно");
    EXPECT_TRUE(out[0]["cancelled_at"].is_string());
    EXPECT_EQ(events(), fmt::format("cancel:{}:уже не нужно", asker_));
}

// Prepares one obstacle per case and then runs the cases as a table, checking the exact message.
// The refusals must change nothing, since later cases and the final counts rely on the same rows.
TEST_F(Requests, EveryRefusalWithItsText) {
    std::int64_t deleted = card("Удалённый", "+7 900 000-00-01", boss_);
    exec(fmt::format("UPDATE clients SET deleted = 1 WHERE id = {}", deleted));
    std::int64_t own = card("Свой", "+7 900 000-00-02", asker_);
    std::int64_t seen = card("Открытый", "+7 900 000-00-03", boss_);
    std::int64_t gone = card("Исчезнувший", "+7 900 000-00-04", boss_);
    std::int64_t leaver = user_with("leaver", {"client:request_contact"});
    std::int64_t stranger = user_with("stranger", {"client:request_contact"});
    (void)stranger;
    // Without an expiry this grant stays live, so the card counts as visible to the asker. It is
    // also the one grant expected at the end.
    exec(fmt::format("INSERT INTO client_contact_grants (client_id, user_id, granted_at) VALUES ({}, {}, 't')", seen,
                     asker_));
    user_with("mute", {});
    // This user sees contacts by permission and needs no grant, so a request from them has nothing
    // to ask for.
    user_with("viewer", {"client:view_contacts", "client:request_contact"});

    sign_in("asker", "pw");
    std::int64_t pending = ask(card_)["id"];
    // Asked for while the card still exists; the card is deleted further down, leaving a request
    // whose client is gone.
    std::int64_t vanishing = ask(gone)["id"];
    std::int64_t handled = ask(card("Третий", "+7 900 000-00-05", boss_))["id"];
    // Cancelled without a reason, which must be accepted. The request then serves the cases that
    // need one already handled.
    ok("cancel_contact_request", Json{{"requestId", handled}}.dump());
    sign_in("leaver", "pw");
    // The requester asks while active and is deactivated straight after, because the case is about
    // deciding for someone who has left.
    std::int64_t of_leaver = ask(card_)["id"];
    exec(fmt::format("UPDATE users SET is_active = 0 WHERE id = {}", leaver));
    exec(fmt::format("DELETE FROM clients WHERE id = {}", gone));

    struct Case {
        const char* user;  // nullptr: nobody signed in
        const char* command;
        Json args;
        std::string message;
    };
    const std::string login = "требуется авторизация: требуется вход в систему";
    // Ids of 999 stand for rows that do not exist. A deleted card is answered like a missing one.
    // The boss trying to cancel the handled request is told that only its author may, while the
    // author is told it was already handled, so authorship is checked before status.
    const Case cases[] = {
        {nullptr, "request_client_contact", {{"clientId", card_}}, login},
        {"mute",
         "request_client_contact",
         {{"clientId", card_}},
         "доступ запрещён: нет права запрашивать контакты клиентов"},
        {"asker", "request_client_contact", {{"clientId", 999}}, "не найдено: клиент не найден: 999"},
        {"asker",
         "request_client_contact",
         {{"clientId", deleted}},
         fmt::format("не найдено: клиент не найден: {}", deleted)},
        {"asker", "request_client_contact", {{"clientId", own}}, "контакты клиента уже доступны"},
        {"asker", "request_client_contact", {{"clientId", seen}}, "контакты клиента уже доступны"},
        {"viewer", "request_client_contact", {{"clientId", card_}}, "контакты клиента уже доступны"},
        {nullptr, "decide_client_contact_request", {{"requestId", pending}, {"approve", true}}, login},
        {"boss",
         "decide_client_contact_request",
         {{"requestId", 999}, {"approve", true}},
         "не найдено: заявка не найдена: 999"},
        {"boss",
         "decide_client_contact_request",
         {{"requestId", handled}, {"approve", false}},
         "заявка уже обработана"},
        {"boss",
         "decide_client_contact_request",
         {{"requestId", vanishing}, {"approve", true}},
         fmt::format("не найдено: клиент не найден: {}", gone)},
        {"stranger",
         "decide_client_contact_request",
         {{"requestId", pending}, {"approve", true}},
         "нет права выдавать доступ к контактам"},
        {"boss",
         "decide_client_contact_request",
         {{"requestId", of_leaver}, {"approve", true}},
         "пользователь неактивен"},
        {nullptr, "cancel_contact_request", {{"requestId", pending}}, login},
        {"asker", "cancel_contact_request", {{"requestId", 999}}, "не найдено: заявка не найдена: 999"},
        {"boss", "cancel_contact_request", {{"requestId", handled}}, "отменить заявку может только её автор"},
        {"asker", "cancel_contact_request", {{"requestId", handled}}, "заявка уже обработана"},
        {nullptr, "log_contact_view", {{"clientId", seen}}, login},
        {"asker", "log_contact_view", {{"clientId", card_}}, "нет доступа к контактам клиента"},
        {"asker", "log_contact_view", {{"clientId", 999}}, "не найдено: клиент не найден: 999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.user ? c.user : "-", c.command, c.args.dump()));
        if (c.user)
            sign_in(c.user, "pw");
        else
            ok("logout");
        // The reply is kept whole, because both the failure flag and the exact text matter.
        auto r = call(c.command, c.args.dump());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message(), c.message);
    }
    // The refused rejection of a deactivated requester may still be a rejection.
    sign_in("boss", "pw");
    EXPECT_TRUE(decide(of_leaver, false).ok);
    // Just the grant inserted by hand above: none of the refused approvals left one behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM client_contact_grants"), 1);
    // The four requests made during preparation. Deleting the client did not remove its request,
    // and no refused attempt added another.
    EXPECT_EQ(count("SELECT COUNT(*) FROM client_contact_requests"), 4);
}

// Makes each of the two later writes fail in turn and checks that the status change is undone with
// it. A request marked approved without its grant or its event must not remain.
TEST_F(Requests, ADecisionWhoseGrantOrEventFailsLeavesTheRequestPending) {
    sign_in("asker", "pw");
    std::int64_t req = ask(card_)["id"];
    sign_in("boss", "pw");
    for (const char* table : {"client_contact_grants", "audit_log"}) {
        SCOPED_TRACE(table);
        // The trigger aborts inserts into the chosen table. Being temporary, it exists for this
        // database connection alone and leaves the schema itself untouched.
        exec(
            fmt::format("CREATE TEMP TRIGGER fail_write BEFORE INSERT ON main.{} BEGIN SELECT RAISE(ABORT, 'сбой'); "
                        "END",
                        table));
        EXPECT_FALSE(decide(req, true).ok);
        // Dropped before the next round, which creates a trigger of the same name on the other
        // table.
        exec("DROP TRIGGER temp.fail_write");
        EXPECT_EQ(text(fmt::format("SELECT status FROM client_contact_requests WHERE id = {}", req)), "pending");
        // In the round for audit_log the grant could be inserted before the event failed, so a
        // zero here shows that it was rolled back.
        EXPECT_EQ(count("SELECT COUNT(*) FROM client_contact_grants"), 0);
        EXPECT_EQ(events(), "");
    }
    // With the triggers gone the same request can be approved, so the failed attempts left nothing
    // that blocks it.
    ASSERT_TRUE(decide(req, true).ok);
    EXPECT_EQ(events(), fmt::format("decide:{}:ок, работайте", asker_));
}

// The logged source is the one through which the viewer sees the phone, so a grant with source
// "group" must appear in the event as "group".
TEST_F(Requests, AViewOfAVisiblePhoneIsLoggedWithItsSource) {
    std::int64_t seen = card("Открытый", "+7 900 000-00-03", boss_);
    exec(fmt::format(
        "INSERT INTO client_contact_grants (client_id, user_id, granted_at, source) VALUES ({}, {}, 't', 'group')",
        seen, asker_));
    sign_in("asker", "pw");
    Json id = ok("log_contact_view", Json{{"clientId", seen}, {"reason", "просмотр карточки"}}.dump());
    ASSERT_TRUE(id.is_number_integer());
    // The command returns the id of the audit row it wrote, and that id is used to read the row
    // back. Doubled braces in the format string stand for single ones in the expected JSON.
    EXPECT_EQ(text(fmt::format("SELECT action || '|' || entity_id || '|' || changes FROM audit_log WHERE id = {}",
                               id.get<std::int64_t>())),
              fmt::format(R"(view_phone|{0}|{{"client_id":{0},"reason":"просмотр карточки","source":"group",)"
                          R"("target_user_id":{1}}})",
                          seen, asker_));
    sign_in("boss", "pw");
    ok("log_contact_view", Json{{"clientId", seen}}.dump());
    // The owner needs no grant and gave no reason. A lone bar means both fields are present as
    // empty text, since a NULL in either would have made the whole result NULL.
    EXPECT_EQ(text("SELECT json_extract(changes, '$.source') || '|' || json_extract(changes, '$.reason') FROM "
                   "audit_log ORDER BY id DESC LIMIT 1"),
              "|");
}

}  // namespace
