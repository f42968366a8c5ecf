#pragma once
// The interface in an ordinary browser: the same assets and the same bridge over HTTP on
// 127.0.0.1, events as a server-sent stream. A random key made at launch guards it: the printed
// address carries it, the page keeps it for its tab and sends it in the X-Tarvik-Key header
// with every call and with the event stream. It never travels as a cookie, which the browser
// would also send to every other server on 127.0.0.1. The page cannot open a file on the
// machine, so a printed document or an export comes to it as a download from /exports/<name>,
// keyed too, and only to the signed-in user who made the file.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.h"
#include "net/http.h"
#include "shell/bridge.h"

namespace tarvik::shell {

class EventHub {
public:
    void add(std::shared_ptr<net::EventStream> s);
    void broadcast(std::string_view event, const json::Json& payload);
    std::size_t size();

private:
    std::mutex mu_;
    std::vector<std::shared_ptr<net::EventStream>> streams_;
};

// The application handle in serve mode: events go to every open page; the single "main"
// window is the browser tab.
class ServeAppHandle : public AppHandle {
public:
    explicit ServeAppHandle(std::shared_ptr<EventHub> hub) : hub_(std::move(hub)) {}
    void emit(std::string_view event, const json::Json& payload) override { hub_->broadcast(event, payload); }
    bool close_window(std::string_view label) override { return label == "main"; }
    bool show_window(std::string_view label) override { return label == "main"; }
    bool focus_window(std::string_view label) override { return label == "main"; }

private:
    std::shared_ptr<EventHub> hub_;
};

class ServeMode {
public:
    static constexpr std::string_view kKeyHeader = "X-Tarvik-Key";

    static Result<std::unique_ptr<ServeMode>> start(net::Runtime& rt, std::shared_ptr<Bridge> bridge,
                                                    std::shared_ptr<EventHub> hub, std::uint16_t port);
    std::string url() const;
    std::uint16_t port() const { return server_->port(); }
    const std::string& token() const { return token_; }

private:
    void handle(net::HttpRequest req, std::shared_ptr<net::Responder> res);
    net::HttpResponse export_download(const net::HttpRequest& req) const;
    // Reads a call of the page and hands it to the bridge.
    void call(const net::HttpRequest& req, const std::shared_ptr<net::Responder>& res);
    // The host name and the key, looked at before a body is read.
    net::HeadVerdict check_head(const net::HttpRequest& head) const;

    std::shared_ptr<Bridge> bridge_;
    std::shared_ptr<EventHub> hub_;
    std::shared_ptr<net::HttpServer> server_;
    std::string token_;
    net::Executor workers_;
};

}  // namespace tarvik::shell
