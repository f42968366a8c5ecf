// 100 mails to a real SMTP server (aiosmtpd) on a loopback port through send_mail, against a
// bare libcurl loop sending the same messages to the same server, side by side in turns.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "figures.h"
#include "notify/mail.h"

using namespace tarvik;
using namespace std::chrono_literals;

namespace {

// Measures what the program's mail function costs on top of the SMTP exchange itself. A Python
// server is started as a child process on a free loopback port and announces itself by creating a
// file. Then two cases of 100 mails each, one through send_mail and one through plain libcurl
// calls, run in turns for three rounds. Both add to one failure counter, and the ratio is printed
// only if that stayed at zero.
constexpr int kMails = 100;

// Takes the port and the path of the ready file as arguments. The file is created after start()
// has returned, so its existence means the server is listening. The controller serves from a
// thread of its own, and the endless sleep keeps the process alive for it.
constexpr std::string_view kServer = R"PY(
import os, sys, time
from aiosmtpd.controller import Controller
class Handler:
    async def handle_DATA(self, server, session, envelope):
        return '250 OK'
Controller(Handler(), hostname='127.0.0.1', port=int(sys.argv[1])).start()
open(sys.argv[2], 'w').close()
while True: time.sleep(3600)
)PY";

// The port field stays zero, so bind makes the kernel choose an unused port, and getsockname reads
// back which one it was.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

struct Upload {
    std::string_view data;
    std::size_t at = 0;
};

// libcurl calls this until it returns 0. A 500-byte message with a larger buffer gives 500 on the
// first call and 0 on the next, which ends the mail.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* u = static_cast<Upload*>(user);
    std::size_t n = std::min(size * count, u->data.size() - u->at);
    std::memcpy(buffer, u->data.data() + u->at, n);
    u->at += n;
    return n;
}

// The same message send_mail composes for the subject and body below.
std::string bare_message(int i) {
    return fmt::format(
        "Date: Wed, 16 Dec 2026 12:00:00 +0000\r\nFrom: shop@example.ru\r\nTo: client@example.ru\r\n"
        "Subject: =?utf-8?B?0JfQsNC60LDQtyDihJY=?= {}\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n0JfQtNGA0LDQstGB0YLQstGD0LnRgtC1ISDQktCw0Ygg0LfQsNC60LDQtyDQs9C+0YLQvtCyLg==\r\n",
        i);
}

// Sends one mail on a handle of its own, so no connection is carried over to the next. The upload
// holds a view of the message, and libcurl does not copy the recipient list, so both must last
// until curl_easy_perform returns.
bool bare_send(std::uint16_t port, const std::string& message) {
    CURL* h = curl_easy_init();
    curl_slist* rcpt = curl_slist_append(nullptr, "<client@example.ru>");
    std::string url = fmt::format("smtp://127.0.0.1:{}/bench", port);
    Upload up{message};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, "<shop@example.ru>");
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &up);
    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(h);
    return rc == CURLE_OK;
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto dir = std::filesystem::temp_directory_path() / fmt::format("tarvik-email-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    {
        std::ofstream(dir / "server.py") << kServer;
    }
    const std::uint16_t port = free_port();
    pid_t server = ::fork();
    if (server == 0) {
        // execlp searches PATH when the name has no slash, so the second choice finds a Python
        // elsewhere. If neither starts, the child leaves through _exit and runs none of the
        // parent's exit handlers.
        const char* py = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        std::string script = (dir / "server.py").string(), p = std::to_string(port), ready = (dir / "ready").string();
        ::execlp(py, py, script.c_str(), p.c_str(), ready.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Waits at most 400 * 25 ms = 10 s. If the file never appears the run goes on, and the sends
    // that cannot connect are counted as failures.
    for (int i = 0; i < 400 && !std::filesystem::exists(dir / "ready"); ++i) std::this_thread::sleep_for(25ms);

    notify::SmtpSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.encryption = "none";
    s.from = "shop@example.ru";
    int failures = 0;
    auto ours = bench::timed([&] {
        for (int i = 0; i < kMails; ++i)
            if (!notify::send_mail(s, "client@example.ru", fmt::format("Заказ № {}", i),
                                   "Здравствуйте! Ваш заказ готов."))
                ++failures;
    });
    auto bare = bench::timed([&] {
        for (int i = 0; i < kMails; ++i)
            if (!bare_send(port, bare_message(i))) ++failures;
    });
    auto best = bench::best_in_turns(3, {ours, bare});
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    std::filesystem::remove_all(dir);
    if (failures) {
        // Times of failed sends mean nothing, so no ratio is formed. The value 1e9 lies far above
        // the limit of 1.5 and makes the line print FAIL.
        bench::figure_line("100 mails to the loopback SMTP server", fmt::format("{} sends failed", failures), 1e9,
                           bench::Target::at_most(1.5));
        return 1;
    }
    bench::ratio_line("100 mails to the loopback SMTP server through send_mail", best[0], "a bare libcurl loop",
                      best[1], bench::Target::at_most(1.5));
    return bench::any_failed() ? 1 : 0;
}
