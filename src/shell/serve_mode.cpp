/*
 * Serves the interface and its calls to a browser over HTTP on 127.0.0.1. check_head vets the Host
 * and the key, then handle routes by path: "/ipc" through call to the Bridge, "/events" into the
 * EventHub, "/exports/" to export_download, and the remaining paths to the embedded files.
 * Refusals of a well-formed call travel as a 200 with an error envelope, so the page reads them
 * like other replies. Workers, I/O threads and late answers use the same ServeMode, so it must
 * outlive the requests it has accepted.
 */
#include "shell/serve_mode.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "core/random.h"
#include "docs/exports.h"
#include "ops/rest.h"
#include "shell/assets.h"

namespace tarvik::shell {

namespace {
// The ceiling for the whole server, 67,108,864 bytes; oversized_call sets tighter limits for each
// command.
constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;
// Calls up to this size are read on the I/O thread: a hand-over would cost more than reading.
constexpr std::size_t kInlineCall = 64 * 1024;
// Inline styles are allowed but inline scripts are not, so a script placed directly in the HTML
// would not run. Pictures may be data: addresses, and no page may put this one in a frame.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'";

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much of
// a guess was right. It reads a.size() bytes from both, hence the length test first.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The closing slash matters: "/exports" alone is treated as an interface path.
constexpr std::string_view kExports = "/exports/";

// Only the page's calls, its event stream and the downloads reach data; the files of the
// interface hold none and load before the page has read the key from its address.
bool needs_key(std::string_view path) { return path == "/ipc" || path == "/events" || path.starts_with(kExports); }

// no-cache lets the browser keep a copy but makes it ask before using it again, so a new build's
// files are not hidden by old ones.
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

// An event "saved" with payload 5 goes out as data: {"event":"saved","payload":5} and a blank
// line, which ends the event. Unindented JSON escapes line breaks, so the event stays on one line,
// and bytes that are not UTF-8 are replaced instead of throwing.
void EventHub::broadcast(std::string_view event, const json::Json& payload) {
    std::string data = "data: " + json::Json{{"event", event}, {"payload", payload}}.dump(-1, ' ', false, json::Json::error_handler_t::replace) + "\n\n";
    // The text is built before the lock is taken. A stream whose send fails is dropped here, so
    // size() may still count a closed one until the next broadcast.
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
    // Drawn anew at each start, so an address from an earlier run no longer opens the calls.
    sm->token_ = random_hex(16);
    sm->workers_ = rt.pool_executor();
    net::HttpServerOptions opts;
    opts.body_limit = kBodyLimit;
    opts.body_error = [](bool too_large, std::string_view reason) {
        return net::HttpResponse::text(too_large ? 413 : 400, fmt::format("request body refused: {}", reason));
    };
    // The address of the heap object, which stays the same when the unique_ptr is returned. The
    // bridge, hub, token and workers are set before listening because a request may arrive at
    // once.
    ServeMode* self = sm.get();
    opts.check_head = [self](const net::HttpRequest& head) { return self->check_head(head); };
    sm->server_ = TRY(net::listen_http(
        rt, "127.0.0.1", port, [self](net::HttpRequest req, std::shared_ptr<net::Responder> res) {
            self->handle(std::move(req), std::move(res));
        },
        opts));
    return sm;
}

// Whoever holds this string can make calls, since it contains the key.
std::string ServeMode::url() const { return fmt::format("http://127.0.0.1:{}/?token={}", port(), token_); }

net::HeadVerdict ServeMode::check_head(const net::HttpRequest& head) const {
    const std::string* host = head.header("Host");
    if (!host || !net::is_loopback_host(*host, port()))
        return net::HeadVerdict::refuse(net::HttpResponse::text(403, "Host not allowed"));
    const std::string* key = head.header(kKeyHeader);
    const bool keyed = key && same_secret(*key, token_);
    if (needs_key(head.path) && !keyed)
        return net::HeadVerdict::refuse(
            net::HttpResponse::text(401, "Откройте адрес, который программа показала при запуске.")
                .with_header("Cache-Control", "no-store"));
    // Interface files are only read. The paths that need a key are left to handle, as "/ipc" takes
    // POST.
    if (!needs_key(head.path) && head.method != "GET" && head.method != "HEAD")
        return net::HeadVerdict::refuse(net::HttpResponse::empty(405).with_header("Allow", "GET,HEAD"));
    return net::HeadVerdict::pass(keyed);
}

void ServeMode::call(const net::HttpRequest& req, const std::shared_ptr<net::Responder>& res) {
    auto refuse = [&res](const AppError& e) {
        res->reply(net::HttpResponse::json(200, envelope_text(false, rejection_value(e)))
                       .with_header("Cache-Control", "no-store"));
    };
    auto body = json::parse_strict(req.body);
    // Nesting that is too deep is reported to the page as a refusal; other unreadable bodies get a
    // plain 400.
    if (!body && json::is_depth_fault(body.error())) return refuse(validation_error(body.error()));
    if (!body || !body->is_object() || !body->contains("cmd") || !(*body)["cmd"].is_string())
        return res->reply(net::HttpResponse::text(400, "bridge request expected"));
    std::string cmd = (*body)["cmd"].get<std::string>();
    // handle could test only against the largest limit; with the command known, its own limit
    // applies.
    if (auto too_large = oversized_call(cmd, req.body.size())) return refuse(*too_large);
    // Missing or null arguments become an empty object, so the bridge does not take the call for
    // one that carried raw bytes.
    std::optional<json::Json> args = json::Json::object();
    if (auto it = body->find("args"); it != body->end() && !it->is_null()) args = std::move(*it);
    // The label "main" is what lets the page's "plugin:" calls past the Bridge. The callback
    // shares the responder, because the answer may come after this function has returned.
    bridge_->call(std::move(cmd), std::move(args), "main", [res](bool ok, Reply value) {
        res->reply(net::HttpResponse::json(200, std::move(value).envelope(ok)).with_header("Cache-Control", "no-store"));
    });
}

// Every request has passed check_head: the host is this machine's, and a call or the event
// stream carries the key.
void ServeMode::handle(net::HttpRequest req, std::shared_ptr<net::Responder> res) {
    if (req.path == "/ipc") {
        if (req.method != "POST") return res->reply(net::HttpResponse::empty(405).with_header("Allow", "POST"));
        const std::string* marker = req.header("X-Tarvik-Bridge");
        const std::string* type = req.header("Content-Type");
        // A browser does not let another site's page send this header or a JSON content type
        // without first asking this server's permission.
        if (!marker || *marker != "1" || !type || !type->starts_with("application/json"))
            return res->reply(net::HttpResponse::text(400, "bridge request expected"));
        auto refuse = [&res](const AppError& e) {
            res->reply(net::HttpResponse::json(200, envelope_text(false, rejection_value(e)))
                           .with_header("Cache-Control", "no-store"));
        };
        // The command is still unread, so the body is held against the largest limit before time
        // is spent parsing it.
        if (auto too_large = oversized_call({}, req.body.size())) return refuse(*too_large);
        // Reading a call of megabytes (a file to import) takes a while: off the I/O thread.
        if (req.body.size() > kInlineCall)
            return workers_([this, req = std::move(req), res = std::move(res)] { call(req, res); });
        return call(req, res);
    }
    if (req.path == "/events") {
        auto head = net::HttpResponse::empty(200);
        head.with_header("Content-Type", "text/event-stream");
        auto stream = res->start_stream(std::move(head));
        if (stream) {
            // A line that begins with a colon is a comment in an event stream: it sends bytes at
            // once without raising an event in the page.
            stream->send(": connected\n\n");
            hub_->add(std::move(stream));
        }
        return;
    }
    // Must come before lookup_asset, whose fallback would answer an unknown name with the page
    // frame instead of an error.
    if (req.path.starts_with(kExports)) return res->reply(export_download(req));
    if (req.path == "/favicon.ico") return res->reply(net::HttpResponse::empty(204));
    const Asset* a = lookup_asset(req.path);
    if (!a) return res->reply(net::HttpResponse::empty(404));
    net::HttpResponse r;
    r.status = 200;
    r.body = std::string(a->bytes);
    r.headers.emplace_back("Content-Type", std::string(a->content_type));
    res->reply(with_page_headers(std::move(r)));
}

// The name is only looked up among the files this program wrote for the signed-in user; it is
// never joined to a path before that.
net::HttpResponse ServeMode::export_download(const net::HttpRequest& req) const {
    auto refuse = [](int status, std::string text) {
        return net::HttpResponse::text(status, std::move(text)).with_header("Cache-Control", "no-store");
    };
    if (req.method != "GET") return net::HttpResponse::empty(405).with_header("Allow", "GET");
    const std::shared_ptr<AppState>& state = bridge_->state();
    // The id is copied and the session's lock released at the end of this statement, before the
    // database is locked.
    const std::optional<std::int64_t> user = state && state->session ? *state->session->lock() : std::nullopt;
    if (!user) return refuse(401, "Войдите в программу, чтобы скачать файл.");
    {
        // The account is checked on each download, so one disabled since sign-in gets 401, as does
        // a failed check. The block lets go of the database before the file is read.
        auto db = lock_db(*state);
        auto active = account_is_active(*db, *user);
        if (!active || !*active) return refuse(401, "Войдите в программу, чтобы скачать файл.");
    }
    // "/exports/a%20b.csv" becomes "a b.csv": the prefix is cut first, then the rest is decoded.
    const std::string name = ops::percent_decode(std::string_view(req.path).substr(kExports.size()), false);
    auto file = docs::read_user_export(*state, *user, name);
    if (!file) return refuse(file.error().kind == ErrorKind::NotFound ? 404 : 500, file.error().message);
    net::HttpResponse r;
    r.status = 200;
    r.body = std::move(file->bytes);
    r.headers.emplace_back("Content-Type", std::move(file->content_type));
    // The file belongs to the signed-in user, so the browser is told to keep no copy that a later
    // user could be shown.
    r.with_header("Content-Disposition", docs::attachment_disposition(file->name))
        .with_header("Cache-Control", "no-store")
        .with_header("X-Content-Type-Options", "nosniff");
    return r;
}

}  // namespace tarvik::shell
