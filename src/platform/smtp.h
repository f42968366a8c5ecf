#pragma once
// The SMTP client: one connection per message, plain, with STARTTLS or TLS from the first
// byte, sign-in by PLAIN or LOGIN, one recipient. It blocks the calling thread; every wait for
// the server (connecting, each reply) is bounded by the time-out. What the message says and
// how a failure is explained to users are the caller's.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::platform {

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

// Why a delivery failed: the system's, TLS's or the server's own words, and the server's
// three-digit reply code when it answered with a refusal.
struct SmtpFailure {
    std::string text;
    std::optional<int> code;
};

// Sends `data` (the whole message, headers and body, lines ended by CR LF, not dot-stuffed)
// from one address to one address.
std::expected<void, SmtpFailure> smtp_deliver(const SmtpServer& server, std::string_view from, std::string_view to,
                                              std::string_view data);

// This computer's host name for greetings, or "127.0.0.1" when it cannot be read.
std::string smtp_client_name();

}  // namespace tarvik::platform
