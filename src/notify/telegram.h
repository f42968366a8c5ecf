#pragma once
// Messages through a Telegram bot (the Bot API's sendMessage) over HTTPS with libcurl. The bot
// token sits in the request's path, so no request address, curl message with one, or token
// ever reaches an error text; curl stays quiet.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik::notify {

inline constexpr std::string_view kTelegramPublicApi = "https://api.telegram.org";
// The environment variable that points the program at another Bot API server (tests).
inline constexpr const char* kTelegramApiEnv = "TARVIK_TELEGRAM_API_URL";
inline constexpr std::chrono::milliseconds kTelegramTimeout{15000};

// "https://..." to any host, "http://..." only to a loopback one; no user, query or fragment.
Status check_telegram_api_url(std::string_view url);
// The server to use: the environment's, else the setting, else the public one; checked.
Result<std::string> telegram_api_base(std::string_view setting);

// Escapes what the Bot API's "Markdown" mode would take as markup (_ * ` [).
std::string escape_telegram_markdown(std::string_view text);
// The request body: chat_id, the bold escaped title and the escaped body, the mode, no preview.
std::string telegram_request_body(std::string_view chat_id, std::string_view title, std::string_view body);
// The description as received with advice in parentheses where one is known.
std::string telegram_error_hint(std::string_view description);

struct TelegramOutcome {
    bool ok = false;
    std::string error;  // the text stored for a failure
    long status = 0;    // the HTTP status; 0: no answer
    // Worth trying again later (no answer, 429, 5xx); the wait Telegram asked for, if any.
    bool transient = false;
    std::optional<std::chrono::seconds> retry_after;
};

// One sendMessage; blocks on the network, so never with the database held.
TelegramOutcome send_telegram(std::string_view api_base, std::string_view token, std::string_view chat_id,
                              std::string_view title, std::string_view body,
                              std::chrono::milliseconds timeout = kTelegramTimeout);

}  // namespace tarvik::notify
