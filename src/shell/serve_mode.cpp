#include "shell/serve_mode.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "core/random.h"
#include "shell/assets.h"

namespace tarvik::shell {

namespace {
constexpr const char* kCookie = "tarvik_token";
constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'";

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> cookie_value(const net::HttpRequest& req, std::string_view name) {
    const std::string* h = req.header("Cookie");
    if (!h) return std::nullopt;
    std::string_view rest(*h);
    while (!rest.empty()) {
        auto semi = rest.find(';');
        std::string_view pair = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        while (pair.starts_with(' ')) pair.remove_prefix(1);
        if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
    }
    return std::nullopt;
}

std::optional<std::string> query_token(std::string_view query) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.starts_with("token=")) return std::string(pair.substr(6));
    }
    return std::nullopt;
}

net::HttpResponse with_page_headers(net::HttpResponse r) {
    r.with_header("Cache-Control", "no-cache")
        .with_header("X-Content-Type-Options", "nosniff")
        .with_header("Referrer-Policy", "no-referrer")
        .with_header("Content-Security-Policy", kPolicy);
    return r;
}
}  // namespace

void EventHub::add(std::shared_ptr<net::EventStream> s) {
    std::lock_guard lk(mu_);
    streams_.push_back(std::move(s));
}

void EventHub::broadcast(std::string_view event, const json::Json& payload) {
    std::string data = "data: " + json::Json{{"event", event}, {"payload", payload}}.dump(-1, ' ', false, json::Json::error_handler_t::replace) + "\n\n";
    std::lock_guard lk(mu_);
    std::erase_if(streams_, [&](const auto& s) { return !s->send(data); });
}

std::size_t EventHub::size() {
    std::lock_guard lk(mu_);
    return streams_.size();
}

Result<std::unique_ptr<ServeMode>> ServeMode::start(net::Runtime& rt, std::shared_ptr<Bridge> bridge,
                                                    std::shared_ptr<EventHub> hub, std::uint16_t port) {
    auto sm = std::unique_ptr<ServeMode>(new ServeMode());
    sm->bridge_ = std::move(bridge);
    sm->hub_ = std::move(hub);
    sm->token_ = random_hex(16);
    net::HttpServerOptions opts;
    opts.body_limit = kBodyLimit;
    opts.body_error = [](bool too_large, std::string_view reason) {
        return net::HttpResponse::text(too_large ? 413 : 400, fmt::format("request body refused: {}", reason));
    };
    ServeMode* self = sm.get();
    sm->server_ = TRY(net::listen_http(
        rt, "127.0.0.1", port, [self](net::HttpRequest req, std::shared_ptr<net::Responder> res) {
            self->handle(std::move(req), std::move(res));
        },
        opts));
    return sm;
}

std::string ServeMode::url() const { return fmt::format("http://127.0.0.1:{}/?token={}", port(), token_); }

bool ServeMode::authorised(const net::HttpRequest& req) const {
    auto c = cookie_value(req, kCookie);
    return c && same_secret(*c, token_);
}

void ServeMode::handle(net::HttpRequest req, std::shared_ptr<net::Responder> res) {
    const std::string* host = req.header("Host");
    if (!host || !net::is_loopback_host(*host, port())) return res->reply(net::HttpResponse::text(403, "Host not allowed"));

    if (!authorised(req)) {
        // The printed address: trade the token in the query for a cookie, then drop it from the address bar.
        auto t = query_token(req.query);
        if (t && same_secret(*t, token_) && (req.method == "GET" || req.method == "HEAD")) {
            auto r = net::HttpResponse::empty(303);
            r.with_header("Location", req.path.empty() ? "/" : req.path)
                .with_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, token_))
                .with_header("Cache-Control", "no-store");
            return res->reply(std::move(r));
        }
        return res->reply(net::HttpResponse::text(403, "Откройте адрес, который программа показала при запуске."));
    }

    if (req.path == "/ipc") {
        if (req.method != "POST") return res->reply(net::HttpResponse::empty(405).with_header("Allow", "POST"));
        const std::string* marker = req.header("X-Tarvik-Bridge");
        const std::string* type = req.header("Content-Type");
        if (!marker || *marker != "1" || !type || !type->starts_with("application/json"))
            return res->reply(net::HttpResponse::text(400, "bridge request expected"));
        auto refuse = [&res](const std::string& text) {
            res->reply(net::HttpResponse::json(200, envelope_text(false, json::Json{{"message", text}}))
                           .with_header("Cache-Control", "no-store"));
        };
        if (auto too_large = oversized_call({}, req.body.size())) return refuse(*too_large);
        auto body = json::parse_strict(req.body);
        if (!body || !body->is_object() || !body->contains("cmd") || !(*body)["cmd"].is_string())
            return res->reply(net::HttpResponse::text(400, "bridge request expected"));
        std::string cmd = (*body)["cmd"].get<std::string>();
        if (auto too_large = oversized_call(cmd, req.body.size())) return refuse(*too_large);
        std::optional<json::Json> args = json::Json::object();
        if (auto it = body->find("args"); it != body->end() && !it->is_null()) args = *it;
        bridge_->call(std::move(cmd), std::move(args), "main", [res](bool ok, Reply value) {
            res->reply(net::HttpResponse::json(200, std::move(value).envelope(ok)).with_header("Cache-Control", "no-store"));
        });
        return;
    }
    if (req.path == "/events") {
        auto head = net::HttpResponse::empty(200);
        head.with_header("Content-Type", "text/event-stream");
        auto stream = res->start_stream(std::move(head));
        if (stream) {
            stream->send(": connected\n\n");
            hub_->add(std::move(stream));
        }
        return;
    }
    if (req.method != "GET" && req.method != "HEAD")
        return res->reply(net::HttpResponse::empty(405).with_header("Allow", "GET,HEAD"));
    if (req.path == "/favicon.ico") return res->reply(net::HttpResponse::empty(204));
    const Asset* a = lookup_asset(req.path);
    if (!a) return res->reply(net::HttpResponse::empty(404));
    net::HttpResponse r;
    r.status = 200;
    r.body = std::string(a->bytes);
    r.headers.emplace_back("Content-Type", std::string(a->content_type));
    res->reply(with_page_headers(std::move(r)));
}

}  // namespace tarvik::shell
