#pragma once
// A small SMTP server on a loopback port for the notify tests: one client at a time, the
// commands and the message it was told kept, STARTTLS or TLS from the start with a certificate
// made afresh, and a stage at which it goes silent (it reads on, answering nothing) to try the
// client's waits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <string_view>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvik::test {

// A key and a self-signed certificate for 127.0.0.1, made afresh, for the stub's TLS.
struct TestCert {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    TestCert() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        const std::pair<int, const char*> extensions[] = {{NID_subject_alt_name, "IP:127.0.0.1"},
                                                          {NID_basic_constraints, "CA:TRUE"}};
        for (auto [nid, value] : extensions) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
    }
    ~TestCert() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    void write_pem(const std::filesystem::path& path) const {
        BIO* out = BIO_new_file(path.c_str(), "w");
        PEM_write_bio_X509(out, cert);
        BIO_free(out);
    }
};

struct StubScript {
    std::vector<std::string> extensions{"AUTH PLAIN LOGIN"};
    std::string auth_reply = "235 2.7.0 accepted";
    const TestCert* tls = nullptr;  // with a certificate: STARTTLS offered, or TLS from the start
    bool implicit_tls = false;
    std::string after_go_ahead = {};  // sent in the clear right behind STARTTLS's go-ahead
    // Where the server stops answering: "greeting", or the start of a command ("EHLO", "AUTH",
    // "MAIL FROM", "RCPT TO", "DATA"), or "." for the end of the message.
    std::string silent_at = {};
    std::uint16_t port = 0;  // 0: any free one
};

// Speaks just enough SMTP for one client at a time, and keeps what it was told.
class SmtpStub {
public:
    using Script = StubScript;
    explicit SmtpStub(Script script = {}) : script_(std::move(script)) {
        if (script_.tls) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate(ctx_, script_.tls->cert);
            SSL_CTX_use_PrivateKey(ctx_, script_.tls->key);
            if (!script_.implicit_tls) script_.extensions.push_back("STARTTLS");
        }
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(script_.port);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SmtpStub() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const { return port_; }
    // Each command line, "tls " before those that came encrypted.
    std::vector<std::string> commands() {
        std::lock_guard lock(m_);
        return commands_;
    }
    // The message as DATA carried it, dot-stuffing undone.
    std::string message() {
        std::lock_guard lock(m_);
        return message_;
    }
    std::string wire() {
        std::lock_guard lock(m_);
        return wire_;
    }
    int connections() const { return connections_; }
    // Whether it went silent where it was told to.
    bool silenced() const { return silenced_; }

private:
    struct Peer {
        int fd = -1;
        SSL* ssl = nullptr;
        std::string buf;
        ~Peer() {
            if (ssl) SSL_free(ssl);
        }
    };

    void serve() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            ++connections_;
            timeval limit{5, 0};  // a client that goes quiet ends the talk
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            {
                Peer p;
                p.fd = c;
                if (!script_.implicit_tls || secure(p)) talk(p);
            }
            ::close(c);
        }
    }
    bool secure(Peer& p) {
        p.ssl = SSL_new(ctx_);
        SSL_set_fd(p.ssl, p.fd);
        return SSL_accept(p.ssl) == 1;
    }
    // One line without its CR LF; false when the client is gone or stays silent too long.
    bool line(Peer& p, std::string& out) {
        for (;;) {
            if (auto nl = p.buf.find("\r\n"); nl != std::string::npos) {
                out = p.buf.substr(0, nl);
                p.buf.erase(0, nl + 2);
                return true;
            }
            char chunk[4096];
            int n = p.ssl ? SSL_read(p.ssl, chunk, sizeof chunk)
                          : static_cast<int>(::recv(p.fd, chunk, sizeof chunk, 0));
            if (n <= 0) return false;
            std::lock_guard lock(m_);
            wire_.append(chunk, static_cast<std::size_t>(n));
            p.buf.append(chunk, static_cast<std::size_t>(n));
        }
    }
    void record(const Peer& p, const std::string& l) {
        std::lock_guard lock(m_);
        commands_.push_back((p.ssl ? "tls " : "") + l);
    }
    void say(Peer& p, const std::string& text) {
        if (p.ssl)
            SSL_write(p.ssl, text.data(), static_cast<int>(text.size()));
        else
            ::send(p.fd, text.data(), text.size(), MSG_NOSIGNAL);
    }
    // Answers nothing more and reads on until the client goes or the stub ends.
    void hush(Peer& p) {
        silenced_ = true;
        while (!stop_) {
            pollfd w{p.fd, POLLIN, 0};
            if (::poll(&w, 1, 100) <= 0) continue;
            char chunk[4096];
            int n = p.ssl ? SSL_read(p.ssl, chunk, sizeof chunk) : static_cast<int>(::recv(p.fd, chunk, sizeof chunk, 0));
            // EWOULDBLOCK is EAGAIN on Linux.
            if (n <= 0 && !(n < 0 && errno == EAGAIN)) return;
        }
    }
    bool silent_at(std::string_view stage) const {
        return !script_.silent_at.empty() && stage.starts_with(script_.silent_at);
    }
    void talk(Peer& p) {
        std::string l;
        if (silent_at("greeting")) return hush(p);
        say(p, "220 stub ESMTP\r\n");
        while (line(p, l)) {
            record(p, l);
            if (silent_at(l)) return hush(p);
            if (l.starts_with("EHLO")) {
                std::string reply = "250-stub\r\n";
                for (const auto& e : script_.extensions)
                    if (!(p.ssl && e == "STARTTLS")) reply += "250-" + e + "\r\n";
                say(p, reply + "250 8BITMIME\r\n");
            } else if (l == "STARTTLS" && ctx_ && !p.ssl) {
                say(p, "220 go ahead\r\n" + script_.after_go_ahead);
                if (!secure(p)) return;
            } else if (l == "AUTH LOGIN") {
                say(p, "334 VXNlcm5hbWU6\r\n");
                if (!line(p, l)) return;
                record(p, l);
                say(p, "334 UGFzc3dvcmQ6\r\n");
                if (!line(p, l)) return;
                record(p, l);
                say(p, script_.auth_reply + "\r\n");
            } else if (l == "AUTH PLAIN") {
                say(p, "334 \r\n");
                if (!line(p, l)) return;
                record(p, l);
                say(p, script_.auth_reply + "\r\n");
            } else if (l.starts_with("AUTH")) {
                say(p, script_.auth_reply + "\r\n");
            } else if (l.starts_with("MAIL FROM:") || l.starts_with("RCPT TO:")) {
                say(p, "250 ok\r\n");
            } else if (l == "DATA") {
                say(p, "354 go on\r\n");
                std::string data;
                while (line(p, l) && l != ".") data += (l.starts_with('.') ? l.substr(1) : l) + "\r\n";
                {
                    std::lock_guard lock(m_);
                    message_ = data;
                }
                if (silent_at(".")) return hush(p);
                say(p, "250 queued\r\n");
            } else if (l == "QUIT") {
                say(p, "221 bye\r\n");
                return;
            } else {
                say(p, "500 what\r\n");
            }
        }
    }

    Script script_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<bool> silenced_{false};
    std::mutex m_;
    std::vector<std::string> commands_;
    std::string message_;
    std::string wire_;
};

}  // namespace tarvik::test
