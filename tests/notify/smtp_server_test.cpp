// Mail against a real SMTP server (aiosmtpd) on a loopback port: plain (to this computer
// only), STARTTLS and TLS from the first byte under a test CA made here with openssl, a
// certificate for another name refused; refusals and dead servers explained; header
// injection refused before anything is sent; the message as it arrived; the password
// nowhere but in the sealed file, and sent only to the server it was entered for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/test_support.h"
#include "core/files.h"
#include "notify/mail.h"
#include "users/users_app.h"

using namespace tarvik;
using json::Json;
using namespace std::chrono_literals;

namespace {

// The server: plain, STARTTLS (required before AUTH) or TLS from the first byte; one sign-in
// accepted; senders or messages refused on request; every message kept as JSON in a folder.
constexpr std::string_view kServer = R"PY(
import asyncio, json, os, ssl, sys, time
from email import message_from_bytes, policy
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

mode, port, cert, key, outdir, refuse = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]

class Handler:
    def __init__(self):
        self.n = 0
    async def handle_MAIL(self, server, session, envelope, address, options):
        if refuse == 'mail':
            return '550 5.7.1 Sender address rejected: not owned by user'
        envelope.mail_from = address
        return '250 OK'
    async def handle_DATA(self, server, session, envelope):
        if refuse == 'data':
            return '554 5.7.1 Message rejected as spam'
        self.n += 1
        raw = envelope.original_content or envelope.content
        m = message_from_bytes(raw, policy=policy.default)
        head = raw.split(b'\r\n\r\n', 1)[0].decode('ascii', 'replace')
        rec = {'from': envelope.mail_from, 'to': envelope.rcpt_tos, 'head': head,
               'subject': str(m['subject']), 'fromHeader': str(m['from']), 'toHeader': str(m['to']),
               'body': m.get_content().replace('\r\n', '\n'), 'tls': session.ssl is not None}
        with open(os.path.join(outdir, 'mail-%d.json' % self.n), 'w', encoding='utf-8') as f:
            json.dump(rec, f, ensure_ascii=False)
        return '250 OK queued'

def auth(server, session, envelope, mechanism, data):
    with open(os.path.join(outdir, 'auth.jsonl'), 'a', encoding='utf-8') as f:
        f.write(json.dumps({'login': data.login.decode(), 'password': data.password.decode()}) + '\n')
    ok = data.login in (b'shop@example.ru', b'other@example.ru') and data.password == b'S3cr3t-pa55'
    return AuthResult(success=ok, handled=False)

kw = dict(hostname='127.0.0.1', port=port, authenticator=auth, auth_require_tls=(mode != 'plain'))
if mode == 'ssl':
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH); ctx.load_cert_chain(cert, key)
    kw['ssl_context'] = ctx
elif mode == 'starttls':
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH); ctx.load_cert_chain(cert, key)
    kw['server_kwargs'] = {'tls_context': ctx, 'require_starttls': True}
else:
    kw['server_kwargs'] = {'auth_require_tls': False}
    kw.pop('auth_require_tls')
c = Controller(Handler(), **kw)
c.start()
open(os.path.join(outdir, 'ready'), 'w').close()
while True:
    time.sleep(3600)
)PY";


// Takes the interpreter at its usual place if it can be executed. Otherwise the bare name is
// returned, and execlp looks for it on the PATH.
std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Runs a shell command with its output thrown away and returns the status from system, which is 0
// on success. Paths are put in unquoted, so they must not contain blanks.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A CA, a certificate it signs for 127.0.0.1 and localhost, and one for another name.
struct TestCa {
    std::filesystem::path dir;
    // The CA has to be made first, because issue signs with ca.key and ca.pem from the same
    // folder.
    explicit TestCa(std::filesystem::path d) : dir(std::move(d)) {
        const std::string o = dir.string();
        // -nodes leaves the key without a passphrase, so nothing waits for input. Two days of
        // validity are plenty, as the files are made anew for each test.
        EXPECT_EQ(run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=TestCA "
                      "-keyout " + o + "/ca.key -out " + o + "/ca.pem"), 0);
        issue("server", "subjectAltName=IP:127.0.0.1,DNS:localhost");
        // Signed by the same CA as the good one, so when it is refused the name is the only
        // possible reason.
        issue("other", "subjectAltName=DNS:other.example");
    }
    // Makes name.key and a signing request, then has the CA sign it into name.pem. SmtpServer
    // later finds the pair by this name.
    void issue(const std::string& name, const std::string& san) {
        const std::string o = dir.string();
        EXPECT_EQ(run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " +
                      o + "/" + name + ".key -out " + o + "/" + name + ".csr"), 0);
        // The alternative names go in through an extension file at signing time. The request
        // itself does not carry them, and the client checks the host against them.
        test::write_file(dir / (name + ".ext"), san + "\n");
        EXPECT_EQ(run("openssl x509 -req -in " + o + "/" + name + ".csr -CA " + o + "/ca.pem -CAkey " + o +
                      "/ca.key -CAcreateserial -days 2 -extfile " + o + "/" + name + ".ext -out " + o + "/" + name +
                      ".pem"), 0);
    }
    std::string roots() const { return (dir / "ca.pem").string(); }
};

// Runs the Python server as a child process for the life of the object. The two sides talk through
// files in a folder of its own: "ready" once it listens, one JSON file per accepted mail, and a
// line in auth.jsonl per sign-in.
class SmtpServer {
public:
    // cert is the base name of a pair made by TestCa. refuse is "mail" or "data" to have that step
    // rejected; any other word accepts both.
    SmtpServer(const std::filesystem::path& dir, const std::string& mode, const std::string& cert = "server",
               const std::string& refuse = "none")
        : port_(test::free_loopback_port()), out_(dir / fmt::format("srv-{}-{}-{}-{}", mode, cert, refuse, port_)) {
        // The folder must exist before the fork, since the child writes its "ready" file there.
        std::filesystem::create_directories(out_);
        test::write_file(dir / "server.py", std::string(kServer));
        // From here two processes run this code. The child replaces itself with Python, or leaves
        // with 127 if that fails, so it never goes on into the test.
        pid_ = ::fork();
        if (pid_ == 0) {
            std::string py = python(), script = (dir / "server.py").string(), p = std::to_string(port_),
                        c = (dir / (cert + ".pem")).string(), k = (dir / (cert + ".key")).string(), o = out_.string();
            ::execlp(py.c_str(), py.c_str(), script.c_str(), mode.c_str(), p.c_str(), c.c_str(), k.c_str(), o.c_str(),
                     refuse.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Waits up to 200 times 25 ms, five seconds in all, for the script to report that it
        // listens. A client that connected earlier would be refused.
        for (int i = 0; i < 200 && !std::filesystem::exists(out_ / "ready"); ++i) std::this_thread::sleep_for(25ms);
        // A non-fatal check, because a fatal one returns from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(std::filesystem::exists(out_ / "ready")) << "the SMTP server did not start";
    }
    ~SmtpServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::uint16_t port() const { return port_; }
    // Reads the mails back in the order they were accepted. The script numbers them from 1 and
    // does not count a refused one, so the first missing number is the end.
    std::vector<Json> mails() const {
        std::vector<Json> out;
        for (int i = 1; std::filesystem::exists(out_ / fmt::format("mail-{}.json", i)); ++i) {
            std::ifstream in(out_ / fmt::format("mail-{}.json", i));
            out.push_back(Json::parse(in));
        }
        return out;
    }

    // Every sign-in tried, as {login, password}.
    std::vector<Json> auths() const {
        std::vector<Json> out;
        // If nobody has signed in there is no such file; the stream then yields no lines and the
        // result is empty.
        std::ifstream in(out_ / "auth.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }

private:
    // Must stay declared before out_, whose initial value contains the port number. The number
    // keeps two servers with the same settings in separate folders.
    std::uint16_t port_;
    std::filesystem::path out_;
    pid_t pid_ = -1;
};

// Must match the password written in the Python script, which accepts no other.
constexpr const char* kPassword = "S3cr3t-pa55";

// A complete account that the server accepts. Tests change one field of it to get their failure.
// The sender's name has Cyrillic letters and quotation marks, so its encoding is exercised by
// every mail.
notify::SmtpSettings account(std::uint16_t port, const std::string& mode, const std::string& host = "127.0.0.1") {
    notify::SmtpSettings s;
    s.host = host;
    s.port = port;
    s.encryption = mode;
    s.username = "shop@example.ru";
    s.password = kPassword;
    s.from = "Магазин «Уют» <shop@example.ru>";
    return s;
}

class RealSmtp : public test::UsersApp {
protected:
    void SetUp() override {
        UsersApp::SetUp();
        owner();
    }
    // The order of these three members matters: the folder is made first, the CA writes into it,
    // and the environment then points to the CA's file. They are undone in reverse.
    test::TempDir certs;
    TestCa ca{certs.path()};
    // Set for the whole test, so certificates from this CA are accepted by every send that a test
    // makes.
    test::ScopedEnv trust{"SSL_CERT_FILE", ca.roots().c_str()};
};

// The same mail goes through each mode, and the server's own mail parser, not this program's code,
// decodes it for the comparison.
TEST_F(RealSmtp, EachModeDeliversTheMessageAsWritten) {
    const std::string subject = "Заказ ЦН/17 — готов к выдаче";
    // One line starts with a dot. It has to arrive with exactly one, so the dot added for the wire
    // must be taken off again.
    const std::string body = "Здравствуйте!\n\nВаш заказ готов.\n.одна точка в начале строки\n";
    for (const char* mode : {"none", "starttls", "ssl"}) {
        SCOPED_TRACE(mode);
        // The settings call the unencrypted mode "none" and the script calls it "plain"; the other
        // two names are the same on both sides.
        SmtpServer server(certs.path(), std::string(mode) == "none" ? "plain" : mode);
        auto sent = notify::send_mail(account(server.port(), mode), "Пётр Иванов <client@example.ru>", subject, body);
        ASSERT_TRUE(sent) << sent.error().display();
        auto mails = server.mails();
        ASSERT_EQ(mails.size(), 1u);
        const Json& m = mails[0];
        // The envelope holds the bare address, while the name and address together appear in the
        // From header checked below.
        EXPECT_EQ(m["from"], "shop@example.ru");
        EXPECT_EQ(m["to"], Json::array({"client@example.ru"}));
        // For this mode the server's record shows that the connection really was upgraded before
        // the mail was handed over.
        if (std::string(mode) == "starttls") {
            EXPECT_EQ(m["tls"], true);
        }
        EXPECT_EQ(m["subject"], subject);
        EXPECT_EQ(m["fromHeader"], "Магазин «Уют» <shop@example.ru>");
        EXPECT_EQ(m["toHeader"], "Пётр Иванов <client@example.ru>");
        EXPECT_EQ(m["body"], "Здравствуйте!\n\nВаш заказ готов.\n.одна точка в начале строки\n");
        // On the wire the headers are plain ASCII: the subject and names as encoded words.
        const std::string head = m["head"];
        EXPECT_NE(head.find("Subject: =?utf-8?B?"), std::string::npos) << head;
        EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << head;
        // The loop variable is unsigned so that a byte above 0x7F counts as large and not as
        // negative. The script replaces a byte that is not ASCII with a mark that is itself not
        // ASCII, so it is still caught here.
        for (unsigned char ch : head) EXPECT_LT(ch, 0x80) << head;
    }
}

// Meets each kind of failure with a real server and checks the explanation given to the user,
// including the advice in it.
TEST_F(RealSmtp, FailuresAreExplainedWithTheirAdvice) {
    SmtpServer plain(certs.path(), "plain");
    SmtpServer mail_refused(certs.path(), "plain", "server", "mail");
    SmtpServer data_refused(certs.path(), "plain", "server", "data");
    SmtpServer other_name(certs.path(), "ssl", "other");
    SmtpServer starttls(certs.path(), "starttls");
    // Listening is enough for the connection to open; nobody ever answers on it.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so the system picks a free one at bind. getsockname below reads
    // back which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t silent_port = ntohs(a.sin_port);

    auto wrong_password = account(plain.port(), "none");
    wrong_password.password = "wrong";
    // Kept out of the table because it has to be refused without any connection, and its text has
    // a different beginning.
    auto plain_to_remote = account(25, "none", "smtp.example.ru");
    // Each row pairs a broken account with the start of its explanation. What the server or
    // library adds after that is left open where its wording may vary.
    struct Case {
        const char* what;
        notify::SmtpSettings settings;
        const char* starts;  // the explanation, after "ошибка SMTP: "
    };
    const Case cases[] = {
        {"535", wrong_password,
         "сервер отклонил логин или пароль (код 535). Скорее всего нужен «пароль приложения», а не обычный пароль "
         "аккаунта, а логин должен быть полным адресом ящика. Ответ сервера: 535"},
        {"550", account(mail_refused.port(), "none"),
         "сервер отклонил адрес отправителя: адрес из поля «От кого» должен совпадать с логином ящика. Ответ сервера: "
         "550"},
        {"554", account(data_refused.port(), "none"),
         "сервер отклонил письмо: обычно адрес отправителя не совпадает с логином ящика либо ящик заблокирован. Ответ "
         "сервера: 554"},
        {"closed port", account(test::free_loopback_port(), "none"),
         "сервер «127.0.0.1» отклонил подключение. Проверьте порт и тип шифрования: 465 — SSL/TLS, 587 — STARTTLS, 25 "
         "— без шифрования. Ответ сервера: "},
        {"silent listener", account(silent_port, "none"),
         "истекло время ожидания ответа от «127.0.0.1». Проверьте интернет и файрвол, а также порт (465 — SSL/TLS, 587 "
         "— STARTTLS). Ответ сервера: "},
        {"certificate for another name", account(other_name.port(), "ssl"),
         "не удалось установить защищённое соединение с «127.0.0.1»: проверьте соответствие типа шифрования и порта "
         "(465 — SSL/TLS, 587 — STARTTLS). Ответ сервера: "},
        {"TLS spoken to a plain server", account(plain.port(), "ssl"),
         "не удалось установить защищённое соединение с «127.0.0.1»"},
        {"STARTTLS server taken for TLS from the first byte", account(starttls.port(), "ssl"),
         "не удалось установить защищённое соединение с «127.0.0.1»"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto t0 = std::chrono::steady_clock::now();
        // The short wait makes the silent listener fail in a fraction of a second.
        auto sent = notify::send_mail(c.settings, "client@example.ru", "s", "b", {.timeout = 300ms});
        ASSERT_FALSE(sent);
        // Far above the 300 ms wait, so a slow machine does not fail the test, but a send that
        // hangs does.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        const std::string text = sent.error().display();
        EXPECT_TRUE(text.starts_with(std::string("ошибка SMTP: ") + c.starts)) << text;
        // The text quotes the server's answer, so this makes sure that the account's password is
        // not quoted along with it.
        EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    }
    ::close(silent);
    // Every server that a case connected to must have kept nothing, including the one that refused
    // only after the whole message had been sent.
    for (const SmtpServer* s : {&plain, &mail_refused, &data_refused, &other_name, &starttls})
        EXPECT_TRUE(s->mails().empty());

    // No TLS to another computer is refused before any connection.
    auto remote = notify::send_mail(plain_to_remote, "client@example.ru", "s", "b");
    ASSERT_FALSE(remote);
    // This refusal comes without the "ошибка SMTP: " prefix used for failures of the exchange
    // itself.
    EXPECT_TRUE(remote.error().display().starts_with("без шифрования можно подключаться только к этому компьютеру"))
        << remote.error().display();
}

// A line break let into a header would start a new header, such as a hidden Bcc. The sender,
// recipient and subject are each tried, with several characters that can act as a break.
TEST_F(RealSmtp, HeaderInjectionIsRefusedBeforeSending) {
    SmtpServer plain(certs.path(), "plain");
    struct Case {
        const char* what;
        // Strings and not char pointers, since one subject contains a NUL byte.
        std::string from, recipient, subject;
        const char* refusal;
    };
    const std::string ok_from = "shop@example.ru", ok_to = "client@example.ru", ok_subject = "Счёт";
    // In the NUL row the length is given because a plain literal would stop at that byte. The four
    // Cyrillic letters take 8 bytes, so 9 covers them and the NUL.
    const Case cases[] = {
        {"LF in the subject", ok_from, ok_to, "Счёт\nBcc: spy@example.ru", "тема письма"},
        {"CR in the subject", ok_from, ok_to, "Счёт\rBcc: spy@example.ru", "тема письма"},
        {"tab in the subject", ok_from, ok_to, "Счёт\tномер", "тема письма"},
        {"NUL in the subject", ok_from, ok_to, std::string("Счёт\0x", 9), "тема письма"},
        {"next line (U+0085) in the subject", ok_from, ok_to, "Счёт\u0085Bcc: spy@example.ru", "тема письма"},
        {"line separator in the subject", ok_from, ok_to, "Счёт\u2028Bcc: spy@example.ru", "тема письма"},
        {"CR LF in the recipient", ok_from, "client@example.ru\r\nBcc: spy@example.ru", ok_subject,
         "e-mail получателя"},
        {"LF in the recipient's name", ok_from, "Пётр\nBcc: spy@example.ru <client@example.ru>", ok_subject,
         "e-mail получателя"},
        {"CR in the sender", "Магазин\r\nBcc: spy@example.ru <shop@example.ru>", ok_to, ok_subject,
         "адрес отправителя"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = account(plain.port(), "none");
        s.from = c.from;
        auto sent = notify::send_mail(s, c.recipient, c.subject, "b");
        ASSERT_FALSE(sent);
        // The whole refusal is compared. It names the field at fault and does not repeat its
        // contents.
        EXPECT_EQ(sent.error().display(),
                  std::string(c.refusal) + " не может содержать перевод строки или другой управляющий символ");
    }
    // The server was running and ready all along, so an empty list means that none of the refused
    // mails reached it.
    EXPECT_TRUE(plain.mails().empty());
    // Line breaks in the body are the body's own.
    ASSERT_TRUE(notify::send_mail(account(plain.port(), "none"), ok_to, ok_subject, "a\r\nb\n\tc"));
    // The tab refused in a subject is kept in the body, and both kinds of line end arrive as one.
    // The last line has gained a line end on the way.
    EXPECT_EQ(plain.mails().at(0)["body"], "a\nb\n\tc\n");
}

// Walks a password through saving, keeping, failing and clearing, gathers everything the program
// gave out on the way, and at the end searches all of it for both passwords used.
TEST_F(RealSmtp, ThePasswordNeverLeavesTheSealedFile) {
    SmtpServer server(certs.path(), "starttls");
    const auto dir = state().config_path.parent_path();
    // Capturing starts before the first command, so anything printed while a password is handled
    // falls into the search.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    std::vector<std::string> replies;
    // Stores the reply for the search at the end and hands it back, so a call can be recorded and
    // checked in one expression.
    auto keep = [&](const test::CommandReply& r) {
        replies.push_back(r.value.dump());
        return r;
    };
    // Saved with blanks and a zero-width space, as copied from a provider's page.
    Json settings = {{"host", "127.0.0.1"}, {"port", server.port()}, {"username", "shop@example.ru"},
                     {"password", "S3cr3t-\u200b pa55"}, {"from", "shop@example.ru"}, {"encryption", "starttls"}};
    EXPECT_TRUE(keep(call("set_email_settings", Json{{"settings", settings}}.dump())).ok);
    auto view = keep(call("get_email_settings"));
    // Comparing the whole reply shows that there is no password field at all, only a flag that one
    // is stored. The doubled braces are fmt's way of writing a single one.
    EXPECT_EQ(view.value.dump(), fmt::format(R"({{"host":"127.0.0.1","port":{},"username":"shop@example.ru",)"
                                             R"("from":"shop@example.ru","encryption":"starttls","hasPassword":true,)"
                                             R"("configured":true}})",
                                             server.port()));
    // A blank password keeps the stored one; the test mail signs in with it.
    settings["password"] = "   ";
    EXPECT_TRUE(keep(call("set_email_settings", Json{{"settings", settings}}.dump())).ok);
    // The sign-in succeeds only if the blanks and the zero-width space were removed on saving and
    // the blank entry did not overwrite the stored password.
    auto test_mail = keep(call("send_test_email", R"({"recipient":" client@example.ru "})"));
    EXPECT_EQ(test_mail.value["ok"], true) << test_mail.value.dump();
    EXPECT_EQ(test_mail.value["logId"], 1);
    // The check signs in without sending a mail. Its log id of 0 shows that it writes no row.
    EXPECT_EQ(keep(call("verify_email_connection")).value.dump(), R"({"ok":true,"error":null,"logId":0})");
    // A wrong password fails; its text and log row say why without either password.
    settings["password"] = "wrong-one";
    EXPECT_TRUE(keep(call("set_email_settings", Json{{"settings", settings}}.dump())).ok);
    auto failed = keep(call("send_email", R"({"req":{"recipient":"client@example.ru","subject":"s","body":"b"}})"));
    EXPECT_EQ(failed.value["ok"], false);
    // The explanation quotes the server's refusal, which makes this the reply most likely to carry
    // a password along.
    EXPECT_NE(failed.value["error"].get<std::string>().find("(код 535)"), std::string::npos) << failed.value.dump();
    // The explicit clear removes it.
    settings.erase("password");
    // A missing or blank password means "keep", so removing one needs this separate flag.
    settings["clearPassword"] = true;
    EXPECT_TRUE(keep(call("set_email_settings", Json{{"settings", settings}}.dump())).ok);
    EXPECT_EQ(keep(call("get_email_settings")).value["hasPassword"], false);
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();

    // Only the test mail was delivered: the connection check sends none, and the mail with the
    // wrong password was stopped at the sign-in.
    ASSERT_EQ(server.mails().size(), 1u);
    EXPECT_EQ(server.mails()[0]["subject"], "Тестовое письмо Tarvik CRM");
    std::string logs;
    {
        auto db = lock_db(state());
        auto st = db->prepare("SELECT recipient || subject || entity_type || status || error FROM email_log");
        while (st && *st->step()) logs += st->col_text(0) + "\n";
    }
    // The password was cleared above, so it is saved once more. Without this the file would hold
    // nothing to look for.
    settings["password"] = kPassword;
    settings.erase("clearPassword");
    EXPECT_TRUE(call("set_email_settings", Json{{"settings", settings}}.dump()).ok);
    auto file = read_whole_file(dir / "email.json");
    ASSERT_TRUE(file);
    // Both the right and the wrong password are looked for in the replies, the log rows, the
    // captured output and the file.
    for (const std::string& secret : {std::string(kPassword), std::string("wrong-one")}) {
        for (const auto& r : replies) EXPECT_EQ(r.find(secret), std::string::npos) << r;
        EXPECT_EQ(logs.find(secret), std::string::npos) << logs;
        EXPECT_EQ(out.find(secret), std::string::npos) << out;
        EXPECT_EQ(file->find(secret), std::string::npos) << *file;
    }
    // The file does hold a password, in sealed form, so the search above did not pass merely
    // because the field was empty.
    EXPECT_NE(file->find("\"password\": \"sealed:"), std::string::npos) << *file;
    // Fixes the layout of the file as well: two blanks of indentation, with host and port first.
    EXPECT_TRUE(file->starts_with("{\n  \"host\": \"127.0.0.1\",\n  \"port\": ")) << *file;
    struct stat st{};
    ASSERT_EQ(::stat((dir / "email.json").c_str(), &st), 0);
    // Owner-only access for the file, and below for its folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // And it still opens for sending.
    auto loaded = notify::load_smtp_settings(dir / "email.json");
    ASSERT_TRUE(loaded);
    // Sealing must be reversible: loading gives back the exact password that was entered.
    EXPECT_EQ(loaded->password, kPassword);
}

// Changing the host, port or login without entering the password again must drop the stored one.
// Otherwise new settings could have it sent to a different server.
TEST_F(RealSmtp, AKeptPasswordGoesOnlyToTheServerPortAndLoginItWasEnteredFor) {
    SmtpServer home(certs.path(), "plain");
    SmtpServer other(certs.path(), "plain");
    const Json entered = {{"host", "127.0.0.1"}, {"port", home.port()}, {"username", "shop@example.ru"},
                          {"password", kPassword}, {"from", "shop@example.ru"}, {"encryption", "none"}};
    // The assertion sits in a lambda, so a failure ends the lambda and is reported, but the test
    // itself goes on.
    auto save = [&](const Json& s) { ASSERT_TRUE(call("set_email_settings", Json{{"settings", s}}.dump()).ok); };
    auto test_mail = [&] { return call("send_test_email", R"({"recipient":"client@example.ru"})").value; };
    // Counts the sign-ins a server saw with a given password, whichever login was used. The
    // comparison adds 1 or 0 for each.
    auto signed_in_with = [](const SmtpServer& at, const std::string& password) {
        std::size_t n = 0;
        for (const Json& a : at.auths()) n += a["password"] == password;
        return n;
    };
    struct Case {
        const char* field;
        Json value;  // "localhost" and the other login reach the same server, which records whatever comes
        const SmtpServer* reached;
    };
    // Each row changes a single field, so each of the three is shown to be enough on its own. Only
    // the port leads to the second server.
    const Case cases[] = {
        {"host", "localhost", &home},
        {"port", other.port(), &other},
        {"username", "other@example.ru", &home},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // Each round starts from the same stored account, whatever the round before left behind.
        save(entered);
        ASSERT_EQ(test_mail()["ok"], true);
        // Taken over both servers, after the mail that proves the stored password works, so a
        // later sign-in at either one would show.
        const std::size_t before = signed_in_with(home, kPassword) + signed_in_with(other, kPassword);
        Json changed = entered;
        changed[c.field] = c.value;
        // A blank entry normally keeps the stored password. Here it must not, because another
        // field has changed with it.
        changed["password"] = "";
        save(changed);
        EXPECT_EQ(call("get_email_settings").value["hasPassword"], false);
        for (Json sent : {test_mail(), call("verify_email_connection").value}) {
            EXPECT_EQ(sent["ok"], false);
            // A null error becomes an empty text, which fails the checks below with a clear
            // message instead of throwing.
            const std::string error = sent["error"].is_string() ? sent["error"].get<std::string>() : "";
            EXPECT_EQ(error.rfind("не указан пароль SMTP для «", 0), 0u) << sent.dump();
            EXPECT_NE(error.find("введите пароль в настройках почты"), std::string::npos);
        }
        // The refusals came before any sign-in: no server has seen the password since the count
        // was taken.
        EXPECT_EQ(signed_in_with(home, kPassword) + signed_in_with(other, kPassword), before);
        // Entered again with the change, it is used there.
        const std::size_t there = signed_in_with(*c.reached, kPassword);
        changed["password"] = kPassword;
        save(changed);
        EXPECT_EQ(test_mail()["ok"], true);
        // Exactly one more sign-in, at the server the changed settings lead to, so the password
        // entered again is used there and used once.
        EXPECT_EQ(signed_in_with(*c.reached, kPassword), there + 1);
    }
    // The same server saved again, with blanks around its host, keeps it.
    save(entered);
    Json same = entered;
    // Blanks round the host do not make it a different server, so the comparison must work on the
    // trimmed value.
    same["host"] = " 127.0.0.1 ";
    // Leaving the field out altogether keeps the password, just as a blank one does.
    same.erase("password");
    save(same);
    EXPECT_EQ(call("get_email_settings").value["hasPassword"], true);
}

}  // namespace
