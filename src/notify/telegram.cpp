/*
 * Builds one text message as a JSON POST, sends it over libcurl and turns the result into a
 * TelegramOutcome. The base address is chosen and checked first, then handed to send_telegram,
 * which checks it again together with the token and the chat before it touches the network. The
 * reply is gathered into a capped string, parsed, and sorted into success, a refusal, or a failure
 * worth retrying. The one-time libcurl set-up is the only state kept between sends, as every send
 * opens and closes its own handle. Error texts produced once the handle exists pass through a
 * filter that hides the token.
 */
#include "notify/telegram.h"

#include <csignal>
#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/json.h"
#include "core/locks.h"
#include "core/stopping.h"
#include "core/text.h"

namespace tarvik::notify {

namespace {

// The most reply bytes kept in memory, 65536. A longer body makes take_reply stop the transfer.
constexpr std::size_t kMaxReply = 64 * 1024;

struct UrlParts {
    std::string scheme, host;
    bool extra = false;  // user, password, query or fragment
};

// Splits an address with curl's own parser, so the check sees the same scheme and host that the
// request will use. Both come back in lower case, which lets callers compare them with plain ==.
// Nothing is returned when the text does not parse.
std::optional<UrlParts> parse_url(std::string_view url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<UrlParts> out;
    if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *part = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            UrlParts p{ascii_lower(scheme), ascii_lower(host), false};
            // A part that is absent makes curl_url_get return an error code, so CURLUE_OK means
            // that the address carries it. The pointer is cleared after each round so that no
            // string is freed twice.
            for (CURLUPart which : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
                if (curl_url_get(u, which, &part, 0) == CURLUE_OK) p.extra = true;
                curl_free(part);
                part = nullptr;
            }
            out = std::move(p);
        }
        // The strings belong to curl's allocator and need curl_free. A pointer still null, because
        // its part could not be read, is accepted there.
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return out;
}

// Compares text only and resolves no name. The digits-and-dots test keeps out a name such as
// "127.example.org", which starts like a loopback address but may point anywhere. The host must
// already be in lower case.
bool loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char ch : host) {
        if (ch == '.') ++dots;
        else if (ch < '0' || ch > '9') return false;
    }
    return dots == 3;
}

// A token goes into the request's path: only what bot tokens are made of.
bool plain_token(std::string_view token) {
    for (char ch : token) {
        bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == ':' ||
                  ch == '_' || ch == '-';
        if (!ok) return false;
    }
    return !token.empty();
}

// The libcurl write callback, with `user` pointing at the reply string. Returning fewer bytes than
// were offered makes curl end the transfer with CURLE_WRITE_ERROR, which send_telegram tells apart
// from a lost connection.
std::size_t take_reply(char* data, std::size_t size, std::size_t count, void* user) {
    auto* out = static_cast<std::string*>(user);
    std::size_t n = size * count;
    if (out->size() + n > kMaxReply) return 0;
    out->append(data, n);
    return n;
}

// Whatever is stored or shown never carries the token, whoever composed the text.
std::string without_token(std::string text, std::string_view token) {
    // An empty token would be found at position 0 for ever. A real one cannot contain '*', since
    // plain_token refuses it, so the inserted "***" never forms a new match and the loop ends.
    if (token.empty()) return text;
    for (std::size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, token.size(), "***");
    return text;
}

std::optional<std::string> description_of(const json::Json& j) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find("description");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Reads parameters.retry_after from an error reply. Only whole seconds from 0 to 3600 count: 30
// gives 30 s, while -1 or 7200 gives nothing, so the caller gets no wait rather than an absurd
// one.
std::optional<std::chrono::seconds> retry_after_of(const json::Json& j) {
    if (!j.is_object()) return std::nullopt;
    auto p = j.find("parameters");
    if (p == j.end() || !p->is_object()) return std::nullopt;
    auto r = p->find("retry_after");
    if (r == p->end() || !r->is_number_integer()) return std::nullopt;
    auto v = r->get<std::int64_t>();
    if (v < 0 || v > 3600) return std::nullopt;
    return std::chrono::seconds(v);
}

// An outcome for input or set-up that failed before any request. The status stays 0 and transient
// stays false, so it does not ask for another try.
TelegramOutcome refused(std::string text) {
    TelegramOutcome out;
    out.error = std::move(text);
    return out;
}

}  // namespace

Status check_telegram_api_url(std::string_view url) {
    auto parts = parse_url(url);
    if (!parts || parts->extra)
        return std::unexpected(validation_error("адрес сервера Telegram: нужен адрес вида https://сервер"));
    if (parts->scheme == "https") return {};
    // Over plain HTTP the token in the path would cross the network readable, so that is allowed
    // only when the traffic stays on this computer.
    if (parts->scheme == "http" && loopback_host(parts->host)) return {};
    return std::unexpected(validation_error("адрес сервера Telegram: только https (http — лишь к этому компьютеру)"));
}

Result<std::string> telegram_api_base(std::string_view setting) {
    std::string base;
    // An environment variable that is set but empty counts as not set. The setting is trimmed, the
    // environment's value is taken exactly as it stands.
    if (const char* env = std::getenv(kTelegramApiEnv); env && *env) base = env;
    else if (!trim_white(setting).empty()) base = trim_white(setting);
    else base = std::string(kTelegramPublicApi);
    TRY(check_telegram_api_url(base));
    while (base.ends_with('/')) base.pop_back();
    return base;
}

std::string escape_telegram_markdown(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    // Works byte by byte, which leaves UTF-8 intact: the four marks are ASCII, and no byte of a
    // multi-byte character has an ASCII value. "a_b" becomes "a\_b".
    for (char ch : text) {
        if (ch == '_' || ch == '*' || ch == '`' || ch == '[') out += '\\';
        out += ch;
    }
    return out;
}

std::string telegram_request_body(std::string_view chat_id, std::string_view title, std::string_view body) {
    json::Json j = json::Json::object();
    j["chat_id"] = std::string(chat_id);
    j["text"] = fmt::format("*{}*\n{}", escape_telegram_markdown(title), escape_telegram_markdown(body));
    j["parse_mode"] = "Markdown";
    j["disable_web_page_preview"] = true;
    return json::dump_compact(j);
}

std::string telegram_error_hint(std::string_view description) {
    std::string low = ascii_lower(description);
    auto has = [&](std::string_view s) { return low.find(s) != std::string::npos; };
    const char* hint = nullptr;
    // The first match wins, and matching ignores ASCII case. "Not Found" alone gets no hint,
    // because the token must be mentioned too; "Bad Request: chat not found" therefore falls
    // through to the chat_id advice.
    if (has("unauthorized") || (has("not found") && has("token"))) hint = "проверьте токен бота (BotFather)";
    else if (has("chat not found")) hint = "проверьте chat_id: сначала напишите боту /start";
    else if (has("bot was blocked") || has("user is deactivated")) hint = "получатель заблокировал бота";
    else if (has("not enough rights") || has("have no rights")) hint = "у бота нет прав писать в этот чат";
    else if (has("too many requests")) hint = "слишком много запросов: Telegram ограничил частоту";
    if (!hint) return std::string(description);
    return fmt::format("{} ({})", description, hint);
}

namespace {
// Called about once a second while the server is silent: a stopping program cuts the request.
int cut_when_stopping(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return stopping() ? 1 : 0; }
}  // namespace

TelegramOutcome send_telegram(std::string_view api_base, std::string_view token_in, std::string_view chat_in,
                              std::string_view title, std::string_view body, std::chrono::milliseconds timeout) {
    const std::string token = trim_white(token_in);
    const std::string chat_id = trim_white(chat_in);
    if (token.empty()) return refused("укажите токен Telegram-бота");
    if (chat_id.empty()) return refused("укажите chat_id получателя в Telegram");
    if (!plain_token(token)) return refused("токен Telegram-бота содержит недопустимые символы");
    if (auto checked = check_telegram_api_url(api_base); !checked) return refused(checked.error().display());
    // Comes before the first network step, since the request may block for the whole time-out and
    // would hold up everyone waiting for the database.
    assert_database_not_held("Telegram send");

    // The result of the global set-up is kept for the life of the process: if it failed once,
    // every later send is refused without another attempt. call_once also makes simultaneous first
    // senders wait until it is finished.
    static std::once_flag once;
    static CURLcode init = CURLE_OK;
    // With CURLOPT_NOSIGNAL curl leaves SIGPIPE alone: a server that closes while a TLS
    // record is written must not end the whole program.
    std::call_once(once, [] {
        std::signal(SIGPIPE, SIG_IGN);
        init = curl_global_init(CURL_GLOBAL_DEFAULT);
    });
    CURL* h = init == CURLE_OK ? curl_easy_init() : nullptr;
    if (!h) return refused("не удалось создать HTTP-клиент: curl_easy_init");

    std::string url = fmt::format("{}/bot{}/sendMessage", api_base, token);
    std::string payload = telegram_request_body(chat_id, title, body);
    std::string reply;
    // curl copies neither this list nor the payload, so both must stay alive and unchanged until
    // the request is over.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // The chain stops at the first option that fails, and then nothing is sent, so a request never
    // runs with half its settings. Redirects are not followed, which keeps the token's path from
    // going to another server; a 3xx answer ends as an error below. NOPROGRESS must be 0, or curl
    // would never call the function that cuts the request at shutdown.
    bool set = headers && curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1") == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str()) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size())) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &take_reply) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &cut_when_stopping) == CURLE_OK;
    TelegramOutcome out;
    if (!set) {
        out.error = "не удалось создать HTTP-клиент: curl_easy_setopt";
    } else {
        CURLcode rc = curl_easy_perform(h);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
        // A write error with a status known means that the server answered but the body passed the
        // cap, so the status still decides. Any other failure resets the status to 0, even if
        // headers had arrived: a time-out after a 200 is reported as no answer.
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && out.status != 0)) {
            // The generic text of the code only: curl's own message may name the address.
            out.error = fmt::format("Telegram недоступен: {}", curl_easy_strerror(rc));
            out.status = 0;
            out.transient = true;
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (!set || out.status == 0) {
        out.error = without_token(std::move(out.error), token);
        return out;
    }

    std::string text = repair_utf8(reply);
    auto parsed = json::parse_loose(text);
    if (out.status >= 200 && out.status <= 299) {
        if (parsed.is_object()) {
            auto ok = parsed.find("ok");
            // Only an explicit `"ok": false` turns a 2xx into a failure. A body that is not an
            // object, or lacks the field, still counts as sent.
            if (ok != parsed.end() && ok->is_boolean() && !ok->get<bool>()) {
                out.error = telegram_error_hint(description_of(parsed).value_or("неизвестная ошибка"));
                out.error = without_token(std::move(out.error), token);
                return out;
            }
        }
        out.ok = true;
        return out;
    }
    if (auto d = description_of(parsed)) {
        out.error = telegram_error_hint(*d);
    } else {
        std::string trimmed = trim_white(text);
        out.error = trimmed.empty() ? fmt::format("Telegram вернул код {}", out.status)
                                    : fmt::format("Telegram вернул код {}: {}", out.status, trimmed);
    }
    // A 400 or 403 would fail the same way again, so it is final; 429 and 500 upwards may pass
    // with time.
    out.transient = out.status == 429 || out.status >= 500;
    if (out.status == 429) out.retry_after = retry_after_of(parsed);
    out.error = without_token(std::move(out.error), token);
    return out;
}

}  // namespace tarvik::notify
