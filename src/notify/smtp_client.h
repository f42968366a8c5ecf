#pragma once
// The SMTP wire, over libcurl: one connection per message, plain (to this computer only),
// with STARTTLS required, or TLS from the first byte; the certificate and the host name are
// always checked. Sign-in by PLAIN or LOGIN, one recipient. It blocks the calling thread; every
// wait for the server (connecting with its greeting and the sign-in, each reply after it, the
// message going out) is bounded by the time-out, and the whole send by three of them.
// curl prints nothing, and no failure text carries the credentials: they never go into the URL.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik::notify {

enum class SmtpTls { None, StartTls, Implicit };

struct SmtpLogin {
    std::string username;
    std::string password;
};

struct SmtpServer {
    std::string host;
    std::uint16_t port = 25;
    SmtpTls tls = SmtpTls::Implicit;
    std::optional<SmtpLogin> login;  // none: no sign-in is tried
    std::chrono::milliseconds timeout{20'000};
    std::string client_name;  // the EHLO name; the host name of this computer when empty
};

// Why a delivery failed: curl's words, the system's reason and the server's last reply, and the
// server's three-digit reply code when it answered with a refusal.
struct SmtpFailure {
    std::string text;
    std::optional<int> code;
};

// A host name or an address literal that can stand in a URL as it is: letters, digits, dots,
// hyphens and underscores, or an IPv6 address (with or without brackets).
bool smtp_host_allowed(std::string_view host);
// 127.0.0.0/8, ::1 or "localhost".
bool is_loopback_host(std::string_view host);

// Sends `data` (the whole message, headers and body, lines ended by CR LF, not dot-stuffed)
// from one address to one address. The roots trusted are the system's, or the file named by
// SSL_CERT_FILE when it is set.
std::expected<void, SmtpFailure> smtp_deliver(const SmtpServer& server, std::string_view from, std::string_view to,
                                              std::string_view data);

// Opens a plain TCP connection to host and port and closes it at once: each resolved address in
// turn, the whole attempt bounded by `timeout`. An Io error in the system's words on failure.
Status tcp_probe(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

// This computer's host name for greetings, or "127.0.0.1" when it cannot be read.
std::string smtp_client_name();

}  // namespace tarvik::notify
