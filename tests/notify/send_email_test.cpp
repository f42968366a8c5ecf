// E-mail through send_email against a small SMTP server on a loopback port: the message on the
// wire, sign-in, the log row of every attempt, refusals that send and log nothing (line breaks
// in the recipient or subject among them), failures explained to users, and email.json.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "fake_telegram.h"
#include "smtp_stub.h"
#include "support/test_support.h"
#include "notify/mail.h"
#include "notify/smtp_client.h"
#include "users/users_app.h"

using namespace tarvik;
using json::Json;
using test::SmtpStub;
using test::TestCert;

namespace {

// Turns a base64 body from the wire back into text. Line breaks go first because EVP_DecodeBlock
// works on whole groups of four characters and fails on a break in the middle.
std::string base64_decoded(const std::string& text) {
    std::string clean;
    for (char ch : text)
        if (ch != '\r' && ch != '\n') clean += ch;
    // The buffer is as long as the encoded text, which is more than the decoder writes: 8
    // characters become 6 bytes.
    std::string out(clean.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    // Four characters ending in "==" come out as three bytes. Two of them stand for padding and
    // are cut here, which leaves the one real byte.
    while (clean.ends_with('=')) {  // the decoder counts padding as zero bytes
        clean.pop_back();
        out.pop_back();
    }
    return out;
}


// Drives the send_email command from end to end. A test writes email.json, calls send, then
// compares the reply, what the stub server heard and the rows of email_log. The settings file is
// rewritten between sends within one test, and each send goes by what the file holds at that
// moment.
class SendEmail : public test::UsersApp {
protected:
    // Sending needs somebody signed in: the owner.
    void SetUp() override {
        // The base fixture is set up before the owner signs in, as the sign-in works on the state
        // made there.
        UsersApp::SetUp();
        owner();
    }
    std::filesystem::path settings_file() { return state().config_path.parent_path() / "email.json"; }
    // Writes the file directly instead of through the settings command, so a password in it is
    // clear text and a test can also store contents that the command might not produce.
    void settings(const Json& s) { test::write_file(settings_file(), s.dump()); }
    // Plain SMTP on the stub's port.
    void plain_account(std::uint16_t port, const Json& more = Json::object()) {
        // The base account has no user name and no password, so no sign-in happens unless the
        // caller adds them. Keys in more win over these: {"encryption": "starttls"} replaces
        // "none".
        Json s = {{"host", "127.0.0.1"}, {"port", port}, {"encryption", "none"}, {"from", "shop@example.ru"}};
        s.update(more);
        settings(s);
    }
    // The first argument is a copy, so a shared constant such as a login can be combined again and
    // again. On a key found in both, b wins.
    static Json merged(Json a, const Json& b) {
        a.update(b);
        return a;
    }
    // Wraps the request under "req", the argument name the command takes, and passes it as JSON
    // text just as a caller of the command would.
    test::CommandReply send(const Json& req) { return call("send_email", Json{{"req", req}}.dump()); }
    std::string text(const std::string& sql) {
        // The lock lasts until the function returns. Read the log between commands, not while one
        // is running.
        auto db = lock_db(state());
        auto st = db->prepare(sql);
        return st && *st->step() ? st->col_text(0) : "<none>";
    }
    // The log rows, one text each.
    std::string log() {
        auto db = lock_db(state());
        auto st = db->prepare("SELECT id, recipient, subject, entity_type, COALESCE(entity_id, 'null'), status, error "
                              "FROM email_log ORDER BY id");
        std::string out;
        while (st && *st->step())
            out += fmt::format("{}|{}|{}|{}|{}|{}|{}\n", st->col_int(0), st->col_text(1), st->col_text(2),
                               st->col_text(3), st->col_text(4), st->col_text(5), st->col_text(6));
        return out;
    }
};

// Follows one message all the way: the command's reply, the log row, the SMTP dialogue, the
// headers and the decoded body.
TEST_F(SendEmail, AMessageGoesOutSignedInAndIsLogged) {
    SmtpStub stub;
    // The stray blanks and the zero-width space are there on purpose: the sign-in below must be
    // made without them.
    plain_account(stub.port(), {{"from", "Магазин <shop@example.ru>"}, {"username", " user "},
                                {"password", "pa ss\u200b"}});
    // The body starts with blanks and has bare LF line ends. The blanks must survive, unlike those
    // round the recipient and subject, and the line ends must become CR LF on the wire.
    const std::string body = "  Добрый день!\n\nПросим принять в работу предзаказ.\n";
    // An unknown key in the request is ignored, not refused.
    auto r = send({{"recipient", "  factory@example.ru "},
                   {"subject", " Франшиза Центр — 2 заказа "},
                   {"body", body},
                   {"entityType", "order"},
                   {"entityId", 5},
                   {"unknown", true}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    // The whole reply is compared as text, so its key order counts too. The log id is 1 because
    // this is the first row in a fresh database.
    EXPECT_EQ(r.value.dump(), R"({"ok":true,"error":null,"logId":1})");
    // The log keeps the trimmed recipient and subject. The empty last field is the error of a mail
    // that was sent.
    EXPECT_EQ(log(), "1|factory@example.ru|Франшиза Центр — 2 заказа|order|5|sent|\n");

    auto commands = stub.commands();
    // EHLO, AUTH PLAIN, the credentials, MAIL FROM, RCPT TO, DATA and QUIT make seven. The check
    // stops the test before an index below could run past the end.
    ASSERT_GE(commands.size(), 7u);
    EXPECT_TRUE(commands[0].starts_with("EHLO ")) << commands[0];
    // The password without its blank and zero-width space, the user name trimmed.
    EXPECT_EQ(commands[1], "AUTH PLAIN");
    EXPECT_EQ(commands[2], "AHVzZXIAcGFzcw==");
    // The envelope carries the bare address, although the sender in the settings also has a
    // display name.
    EXPECT_EQ(commands[3], "MAIL FROM:<shop@example.ru>");
    EXPECT_EQ(commands[4], "RCPT TO:<factory@example.ru>");
    EXPECT_EQ(commands[5], "DATA");
    EXPECT_EQ(commands.back(), "QUIT");

    std::string m = stub.message();
    auto head_end = m.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << m;
    // The two bytes added keep the CR LF of the last header, so a search for a full line between
    // two line breaks can match the last header as well.
    std::string head = m.substr(0, head_end + 2);
    // A display name that is not ASCII is sent as an encoded word, while the address after it
    // stays readable.
    EXPECT_NE(head.find("\r\nFrom: =?utf-8?B?"), std::string::npos) << head;
    EXPECT_NE(head.find("<shop@example.ru>\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nTo: factory@example.ru\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nSubject: =?utf-8?B?"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Transfer-Encoding: base64\r\n"), std::string::npos) << head;
    // Date is the first header and has no line break before it, so it is matched at the start and
    // not by the "\r\n" pattern used for the others.
    EXPECT_TRUE(head.starts_with("Date: ")) << head;
    // Four bytes past head_end skip the blank line that ends the headers. A body with Cyrillic
    // text goes out as base64; an ASCII one is sent as 7bit, as the next test shows.
    EXPECT_EQ(base64_decoded(m.substr(head_end + 4)), "  Добрый день!\r\n\r\nПросим принять в работу предзаказ.\r\n");
}

TEST_F(SendEmail, APlainBodyGoesAsItIsWithItsDotsStuffed) {
    // The server offers LOGIN alone, so the client has to take the form where user name and
    // password travel as two separate lines.
    SmtpStub stub({.extensions = {"AUTH LOGIN"}});
    plain_account(stub.port(), {{"username", "user"}, {"password", "secret"}});
    // Lines that begin with a dot are the awkward ones in SMTP, since a line holding just a dot
    // ends the message.
    auto r = send({{"recipient", "Завод <factory@example.ru>"}, {"subject", "Order"}, {"body", "one\n.two\n..three"}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.value["ok"]) << r.value.dump();
    auto commands = stub.commands();
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(commands[1], "AUTH LOGIN");
    EXPECT_EQ(commands[2], "dXNlcg==");
    EXPECT_EQ(commands[3], "c2VjcmV0");
    std::string m = stub.message();
    EXPECT_NE(m.find("\r\nSubject: Order\r\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\r\nTo: =?utf-8?B?"), std::string::npos) << m;
    // This is the message after the stub has taken the extra dots off again, so it must equal what
    // was written: one dot and two dots.
    EXPECT_NE(m.find("Content-Transfer-Encoding: 7bit\r\n\r\none\r\n.two\r\n..three\r\n"), std::string::npos) << m;
    // On the raw wire each line that starts with a dot has gained one: ".two" travels as "..two"
    // and "..three" as "...three". The lone dot after them ends the data.
    EXPECT_NE(stub.wire().find("\r\n..two\r\n...three\r\n.\r\n"), std::string::npos) << stub.wire();
    // No user name: no sign-in, even with a password stored.
    SmtpStub anonymous;
    plain_account(anonymous.port(), {{"password", "secret"}});
    ASSERT_TRUE(send({{"recipient", "factory@example.ru"}}).value["ok"]);
    // The command right after EHLO is already MAIL FROM, which leaves no room for a sign-in.
    EXPECT_TRUE(anonymous.commands()[1].starts_with("MAIL FROM:")) << anonymous.commands()[1];
}

// A refusal must leave no trace. One acceptable request is put through the same server so that the
// totals afterwards can prove it.
TEST_F(SendEmail, BadInputIsRefusedAndNeitherSentNorLogged) {
    SmtpStub stub;
    plain_account(stub.port());
    struct Case {
        // A null message marks a request that has to go through.
        Json req;
        const char* message;
    };
    const Case cases[] = {
        {{{"recipient", "   "}, {"subject", "s"}}, "укажите e-mail получателя"},
        {{{"subject", "s"}}, "укажите e-mail получателя"},
        {{{"recipient", "a@example.ru\r\nBcc: b@example.ru"}, {"subject", "s"}},
         "e-mail получателя не может содержать перевод строки или другой управляющий символ"},
        {{{"recipient", "a@example.ru"}, {"subject", "Счёт\nBcc: b@example.ru"}},
         "тема письма не может содержать перевод строки или другой управляющий символ"},
        {{{"recipient", "a@example.ru"}, {"subject", "Счёт\r"}}, nullptr},  // trimmed away: sent
    };
    for (const auto& c : cases) {
        // A refused request fails as a command, with the reason as its message. That differs from
        // a failed delivery, where the command succeeds and its value says "ok": false.
        auto r = send(c.req);
        if (c.message) {
            EXPECT_FALSE(r.ok) << c.req.dump();
            EXPECT_EQ(r.message(), c.message) << c.req.dump();
        } else {
            EXPECT_TRUE(r.ok && r.value["ok"]) << c.req.dump() << ": " << r.value.dump();
        }
    }
    // Four requests were refused and one was sent, so exactly one connection was opened.
    EXPECT_EQ(stub.connections(), 1);
    // The sent mail has id 1, so the refusals before it wrote no rows. Its subject has lost the
    // trailing CR: trimming comes before the check for control characters, and only a break inside
    // the text is refused.
    EXPECT_EQ(log(), "1|a@example.ru|Счёт||null|sent|\n");

    // Arguments that do not fit are the bridge's refusal.
    for (const char* args : {R"({})", R"({"req":{"recipient":"a@example.ru","entityType":null}})",
                             R"({"req":{"recipient":"a@example.ru","entityId":"5"}})"}) {
        // The three argument texts lack "req", give null for a text and give a text for a number.
        // Each is refused with a plain string.
        auto r = call("send_email", args);
        EXPECT_FALSE(r.ok) << args;
        EXPECT_TRUE(r.value.is_string()) << args << ": " << r.value.dump();
    }
    EXPECT_EQ(stub.connections(), 1);
}

// Once the request itself is acceptable, a delivery failure is a normal answer: the command
// succeeds, its value carries the reason, and the same reason is stored in the log.
TEST_F(SendEmail, AFailedSendIsAnAnswerWithItsLoggedReason) {
    SmtpStub refusing({.auth_reply = "535 5.7.8 Authentication failed"});
    SmtpStub no_tls;
    // The port number is part of the expected error text, so it is kept as a string and turned
    // back into a number for the settings.
    const std::string refused_port = std::to_string(test::free_loopback_port());
    struct Case {
        // A function and not a settings value, because each case must change the file just before
        // its own send. The first case removes the file altogether.
        std::function<void()> account;
        const char* recipient;
        std::string error;
    };
    const Case cases[] = {
        {[&] { std::filesystem::remove(settings_file()); }, "a@example.ru",
         "SMTP не настроен: укажите сервер и адрес отправителя"},
        {[&] { plain_account(refusing.port(), {{"username", "u"}, {"password", "p"}}); }, "a@example.ru",
         "ошибка SMTP: сервер отклонил логин или пароль (код 535). Скорее всего нужен «пароль приложения», а не "
         "обычный пароль аккаунта, а логин должен быть полным адресом ящика. Ответ сервера: 535 5.7.8 "
         "Authentication failed (Login denied)"},
        {[&] { plain_account(refusing.port()); }, "a@example.ru, b@example.ru",
         "некорректный e-mail: a@example.ru, b@example.ru"},
        {[&] { plain_account(std::stoi(refused_port)); }, "a@example.ru",
         "ошибка SMTP: сервер «127.0.0.1» отклонил подключение. Проверьте порт и тип шифрования: 465 — SSL/TLS, 587 "
         "— STARTTLS, 25 — без шифрования. Ответ сервера: Failed to connect to 127.0.0.1 port " +
             refused_port + " after 0 ms: Couldn't connect to server (Connection refused)"},
        {[&] { plain_account(no_tls.port(), {{"encryption", "starttls"}}); }, "a@example.ru",
         "ошибка SMTP: не удалось установить защищённое соединение с «127.0.0.1»: проверьте соответствие типа "
         "шифрования и порта (465 — SSL/TLS, 587 — STARTTLS). Ответ сервера: STARTTLS not supported."},
    };
    // Every case adds one row, even those that stop before connecting, such as missing settings or
    // a malformed recipient. The ids therefore run from 1 to 5 without a gap.
    std::int64_t expected_id = 0;
    for (const auto& c : cases) {
        c.account();
        auto r = send({{"recipient", c.recipient}, {"entityType", "order"}});
        ASSERT_TRUE(r.ok) << r.value.dump();
        EXPECT_EQ(r.value["ok"], false);
        EXPECT_EQ(r.value["error"], c.error);
        EXPECT_EQ(r.value["logId"], ++expected_id);
        // The row is read back by the id from the reply, which also shows that logId points to the
        // right row.
        EXPECT_EQ(text(fmt::format("SELECT status || '|' || error FROM email_log WHERE id = {}", expected_id)),
                  "failed|" + c.error);
    }

    // TLS from the first byte, against a server that speaks plain text.
    SmtpStub plain;
    plain_account(plain.port(), {{"encryption", "ssl"}});
    // Only the start of the text is compared, since what follows is the TLS library's own wording.
    auto r = send({{"recipient", "a@example.ru"}});
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.value["error"].get<std::string>().starts_with(
        "ошибка SMTP: не удалось установить защищённое соединение с «127.0.0.1»"))
        << r.value.dump();
}

// Goes through TLS from the first byte and STARTTLS, with a certificate that does or does not fit.
// A login is set throughout so that the stub would show any credentials sent too early.
TEST_F(SendEmail, TlsFollowsTheModeAndTheServersCertificateIsChecked) {
    // Two unrelated certificates: the stub presents the first, and the second serves as a root
    // that does not vouch for it.
    TestCert cert, other;
    const auto roots = state().config_path.parent_path() / "roots.pem";
    const auto other_roots = state().config_path.parent_path() / "other-roots.pem";
    cert.write_pem(roots);
    other.write_pem(other_roots);
    const Json login = {{"username", "u"}, {"password", "p"}};
    const Json req = {{"recipient", "a@example.ru"}, {"subject", "s"}, {"body", "b"}};
    auto secure_failure = [](const char* host) {
        return fmt::format("ошибка SMTP: не удалось установить защищённое соединение с «{}»", host);
    };
    {
        // A certificate that no trusted root vouches for.
        test::ScopedEnv trust("SSL_CERT_FILE", other_roots.c_str());
        SmtpStub stub({.tls = &cert, .implicit_tls = true});
        plain_account(stub.port(), merged({{"encryption", "ssl"}}, login));
        auto r = send(req);
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.value["error"].get<std::string>().starts_with(secure_failure("127.0.0.1")))
            << r.value.dump();
        EXPECT_NE(r.value["error"].get<std::string>().find("certificate"), std::string::npos) << r.value.dump();
        // The handshake failed before a single SMTP command, so neither the login nor the message
        // left the client.
        EXPECT_TRUE(stub.commands().empty());
    }
    // From here to the end of the test the stub's own certificate is the root. The opposite
    // setting above ended with its block.
    test::ScopedEnv trust("SSL_CERT_FILE", roots.c_str());
    {
        SmtpStub stub({.tls = &cert, .implicit_tls = true});
        plain_account(stub.port(), merged({{"encryption", "ssl"}}, login));
        auto r = send(req);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.value["ok"], true) << r.value.dump();
        auto commands = stub.commands();
        ASSERT_FALSE(commands.empty());
        // The stub puts "tls " before a command that reached it encrypted. With TLS from the first
        // byte, every command must carry the mark, the greeting included.
        for (const auto& c : commands) EXPECT_TRUE(c.starts_with("tls ")) << c;
        EXPECT_NE(stub.message().find("\r\n\r\nb\r\n"), std::string::npos) << stub.message();

        // The certificate names 127.0.0.1, not localhost.
        plain_account(stub.port(), merged({{"encryption", "ssl"}, {"host", "localhost"}}, login));
        // The name localhost leads to the same stub and the same port, so the name in the
        // certificate is the only thing that can fail.
        auto named = send(req);
        EXPECT_TRUE(named.value["error"].get<std::string>().starts_with(secure_failure("localhost")))
            << named.value.dump();
    }
    {
        SmtpStub stub({.tls = &cert});
        plain_account(stub.port(), merged({{"encryption", "starttls"}}, login));
        auto r = send(req);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.value["ok"], true) << r.value.dump();
        auto commands = stub.commands();
        // The first greeting and STARTTLS are in the clear, then the greeting is repeated under
        // TLS and the sign-in follows. That is four commands before any index below is used.
        ASSERT_GE(commands.size(), 4u);
        EXPECT_TRUE(commands[0].starts_with("EHLO ")) << commands[0];
        EXPECT_EQ(commands[1], "STARTTLS");
        // Everything from the second greeting on, the sign-in first of all, went encrypted.
        EXPECT_TRUE(commands[2].starts_with("tls EHLO ")) << commands[2];
        EXPECT_EQ(commands[3], "tls AUTH PLAIN");
        EXPECT_EQ(commands.back(), "tls QUIT");
    }
    {
        // Replies slipped in before the handshake never pass for the server's word: the attempt
        // ends there, before any sign-in.
        SmtpStub stub({.tls = &cert, .after_go_ahead = "250-stub\r\n250 AUTH PLAIN\r\n235 fine\r\n"});
        // If bytes received before the handshake were kept, the planted "235 fine" would be read
        // as the answer to a sign-in.
        plain_account(stub.port(), merged({{"encryption", "starttls"}}, login));
        auto r = send(req);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.value["ok"], false) << r.value.dump();
        // The search covers the whole command, so a sign-in is caught both in the clear and with
        // the "tls " mark.
        for (const auto& c : stub.commands()) EXPECT_FALSE(c.find("AUTH") != std::string::npos) << c;
    }
}

// A settings file that exists but cannot be understood stops the command with an error naming the
// file, and nothing is logged. This differs from an absent file, which counts as mail not set up.
TEST_F(SendEmail, SettingsThatCannotBeReadRefuseTheSend) {
    struct Case {
        const char* file;
        const char* fragment;  // nullptr: readable
    };
    // An empty file is not valid JSON, 70000 is above the largest port 65535, a port in quotes is
    // text, and a key given twice is refused. Bytes that are not UTF-8 fail earlier, on reading,
    // hence the other wording.
    const Case cases[] = {
        {"", "не удалось разобрать"},
        {"{", "не удалось разобрать"},
        {R"({"port":70000})", "не удалось разобрать"},
        {R"({"port":"25"})", "не удалось разобрать"},
        {R"({"host":5})", "не удалось разобрать"},
        {R"({"host":"a","host":"b"})", "не удалось разобрать"},
        {"{\"host\":\"\xff\"}", "не удалось прочитать"},
        {R"({"port":null,"other":1})", nullptr},
    };
    for (const auto& c : cases) {
        test::write_file(settings_file(), c.file);
        auto r = send({{"recipient", "a@example.ru"}});
        if (c.fragment) {
            EXPECT_FALSE(r.ok) << c.file;
            EXPECT_TRUE(r.message().starts_with("конфигурация: ")) << r.message();
            EXPECT_NE(r.message().find(c.fragment), std::string::npos) << r.message();
            EXPECT_NE(r.message().find(settings_file().string()), std::string::npos) << r.message();
        } else {
            // A null port counts as not given and the unknown key is ignored. The command is
            // accepted, though the mail cannot go out without a host.
            EXPECT_TRUE(r.ok) << c.file << ": " << r.value.dump();
        }
    }
    // The one row belongs to the readable file. Its attempt got far enough to be logged as failed,
    // and the others did not.
    EXPECT_EQ(count("SELECT COUNT(*) FROM email_log"), 1);
}

TEST(SmtpSettings, LoadingNormalisesWhatTheFileHolds) {
    test::TempDir dir;
    auto path = dir.path() / "email.json";
    // Without a file the loader gives defaults, ssl on port 465, and does not count them as
    // configured. Loading must not create the file either.
    auto missing = notify::load_smtp_settings(path);
    ASSERT_TRUE(missing);
    EXPECT_EQ(notify::effective_port(*missing), 465);
    EXPECT_EQ(missing->encryption, "ssl");
    EXPECT_FALSE(notify::smtp_configured(*missing));
    EXPECT_FALSE(std::filesystem::exists(path));

    struct Case {
        const char* file;
        const char* mode;
        int port;
    };
    // The mode is trimmed and lowercased, and "tls" is taken as "ssl". A missing port or 0 falls
    // back to the usual one for the mode: 465, 587 or 25. A port that is given, like 2525, is
    // kept.
    const Case cases[] = {
        {R"({"host":"  smtp.example.ru ","encryption":"STARTTLS "})", "starttls", 587},
        {R"({"encryption":"tls"})", "ssl", 465},
        {R"({"encryption":"none"})", "none", 25},
        {R"({"encryption":"none","port":0})", "none", 25},
        {R"({"encryption":"ssl","port":2525})", "ssl", 2525},
    };
    for (const auto& c : cases) {
        test::write_file(path, c.file);
        auto s = notify::load_smtp_settings(path);
        ASSERT_TRUE(s) << c.file;
        EXPECT_EQ(s->encryption, c.mode) << c.file;
        EXPECT_EQ(notify::effective_port(*s), c.port) << c.file;
    }
    test::write_file(path, R"({"host":"  smtp.example.ru ","from":" a@b.ru","password":" ab cd\tef\u200bgh\ufeff"})");
    auto s = notify::load_smtp_settings(path);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->host, "smtp.example.ru");
    // The password loses blanks, tabs and zero-width characters from its middle too, while the
    // host is only shown here losing those at its ends.
    EXPECT_EQ(s->password, "abcdefgh");
    // A host and a sender are enough to count as configured; this file has no user name.
    EXPECT_TRUE(notify::smtp_configured(*s));
    // A bare file name has no folder to put the settings next to, so no path comes back.
    EXPECT_FALSE(notify::email_settings_path("config.json"));
}

TEST(SmtpErrors, FailuresAreExplainedByTheirTextCodeAndHost) {
    struct Case {
        const char* text;
        // Empty when the failure did not come with a reply code from the server, as with a refused
        // connection or a failed lookup.
        std::optional<int> code;
        const char* host;
        const char* starts;  // the beginning of the explanation
    };
    // Several rows fix which explanation wins. A text with both "timed out" and "certificate" is a
    // timeout, and a 535 gets advice that depends on the host. A blank host is replaced by a
    // general phrase.
    const Case cases[] = {
        {"failed to lookup address information: Name or service not known", {}, "smtp.exmaple.ru",
         "ошибка SMTP: SMTP-сервер «smtp.exmaple.ru» не найден (нет такой DNS-записи)."},
        {"Connection refused", {}, "  ", "ошибка SMTP: сервер «указанный хост» отклонил подключение."},
        {"connection timed out, bad certificate", {}, "h", "ошибка SMTP: истекло время ожидания ответа от «h»."},
        {"535 5.7.8 Username and Password not accepted", 535, "smtp.gmail.com",
         "ошибка SMTP: сервер отклонил логин или пароль (код 535). Gmail принимает только"},
        {"534-5.7.9 Application-specific password required.", 534, "smtp.gmail.com",
         "ошибка SMTP: Gmail требует «пароль приложения»"},
        {"535 This user does not have access rights to this service", 535, "smtp.yandex.ru",
         "ошибка SMTP: Яндекс отказал в доступе к SMTP"},
        {"550 sender rejected", 550, "smtp.mail.ru", "ошибка SMTP: сервер отклонил адрес отправителя"},
        {"421 try later", 421, "h", "ошибка SMTP: 421 try later"},
        // What libcurl and glibc say on Debian.
        {"Could not resolve host: smtp.exmaple.ru", {}, "smtp.exmaple.ru",
         "ошибка SMTP: SMTP-сервер «smtp.exmaple.ru» не найден (нет такой DNS-записи)."},
        {"Temporary failure in name resolution", {}, "h", "ошибка SMTP: SMTP-сервер «h» не найден"},
        {"Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server (Connection refused)", {},
         "127.0.0.1", "ошибка SMTP: сервер «127.0.0.1» отклонил подключение."},
        {"Failed to connect to 10.1.1.1 port 25 after 2 ms: Couldn't connect to server (Network is unreachable)", {},
         "10.1.1.1", "ошибка SMTP: сеть недоступна для «10.1.1.1»"},
        {"Failed to connect to h port 25 after 1 ms: Couldn't connect to server (No route to host)", {}, "h",
         "ошибка SMTP: сеть недоступна для «h»"},
        {"Connection timed out after 20001 milliseconds", {}, "h", "ошибка SMTP: истекло время ожидания ответа от «h»."},
        {"Operation too slow. Less than 1 bytes/sec transferred the last 20 seconds", {}, "h",
         "ошибка SMTP: истекло время ожидания ответа от «h»."},
        {"SSL certificate problem: unable to get local issuer certificate", {}, "h",
         "ошибка SMTP: не удалось установить защищённое соединение с «h»"},
        {"SSL: no alternative certificate subject name matches target host name 'h'", {}, "h",
         "ошибка SMTP: не удалось установить защищённое соединение с «h»"},
        {"OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to h:465", {}, "h",
         "ошибка SMTP: не удалось установить защищённое соединение с «h»"},
        {"error:0A00010B:SSL routines::wrong version number", {}, "h",
         "ошибка SMTP: не удалось установить защищённое соединение с «h»"},
        {"STARTTLS not supported.", {}, "h", "ошибка SMTP: не удалось установить защищённое соединение с «h»"},
        {"535 5.7.8 Authentication failed (Login denied)", 535, "smtp.mail.ru",
         "ошибка SMTP: сервер отклонил логин или пароль (код 535). Mail.ru принимает только"},
    };
    for (const auto& c : cases) {
        std::string t = notify::translate_smtp_error(c.text, c.code, c.host);
        EXPECT_TRUE(t.starts_with(c.starts)) << t;
        // A reply that fits no known cause is passed on as it is. It must equal the expected text
        // exactly, without the server's answer appended a second time. The string_view makes this
        // a comparison of text, not of pointers.
        if (std::string_view(c.starts) != "ошибка SMTP: 421 try later")
            EXPECT_TRUE(t.ends_with(std::string(" Ответ сервера: ") + c.text)) << t;
        else
            EXPECT_EQ(t, c.starts);
    }
}

TEST(SmtpClient, AServerThatNeverGreetsTimesOut) {
    // Listening is enough for the connection to open; nobody ever answers on it.
    test::MuteServer mute;
    ASSERT_TRUE(mute.listening());
    // The wait is 200 ms, so the missing greeting shows up quickly.
    notify::SmtpServer server{"127.0.0.1", mute.port(), notify::SmtpTls::None, std::nullopt,
                                std::chrono::milliseconds(200), "test"};
    auto sent = notify::smtp_deliver(server, "a@example.ru", "b@example.ru", "Subject: x\r\n\r\nx\r\n");
    ASSERT_FALSE(sent);
    // No reply arrived, so there is no code, and the explanation has to come from the text alone.
    EXPECT_FALSE(sent.error().code);
    EXPECT_TRUE(notify::translate_smtp_error(sent.error().text, sent.error().code, "127.0.0.1")
                    .starts_with("ошибка SMTP: истекло время ожидания ответа от «127.0.0.1»."))
        << sent.error().text;
}

// Silences the server at each step in turn, because a time limit on connecting alone would let a
// later step hang.
TEST(SmtpClient, AServerSilentAtAnyStageEndsTheSendWithinItsWait) {
    // The wait is cut to two seconds here; the program's twenty are tried through the notifier.
    const auto wait = std::chrono::seconds(2);
    // The last stage, ".", is the end of the message, where the client waits for the server to
    // accept it.
    for (const char* stage : {"greeting", "EHLO", "AUTH", "MAIL FROM", "RCPT TO", "DATA", "."}) {
        SmtpStub stub({.silent_at = stage});
        notify::SmtpSettings account{"127.0.0.1", stub.port(), "shop@example.ru", "secret", "shop@example.ru", "none"};
        const auto start = std::chrono::steady_clock::now();
        auto sent = notify::send_mail(account, "b@example.ru", "Тема", "Текст", notify::MailOptions{wait});
        const auto took = std::chrono::steady_clock::now() - start;
        // Proves the stub really got to the stage. Otherwise a failure at an earlier step could
        // pass for the one being tested.
        EXPECT_TRUE(stub.silenced()) << stage;
        ASSERT_FALSE(sent) << stage;
        EXPECT_TRUE(sent.error().message.starts_with("ошибка SMTP: истекло время ожидания ответа от «127.0.0.1»."))
            << stage << ": " << sent.error().message;
        // The send must use its wait and not give up early: at least 1.9 seconds here. The limit
        // above is 4.5 seconds.
        EXPECT_GE(took, wait - std::chrono::milliseconds(100)) << stage;
        // curl looks at its clocks about once a second.
        EXPECT_LT(took, wait + std::chrono::milliseconds(2500)) << stage;
    }
}

TEST(SmtpClient, WhetherAFailedSendIsWorthTryingAgainComesFromTheReplyNotTheText) {
    // A closed port whose number holds a refusal's code ("552") is still a server away.
    std::uint16_t closed = 0;
    // Tells whether something listens on a loopback port by trying to connect to it. The
    // connection is closed at once.
    auto answers = [](std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        ::close(fd);
        return open;
    };
    // Each candidate contains the digits 552. The first one where nobody answers is taken, so one
    // occupied port does not spoil the test.
    for (std::uint16_t p : {5520, 15520, 25520, 35520, 45520, 55200})
        if (!answers(p)) {
            closed = p;
            break;
        }
    // Still zero if every candidate was in use, in which case the closed-port row would test
    // nothing.
    ASSERT_NE(closed, 0);
    // The same sign-in step is answered once with a 4xx and once with a 5xx code, so the two rows
    // differ only in the reply.
    SmtpStub busy({.auth_reply = "454 4.7.0 Temporary authentication failure"});
    SmtpStub refusing({.auth_reply = "535 5.7.8 Authentication failed"});
    SmtpStub silent({.silent_at = "MAIL FROM"});
    struct Case {
        const char* what;
        std::uint16_t port;
        std::string from;
        notify::MailRetry retry;
    } const cases[] = {
        {"closed port", closed, "shop@example.ru", notify::MailRetry::Later},
        {"4xx reply", busy.port(), "shop@example.ru", notify::MailRetry::Later},
        {"silent server", silent.port(), "shop@example.ru", notify::MailRetry::Later},
        {"5xx reply", refusing.port(), "shop@example.ru", notify::MailRetry::Never},
        {"no sender", busy.port(), "", notify::MailRetry::Never},
    };
    for (const auto& c : cases) {
        notify::SmtpSettings account{"127.0.0.1", c.port, "shop@example.ru", "secret", c.from, "none"};
        // Starts as the opposite of the expected value, so a send that leaves it untouched fails
        // the check.
        auto retry = c.retry == notify::MailRetry::Later ? notify::MailRetry::Never : notify::MailRetry::Later;
        auto sent = notify::send_mail(account, "b@example.ru", "Тема", "Текст",
                                      notify::MailOptions{std::chrono::milliseconds(500)}, &retry);
        ASSERT_FALSE(sent) << c.what;
        EXPECT_EQ(retry, c.retry) << c.what << ": " << sent.error().message;
    }
}

}  // namespace

namespace {

TEST_F(SendEmail, AMailThatWentOutIsReportedSentEvenWhenItsLogRowFails) {
    SmtpStub stub;
    plain_account(stub.port());
    {
        // The block ends the database lock before the mail is sent, since the command needs the
        // database itself.
        auto db = lock_db(state());
        // The trigger makes every insert into the log fail while the rest of the database goes on
        // working.
        ASSERT_TRUE(db->execute("CREATE TRIGGER refuse_log BEFORE INSERT ON email_log "
                                "BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
    }
    // Saying it failed would have it sent a second time.
    auto sent = send({{"recipient", "a@example.ru"}, {"subject", "s"}});
    ASSERT_TRUE(sent.ok) << sent.value.dump();
    // A log id of 0 means that no row was written, while the result still says the mail was sent.
    EXPECT_EQ(sent.value.dump(), R"({"ok":true,"error":null,"logId":0})");
    EXPECT_EQ(stub.connections(), 1);
    // A failed send whose row cannot be written either is the database's refusal.
    plain_account(test::free_loopback_port());
    auto failed = send({{"recipient", "a@example.ru"}, {"subject", "s"}});
    // Here neither a delivery nor a record exists, so the command as a whole fails with the
    // database's text.
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.message().find("disk is full"), std::string::npos) << failed.message();
}

}  // namespace
