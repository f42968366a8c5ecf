// Collaboration sessions: starting, the list, accepting, declining and ending, each command's
// refusals, and what a session opens to whom.
#include "clients/clients_app.h"

#include "access/store.h"

using namespace tarvik;
using json::Json;

namespace {

class Collab : public test::ClientsApp {
protected:
    void SetUp() override {
        ClientsApp::SetUp();
        boss_ = user_with("boss", {"collab:start", "collab:join"});
        anna_ = user_with("anna", {"collab:join"});
        petr_ = user_with("petr", {"collab:join"});
        first_ = card("Первый", "+7 912 345-67-89", boss_);
        second_ = card("Второй", "+7 912 345-67-00", boss_);
    }
    std::int64_t start(const std::string& args) {
        sign_in("boss", "pw");
        return ok("start_collab_session", args).get<std::int64_t>();
    }
    std::string as(const char* name, std::string_view command, std::int64_t session) {
        sign_in(name, "pw");
        auto r = call(command, fmt::format(R"({{"sessionId":{}}})", session));
        return r.ok ? "ok" : r.message();
    }
    // The reason the card's phone is open (or not) to the viewer.
    std::string access(std::int64_t viewer, std::int64_t card_id) {
        auto db = lock_db(state());
        auto a = access::resolve_contact_access(*db, viewer, access::Card{card_id, boss_});
        EXPECT_TRUE(a);
        return a ? a->reason : "<error>";
    }
    Json listed(const char* name) {
        sign_in(name, "pw");
        return ok("list_collab_sessions");
    }
    double hours_of(std::int64_t session) {
        return std::stod(text(fmt::format(
            "SELECT ROUND((julianday(expires_at) - julianday(starts_at)) * 24, 3) FROM client_collab_sessions "
            "WHERE id = {}",
            session)));
    }
    std::int64_t boss_ = 0, anna_ = 0, petr_ = 0, first_ = 0, second_ = 0;
};

TEST_F(Collab, ANewSessionAsTheListShowsIt) {
    std::int64_t id = start(fmt::format(R"({{"topic":"  приём  ","ttlHours":null,"participantIds":[{0},{1},{2},{0}],)"
                                        R"("cardIds":[{3},{3}]}})",
                                        anna_, boss_, petr_, first_));
    Json sessions = listed("boss");
    ASSERT_EQ(sessions.size(), 1u);
    Json s = sessions[0];
    EXPECT_EQ(s["id"], id);
    EXPECT_EQ(s["topic"], "приём");
    EXPECT_EQ(s["owner_name"], "boss");
    EXPECT_EQ(s["status"], "active");
    EXPECT_TRUE(s["ended_at"].is_null());
    EXPECT_EQ(s["cards"], 1);
    EXPECT_EQ(s["all_cards"], false);
    EXPECT_EQ(s["my_state"], "owner");
    EXPECT_EQ(s["active"], true);
    EXPECT_EQ(hours_of(id), 2.0);
    std::string keys;
    for (const auto& [k, v] : s.items()) keys += k + ",";
    EXPECT_EQ(keys,
              "id,owner_id,owner_name,topic,starts_at,expires_at,ended_at,status,cards,all_cards,participants,my_state,"
              "active,");
    // The organiser first, once, as accepted; the invited in the order sent, a repeat kept.
    ASSERT_EQ(s["participants"].size(), 4u);
    EXPECT_EQ(s["participants"][0].dump(),
              fmt::format(R"({{"user_id":{},"user_name":"boss","invited_at":{},"accepted":true,"declined":false}})",
                          boss_, s["starts_at"].dump()));
    EXPECT_EQ(names(s["participants"], "user_name"), "boss,anna,petr,anna");
    EXPECT_EQ(s["participants"][1]["accepted"], false);

    auto anna_sees = listed("anna");
    ASSERT_EQ(anna_sees.size(), 1u);
    EXPECT_EQ(anna_sees[0]["my_state"], "invited");
    EXPECT_EQ(listed("petr")[0]["my_state"], "invited");

    // The audit row lists the ids exactly as sent.
    EXPECT_EQ(text(fmt::format("SELECT changes FROM audit_log WHERE action = 'collab_start' AND entity_id = '{}'", id)),
              fmt::format(R"({{"cards":2,"expires_at":{},"owner_id":{},"participants":[{},{},{},{}],)"
                          R"("session_id":{},"source":"session","topic":"приём"}})",
                          s["expires_at"].dump(), boss_, anna_, boss_, petr_, anna_, id));
}

TEST_F(Collab, DurationsAndTopics) {
    struct Case {
        const char* ttl;
        const char* topic;
        double hours;
        const char* stored_topic;
    };
    const Case cases[] = {
        {"null", "\"   \"", 2, "приём заказов"},
        {"0", "\"\\tсклад\\n\"", 2, "склад"},
        {"-5", "null", 2, "приём заказов"},
        {"8", "\"замена\"", 8, "замена"},
        {"720", "\"месяц\"", 720, "месяц"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ttl);
        std::int64_t id = start(fmt::format(R"({{"topic":{},"ttlHours":{},"participantIds":[{}],"cardIds":[]}})",
                                            c.topic, c.ttl, anna_));
        EXPECT_EQ(hours_of(id), c.hours);
        EXPECT_EQ(text(fmt::format("SELECT topic FROM client_collab_sessions WHERE id = {}", id)), c.stored_topic);
    }
    EXPECT_EQ(listed("boss")[0]["all_cards"], true);
}

TEST_F(Collab, RefusalsOfStarting) {
    std::int64_t idle = make_user("idle", "pw", false, false);
    std::int64_t strangers = card("Чужой", "1", anna_);
    std::int64_t removed = card("Удалённый", "1", boss_);
    exec(fmt::format("UPDATE clients SET deleted = 1 WHERE id = {}", removed));
    std::int64_t sessions_before = count("SELECT COUNT(*) FROM client_collab_sessions");
    struct Case {
        const char* who;  // nullptr: nobody signed in
        std::string args;
        std::string message;
    };
    const Case cases[] = {
        {nullptr, "{}", "требуется авторизация: требуется вход в систему"},
        {"anna", "{}", "доступ запрещён: нет права начинать соработу"},
        {"boss", R"({"ttlHours":721})", "соработа не дольше 720 часов"},
        {"boss", fmt::format(R"({{"participantIds":[{},999]}})", anna_), "участник не найден или неактивен: 999"},
        {"boss", fmt::format(R"({{"participantIds":[{}]}})", idle),
         fmt::format("участник не найден или неактивен: {}", idle)},
        {"boss", fmt::format(R"({{"participantIds":[{}],"cardIds":[{},{}]}})", anna_, first_, strangers),
         fmt::format("карточка не найдена среди ваших: {}", strangers)},
        {"boss", fmt::format(R"({{"participantIds":[{}],"cardIds":[{}]}})", anna_, removed),
         fmt::format("карточка не найдена среди ваших: {}", removed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        if (c.who)
            sign_in(c.who, "pw");
        else
            ok("logout");
        auto r = call("start_collab_session", c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message(), c.message);
    }
    // Nothing half-written by a refusal.
    EXPECT_EQ(count("SELECT COUNT(*) FROM client_collab_sessions"), sessions_before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM client_collab_participants"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'collab_start'"), 0);
}

TEST_F(Collab, AcceptingDecliningAndEndingDecideWhoSeesTheCards) {
    std::int64_t limited = start(fmt::format(R"({{"topic":"t","participantIds":[{},{}],"cardIds":[{}]}})", anna_,
                                             petr_, first_));
    EXPECT_EQ(access(anna_, first_), "none");  // invited only
    EXPECT_EQ(as("anna", "accept_collab_session", limited), "ok");
    EXPECT_EQ(access(anna_, first_), "collaboration");
    EXPECT_EQ(access(anna_, second_), "none");  // not among the session's cards
    EXPECT_EQ(access(petr_, first_), "none");
    EXPECT_EQ(listed("anna")[0]["my_state"], "accepted");

    EXPECT_EQ(as("anna", "reject_collab_session", limited), "ok");
    EXPECT_EQ(access(anna_, first_), "none");
    EXPECT_EQ(listed("anna")[0]["my_state"], "declined");
    EXPECT_EQ(as("anna", "end_collab_session", limited), "нет доступа к этой соработе");
    EXPECT_EQ(as("anna", "accept_collab_session", limited), "ok");  // a refusal may be taken back
    EXPECT_EQ(access(anna_, first_), "collaboration");
    EXPECT_EQ(as("petr", "end_collab_session", limited), "нет доступа к этой соработе");  // invited only

    EXPECT_EQ(as("anna", "end_collab_session", limited), "ok");
    EXPECT_EQ(access(anna_, first_), "none");
    EXPECT_EQ(text(fmt::format("SELECT status || ' ' || ended_by_id FROM client_collab_sessions WHERE id = {}",
                               limited)),
              fmt::format("ended {}", anna_));
    EXPECT_EQ(text(fmt::format("SELECT changes FROM audit_log WHERE action = 'collab_end' AND entity_id = '{}'",
                               limited)),
              fmt::format(R"({{"ended_by_id":{},"session_id":{}}})", anna_, limited));
    EXPECT_EQ(as("boss", "end_collab_session", limited), "соработа уже завершена");
    EXPECT_EQ(as("petr", "accept_collab_session", limited), "приглашение не найдено или соработа уже завершена");
    EXPECT_EQ(as("petr", "reject_collab_session", limited), "ok");  // recorded even when over
    Json after = listed("boss")[0];
    EXPECT_EQ(after["active"], false);
    EXPECT_FALSE(after["ended_at"].is_null());

    // A session over all cards; past its time it opens nothing and cannot be accepted, but can be ended.
    std::int64_t all = start(fmt::format(R"({{"participantIds":[{}]}})", petr_));
    EXPECT_EQ(as("petr", "accept_collab_session", all), "ok");
    EXPECT_EQ(access(petr_, first_), "collaboration");
    EXPECT_EQ(access(petr_, second_), "collaboration");
    exec(fmt::format("UPDATE client_collab_sessions SET expires_at = '2000-01-01T00:00:00+00:00' WHERE id = {}", all));
    EXPECT_EQ(access(petr_, second_), "none");
    EXPECT_EQ(listed("petr")[0]["active"], false);
    EXPECT_EQ(listed("petr")[0]["status"], "active");
    EXPECT_EQ(as("anna", "accept_collab_session", all), "приглашение не найдено или соработа уже завершена");
    EXPECT_EQ(as("petr", "end_collab_session", all), "ok");
}

TEST_F(Collab, RefusalsOfTheInvitationCommands) {
    std::int64_t s = start(fmt::format(R"({{"participantIds":[{}]}})", anna_));
    std::int64_t outsider = user_with("outsider", {});
    struct Case {
        const char* who;
        const char* command;
        std::int64_t session;
        std::string message;
    };
    const Case cases[] = {
        {nullptr, "accept_collab_session", s, "требуется авторизация: требуется вход в систему"},
        {nullptr, "reject_collab_session", s, "требуется авторизация: требуется вход в систему"},
        {nullptr, "end_collab_session", s, "требуется авторизация: требуется вход в систему"},
        {"outsider", "accept_collab_session", s, "доступ запрещён: нет права участвовать в соработе"},
        {"outsider", "reject_collab_session", s, "доступ запрещён: нет права участвовать в соработе"},
        {"outsider", "end_collab_session", s, "нет доступа к этой соработе"},
        {"petr", "accept_collab_session", s, "приглашение не найдено или соработа уже завершена"},
        {"petr", "reject_collab_session", s, "приглашение не найдено"},
        {"anna", "end_collab_session", s, "нет доступа к этой соработе"},
        {"boss", "end_collab_session", 999, "нет доступа к этой соработе"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.who ? c.who : "nobody", c.command));
        if (!c.who) {
            ok("logout");
            auto r = call(c.command, fmt::format(R"({{"sessionId":{}}})", c.session));
            EXPECT_EQ(r.message(), c.message);
        } else {
            EXPECT_EQ(as(c.who, c.command, c.session), c.message);
        }
    }
    (void)outsider;
}

TEST_F(Collab, TheListKeepsTheNewestHundred) {
    ok("logout");
    EXPECT_EQ(call("list_collab_sessions").message(), "требуется авторизация: требуется вход в систему");
    exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 105) "
        "INSERT INTO client_collab_sessions (owner_id, topic, starts_at, expires_at) "
        "SELECT {}, 'т' || i, 't', '2999-01-01T00:00:00+00:00' FROM n",
        anna_));
    exec(fmt::format(
        "INSERT INTO client_collab_participants (session_id, user_id, invited_at) "
        "SELECT id, {}, 't' FROM client_collab_sessions WHERE id % 2 = 0",
        petr_));
    Json mine = listed("anna");
    ASSERT_EQ(mine.size(), 100u);
    EXPECT_EQ(mine[0]["topic"], "т105");
    EXPECT_EQ(mine[99]["topic"], "т6");
    Json his = listed("petr");
    EXPECT_EQ(his.size(), 52u);
    EXPECT_EQ(his[0]["my_state"], "invited");
    EXPECT_EQ(his[0]["active"], true);
    EXPECT_EQ(listed("boss"), Json::array());
}

}  // namespace
