// The e-mail commands apart from sending: the drafts for orders, clients and leads, the
// connection check, the settings' saving rules, and who may call which.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/files.h"
#include "notify/mail.h"
#include "users/users_app.h"

using namespace tarvik;
using json::Json;

namespace {

// The tests run under the owner's session that SetUp opens, until the last one signs in as others.
// Records are put in by plain SQL, while drafts and settings go through the commands themselves.
class EmailCommands : public test::UsersApp {
protected:
    void SetUp() override {
        UsersApp::SetUp();
        owner();
    }
    // A failed ASSERT returns from this helper alone, so the test goes on after a bad statement.
    // The database handle ends with the call, before the next command needs the database.
    void exec(const std::string& sql) {
        auto db = lock_db(state());
        auto r = db->execute(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().display();
    }
    // Returns the reply unjudged, because the callers check refusals as well as drafts.
    test::CommandReply draft(const std::string& type, std::int64_t id) {
        return call("email_draft_for", Json{{"entityType", type}, {"entityId", id}}.dump());
    }
    void settings(const Json& s) { ASSERT_TRUE(call("set_email_settings", Json{{"settings", s}}.dump()).ok); }
};

TEST_F(EmailCommands, DraftsFillTheirTemplatesFromTheRecord) {
    // Client 1 has spaces around the address, which the draft must trim. Client 2 has nothing but
    // spaces there, which counts as no address. Client 3 has an empty name, which the letter takes
    // as it is.
    exec("INSERT INTO clients (id, record_uid, updated_utc, device_id, full_name, phone, email, shop_id, created_at, "
         "updated_at) VALUES (1, 'c1', 't', 'd', 'Анна Иванова', 'p', '  anna@example.ru ', 1, 't', 't'), "
         "(2, 'c2', 't', 'd', 'Без почты', 'p', '  ', 1, 't', 't'), (3, 'c3', 't', 'd', '', 'p', 'x@example.ru', 1, "
         "'t', 't')");
    // The order number differs in each row: given, NULL and empty. NULL falls back to the id,
    // "#11", while an empty string is kept, so order 12's subject has two spaces in a row.
    exec("INSERT INTO orders (id, record_uid, updated_utc, device_id, created_at, status_updated_at, client_id, "
         "order_number, status, total_amount) VALUES (10, 'o10', 't', 'd', 't', 't', 1, 'ЦН/7', 'pending', 15000), "
         "(11, 'o11', 't', 'd', 't', 't', 1, NULL, 'paid', 1234.5), (12, 'o12', 't', 'd', 't', 't', 1, '', 'paid', 0)");
    // Lead 20 fills the optional lines and keeps the space after its comment. Lead 21 has a blank
    // comment and a zero budget, so both lines drop out and the closing follows the status
    // directly.
    exec("INSERT INTO leads (id, record_uid, updated_utc, device_id, full_name, phone, email, source, status, comment, "
         "budget, shop_id, created_at, updated_at) VALUES "
         "(20, 'l20', 't', 'd', 'Пётр', 'p', 'petr@example.ru', 'site', 'new', 'Нужен диван ', 50000, 1, 't', 't'), "
         "(21, 'l21', 't', 'd', 'Ольга', 'p', 'olga@example.ru', 'direct', 'contacted', '   ', 0, 1, 't', 't')");
    struct Case {
        const char* type;
        std::int64_t id;
        const char* reply;  // the whole reply, or the refusal
        bool ok;
    };
    // The replies are raw strings, so \n in them is a backslash and a letter, just as the dumped
    // JSON writes a line break. A reply with '|' lists pieces that must each occur somewhere in
    // the dump. The last two rows show that the type is matched exactly, with neither case nor
    // spaces forgiven.
    const Case cases[] = {
        {"order", 10,
         R"({"recipient":"anna@example.ru","recipientLabel":"Анна Иванова","subject":"Заказ ЦН/7 — обновление статуса",)"
         R"("body":"Здравствуйте, Анна Иванова!\n\nПо вашему заказу ЦН/7 обновился статус: pending.\nСумма заказа: 15000 ₽\n\n)"
         R"(С уважением, команда Tarvik CRM"})",
         true},
        {"order", 11, "Заказ #11 — обновление статуса|Сумма заказа: 1234.50 ₽", true},
        {"order", 12, "Заказ  — обновление статуса|Сумма заказа: 0 ₽", true},
        {"client", 1,
         R"({"recipient":"anna@example.ru","recipientLabel":"Анна Иванова","subject":"Клиент: Анна Иванова",)"
         R"("body":"Здравствуйте, Анна Иванова!\n\nМы рады, что вы с нами. Если у вас есть вопросы по заказам — мы )"
         R"(всегда на связи.\n\nС уважением, команда Tarvik CRM"})",
         true},
        {"client", 3, R"("recipientLabel":"","subject":"Клиент: ","body":"Здравствуйте, !)", true},
        {"lead", 20,
         R"({"recipient":"petr@example.ru","recipientLabel":"Пётр","subject":"Лид: Пётр","body":"Здравствуйте, Пётр!\n\n)"
         R"(Мы получили вашу заявку (источник: site).\nСтатус: new.\nКомментарий: Нужен диван \nБюджет: 50000 ₽\n\n)"
         R"(С уважением, команда Tarvik CRM"})",
         true},
        {"lead", 21, R"(Статус: contacted.\n\nС уважением)", true},
        {"client", 2, "клиент «Без почты»: не указан e-mail получателя", false},
        {"order", 99, "не найдено: заказ #99 не найден", false},
        {"lead", 99, "не найдено: лид #99 не найден", false},
        {"Order", 10, "неизвестный тип сущности: Order", false},
        {" order", 10, "неизвестный тип сущности:  order", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.type, c.id));
        auto r = draft(c.type, c.id);
        ASSERT_EQ(r.ok, c.ok) << r.value.dump();
        if (!c.ok) {
            EXPECT_EQ(r.message(), c.reply);
            continue;
        }
        const std::string dump = r.value.dump();
        // A full object is compared as text, which checks the order of the keys too.
        if (std::string_view(c.reply).starts_with("{")) {
            EXPECT_EQ(dump, c.reply);
        } else {
            std::string_view rest = c.reply;
            // Cuts the expected text at each '|'. For order 11 the first round looks for the
            // subject and the second for "Сумма заказа: 1234.50 ₽"; with no bar left, find gives
            // npos, the part is the whole rest, and the loop ends.
            while (!rest.empty()) {
                auto bar = rest.find('|');
                std::string part(rest.substr(0, bar));
                EXPECT_NE(dump.find(part), std::string::npos) << part << " in " << dump;
                rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
            }
        }
    }
    // Deleted records, and an order whose client is deleted, are not found.
    exec("UPDATE clients SET deleted = 1 WHERE id = 1");
    // Order 10 itself is untouched, so this refusal comes from its client's deletion.
    EXPECT_EQ(draft("order", 10).message(), "не найдено: заказ #10 не найден");
    EXPECT_EQ(draft("client", 1).message(), "не найдено: клиент #1 не найден");
}

TEST_F(EmailCommands, TheCheckConnectsOnlyToTheConfiguredHost) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind, and getsockname below reads it
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing calls accept: the kernel completes connections into the backlog, which is enough for
    // a check that just connects.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int open_port = ntohs(a.sin_port);
    struct Case {
        Json settings;
        const char* reply;  // the beginning of it
    };
    // The first and the last two rows are refused for the settings themselves, with no server of
    // the test's involved. Port 1 is expected to be closed on the machine that runs the tests.
    const Case cases[] = {
        {{{"host", " "}}, R"({"ok":false,"error":"укажите SMTP-сервер (хост) в блоке «Дополнительно»","logId":0})"},
        // Nothing there speaks SMTP: the check only opens the connection.
        {{{"host", "127.0.0.1"}, {"port", open_port}, {"encryption", "ssl"}}, R"({"ok":true,"error":null,"logId":0})"},
        {{{"host", "127.0.0.1"}, {"port", 1}, {"encryption", "ssl"}},
         R"({"ok":false,"error":"ошибка SMTP: сервер «127.0.0.1» отклонил подключение.)"},
        {{{"host", "smtp.example.ru"}, {"port", 25}, {"encryption", "none"}},
         R"({"ok":false,"error":"без шифрования можно подключаться только к этому компьютеру)"},
        {{{"host", "smtp.example.ru/x@y"}}, R"({"ok":false,"error":"некорректный адрес SMTP-сервера: «smtp.example.ru/x@y»")"},
    };
    for (const auto& c : cases) {
        // The check takes no arguments and works on the saved settings, so each case is saved
        // first.
        settings(c.settings);
        auto r = call("verify_email_connection");
        // The command succeeds even when the connection fails; the outcome is the "ok" inside the
        // reply.
        ASSERT_TRUE(r.ok) << r.value.dump();
        EXPECT_TRUE(r.value.dump().starts_with(c.reply)) << r.value.dump();
    }
    ::close(fd);
    // Neither good nor failed checks leave a row, which agrees with the logId of 0 in the replies.
    EXPECT_EQ(count("SELECT COUNT(*) FROM email_log"), 0);
}

TEST_F(EmailCommands, SavingKeepsWhatTheInputLeavesOutAndRepairsTheRest) {
    const auto file = state().config_path.parent_path() / "email.json";
    auto view = [&] { return ok("get_email_settings").dump(); };
    EXPECT_EQ(view(), R"({"host":"","port":465,"username":"","from":"","encryption":"ssl","hasPassword":false,)"
                      R"("configured":false})");
    // Showing the defaults must not create the file.
    EXPECT_FALSE(std::filesystem::exists(file));
    // Outer spaces go from the host and the sender, the mode is lowercased, and the unknown key is
    // ignored. The password also loses its inner space, tab and zero-width space.
    settings({{"host", " smtp.example.ru "}, {"port", 2525}, {"password", "ab cd\tef\u200bgh"}, {"from", " a@b.ru "},
              {"encryption", "STARTTLS"}, {"unknown", 1}});
    EXPECT_EQ(view(), R"({"host":"smtp.example.ru","port":2525,"username":"","from":"a@b.ru","encryption":"starttls",)"
                      R"("hasPassword":true,"configured":true})");
    // The view tells just whether a password exists, so its text is checked by loading the file.
    auto loaded = notify::load_smtp_settings(file);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->password, "abcdefgh");
    // No port: the mode's own, and a blank mode keeps its own. That is another port than 2525, so
    // the password, entered for that one, goes.
    settings({{"host", "smtp.example.ru"}, {"password", nullptr}, {"encryption", " "}});
    // The sender was left out as well and is now empty, which makes the account unconfigured. Of
    // the fields left out, the mode and the password are the ones that can carry over.
    EXPECT_EQ(view(), R"({"host":"smtp.example.ru","port":587,"username":"","from":"","encryption":"starttls",)"
                      R"("hasPassword":false,"configured":false})");
    // For the same server a missing or blank password keeps the stored one.
    settings({{"host", "smtp.example.ru"}, {"password", "pw"}});
    for (Json kept : {Json(nullptr), Json("  ")}) {
        // A host that differs in case alone is still the same server, and 587 is the port the
        // previous save got from the starttls mode.
        settings({{"host", "SMTP.example.ru"}, {"port", 587}, {"password", kept}, {"encryption", " "}});
        EXPECT_EQ(ok("get_email_settings")["hasPassword"], true) << kept.dump();
    }
    settings({{"host", "smtp.example.ru"}, {"encryption", "tls"}, {"password", "  "}});
    // "tls" is stored as ssl. With no port given, that mode brings its own, 465 instead of 587, so
    // the server counts as another one and the blank password keeps nothing.
    EXPECT_EQ(ok("get_email_settings")["encryption"], "ssl");
    EXPECT_EQ(ok("get_email_settings")["hasPassword"], false);
    // A file that cannot be read blocks saving and stays as it was.
    test::write_file(file, "{not json");
    auto r = call("set_email_settings", R"({"settings":{"host":"x"}})");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message().starts_with("конфигурация: не удалось разобрать ")) << r.message();
    // The broken text must survive, since overwriting it would lose whatever could still be
    // recovered by hand.
    EXPECT_EQ(*read_whole_file(file), "{not json");
    // A port outside 0..65535 is the bridge's refusal.
    EXPECT_FALSE(call("set_email_settings", R"({"settings":{"port":70000}})").ok);
}

TEST_F(EmailCommands, TheAccountIsTheIntegrationAdminsAndSendingNeedsItsOwnRight) {
    // The clerk is given no role in this test, so the calls below meet the plain refusal.
    make_user("clerk", "pw");
    sign_in("clerk", "pw");
    for (const char* name : {"get_email_settings", "verify_email_connection"}) {
        auto r = call(name);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_NE(r.message().find("admin:integrations"), std::string::npos) << name << ": " << r.message();
    }
    EXPECT_FALSE(call("set_email_settings", R"({"settings":{"host":"evil.example"}})").ok);
    EXPECT_FALSE(call("send_test_email", R"({"recipient":"a@example.ru"})").ok);
    // The refused save must stop before it writes anything.
    EXPECT_FALSE(std::filesystem::exists(state().config_path.parent_path() / "email.json"));
    // A letter to anyone through the shop's account needs its own right: refused unsent and unlogged.
    EXPECT_EQ(call("send_email", R"({"req":{"recipient":"a@example.ru"}})").message(), "доступ запрещён: email:send");
    EXPECT_EQ(count("SELECT COUNT(*) FROM email_log"), 0);
    // With it, the sending here fails for the missing account and is logged.
    assign(make_user("writer", "pw"), make_role("Письма", {"email:send"}));
    sign_in("writer", "pw");
    // A failed sending is still a successful command: the error stands in the reply's value, and
    // the attempt gets its log row.
    auto sent = call("send_email", R"({"req":{"recipient":"a@example.ru"}})");
    ASSERT_TRUE(sent.ok) << sent.value.dump();
    EXPECT_EQ(sent.value["error"], "SMTP не настроен: укажите сервер и адрес отправителя");
    EXPECT_EQ(count("SELECT COUNT(*) FROM email_log"), 1);
    // An order's draft needs the right to see orders.
    auto d = call("email_draft_for", R"({"entityType":"order","entityId":1})");
    EXPECT_FALSE(d.ok);
    // The refusal has to name the missing right, so a plain "not found" would fail here.
    EXPECT_NE(d.message().find("order:view"), std::string::npos) << d.message();
}

}  // namespace
