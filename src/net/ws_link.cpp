// The one WebSocket link under the LAN sync and the relay (see ws_link.h).
#include "net/ws_link.h"

#include <boost/asio/connect.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <span>
#include <thread>

#include <fmt/format.h>

namespace tarvik::net::ws {

// A cut that came before the socket had a descriptor left only its flag behind, so it is carried
// out here; the lock ensures one of the two calls sees the other's work.
void Cutoff::attach(Socket& s) {
    std::lock_guard lk(mu);
    fd = s.native_handle();
    if (cut) ::shutdown(fd, SHUT_RDWR);
}

// Clearing `fd` and closing under one lock means a later cut_now() finds -1. Errors go to `ec` and
// are ignored, so dropping an already closed socket is harmless.
void Cutoff::drop(Socket& s) {
    std::lock_guard lk(mu);
    fd = -1;
    beast::error_code ec;
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
}

void Cutoff::forget() {
    std::lock_guard lk(mu);
    fd = -1;
}

// The flag stays set, so Driver::prepare() refuses every later operation with Cut. The descriptor
// is shut down but not closed, because closing belongs to the owner.
void Cutoff::cut_now() {
    std::lock_guard lk(mu);
    cut = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// All progress is kept in members, so a header split over several reads resumes where it stopped,
// and frames arriving in the same read as the end of the HTTP block are still scanned.
bool FrameScan::feed(const unsigned char* p, std::size_t n, std::size_t max_frame) {
    while (n > 0) {
        switch (phase_) {
        case Phase::Http: {
            static constexpr char kEnd[] = "\r\n\r\n";
            char c = static_cast<char>(*p++);
            --n;
            // A mismatching '\r' may itself begin the terminator: for "\r\r\n\r\n" the count runs
            // 1, 1, 2, 3, 4, where resetting to 0 would miss the end.
            matched_ = c == kEnd[matched_] ? matched_ + 1 : (c == '\r' ? 1 : 0);
            if (matched_ == 4) phase_ = Phase::Header;
            break;
        }
        case Phase::Header: {
            head_[have_++] = *p++;
            --n;
            if (have_ < 2) break;
            unsigned len7 = head_[1] & 0x7f;
            // The longest header is 2 + 8 + 4 = 14 bytes, the size of `head_`. A second byte of
            // 0xFE gives a masked frame with len7 126, so need = 2 + 2 + 4 = 8; length bytes 01 00
            // then mean 256.
            std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
            if (have_ < need) break;
            std::uint64_t len = len7;
            if (len7 == 126) len = (std::uint64_t{head_[2]} << 8) | head_[3];
            if (len7 == 127) {
                len = 0;
                for (int i = 2; i < 10; ++i) len = (len << 8) | head_[i];
            }
            if (len > max_frame) return false;
            have_ = 0;
            remaining_ = len;
            // An empty frame has no payload to skip, so the next byte already starts another
            // header.
            if (len > 0) phase_ = Phase::Payload;
            break;
        }
        case Phase::Payload: {
            // The minimum is taken in 64 bits, so a large remainder is not truncated before it is
            // compared with `n`.
            auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n));
            p += take;
            n -= take;
            remaining_ -= take;
            if (remaining_ == 0) phase_ = Phase::Header;
            break;
        }
        }
    }
    return true;
}

namespace {

// The one fault of this layer's own, named in the words of the library's others.
class FrameLimitCategory : public beast::error_category {
public:
    const char* name() const noexcept override { return "tarvik.ws.frame"; }
    std::string message(int) const override { return "The WebSocket frame exceeded the frame limit"; }
};

// The category is static because an error_code keeps only a pointer to it; the value must be
// nonzero to count as an error.
beast::error_code frame_too_big() {
    static const FrameLimitCategory category;
    return {1, category};
}

}  // namespace

Stream::Stream(asio::io_context& io, ssl::context* tls) : socket_(io) {
    if (tls) tls_.emplace(socket_, *tls);
}

Stream::Stream(Socket socket, ssl::context* tls) : socket_(std::move(socket)) {
    if (tls) tls_.emplace(socket_, *tls);
}

// The scan sees decrypted bytes and runs before Beast's handler, which then gets the limit error
// in place of success. The limit must be set before the first read, or the scanner would look for
// the HTTP block's end among frames.
void Stream::start_read(asio::mutable_buffer b, Erased h) {
    auto done = [this, b, h = std::move(h)](beast::error_code ec, std::size_t n) mutable {
        if (!ec && max_frame_ > 0 && !scan_.feed(static_cast<const unsigned char*>(b.data()), n, max_frame_))
            ec = frame_too_big();
        std::move(h)(ec, n);
    };
    if (tls_)
        tls_->async_read_some(b, std::move(done));
    else
        socket_.async_read_some(b, std::move(done));
}

void Stream::start_write(Erased h) {
    auto done = [this, h = std::move(h)](beast::error_code ec, std::size_t n) mutable {
        if (ec) write_failed = true;
        std::move(h)(ec, n);
    };
    // The span points into the member `gather_`, which must stay unchanged until this write
    // completes, so one write runs at a time. Buffers beyond its 16 places are left for the
    // caller's next write, as a partial write allows.
    const std::span<const asio::const_buffer> buffers(gather_.data(), gathered_);
    if (tls_)
        tls_->async_write_some(buffers, std::move(done));
    else
        socket_.async_write_some(buffers, std::move(done));
}

void configure(WebSocket& ws, beast::role_type role, const Limits& limits) {
    ws.next_layer().set_limits(limits);
    ws.read_message_max(limits.max_message);
    ws.auto_fragment(limits.fragment);
    if (limits.keep_alive.count() > 0) {
        auto t = websocket::stream_base::timeout::suggested(role);
        t.idle_timeout = limits.keep_alive;
        t.keep_alive_pings = true;
        ws.set_option(t);
    } else {
        ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                      false});
    }
}

std::string endpoint_text(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
    return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// A returned outcome means the operation must not start. Otherwise the state is reset; without
// restart(), a context that had run out of work would return 0 at once and wait() would report the
// untouched success outcome.
std::optional<Outcome> Driver::prepare(Clock::time_point until) {
    if (stream_.cutoff()->cut) return Outcome{Ended::Cut, {}};
    if (Clock::now() >= hard_deadline) {
        stream_.drop();
        return Outcome{Ended::Expired, {}};
    }
    wait_until = until;
    op_ = Outcome{};
    op_done_ = false;
    timer_done_ = false;
    io_.restart();
    return std::nullopt;
}

// Both handlers point to this driver and set its flags, so one left over would disturb the next
// operation. An error after a cut is reported as Cut, while an operation that succeeded stays
// Done.
Outcome Driver::wait() {
    timer_.expires_at(std::min(wait_until, hard_deadline));
    timer_.async_wait(TimerDone{this});
    // Until both the operation and its timer are done; Beast's own timers, where the link has
    // them, may keep the context busy far longer.
    while (!(op_done_ && timer_done_))
        if (io_.run_one() == 0) break;
    if (op_.how == Ended::Done && op_.ec && stream_.cutoff()->cut) op_.how = Ended::Cut;
    return op_;
}

// Only the error is stored: after a time-out, `how` already holds TimedOut or Expired and must
// survive the aborted operation's completion.
void Driver::complete(beast::error_code ec) {
    op_done_ = true;
    op_.ec = ec;
    timer_.cancel();
}

void Driver::on_timer() {
    if (op_done_) {
        timer_done_ = true;
        return;
    }
    // With the wait ending at 10 s and a ping moving it to 16 s, the timer fires at 10 and is
    // armed again for 16. A hard deadline of 12 s would make that 12, and the result Expired.
    auto end = std::min(wait_until, hard_deadline);
    if (Clock::now() < end) {  // a ping moved the end of the wait
        timer_.expires_at(end);
        timer_.async_wait(TimerDone{this});
        return;
    }
    timer_done_ = true;
    op_.how = wait_until < hard_deadline ? Ended::TimedOut : Ended::Expired;
    // Closing the socket makes the pending operation complete with an error, which lets the loop
    // in wait() finish.
    stream_.drop();
}

namespace {

// A name lookup cannot be cancelled, so it runs on a thread of its own that the caller leaves
// behind when its time is up.
struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    beast::error_code ec;
    std::vector<tcp::endpoint> endpoints;
};

Outcome resolve(const HostPort& hp, Clock::time_point until, std::vector<tcp::endpoint>& out) {
    beast::error_code ec;
    auto addr = asio::ip::make_address(hp.host, ec);
    if (!ec) {
        out.emplace_back(addr, hp.port);
        return {};
    }
    // The thread shares ownership of the result and copies `hp`, since it may outlive this call.
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, hp] {
            asio::io_context io;
            tcp::resolver resolver(io);
            beast::error_code err;
            auto results = resolver.resolve(hp.host, std::to_string(hp.port), err);
            std::lock_guard lk(lookup->mu);
            lookup->ec = err;
            for (const auto& r : results) lookup->endpoints.push_back(r.endpoint());
            lookup->done = true;
            lookup->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return {Ended::Done, e.code()};
    }
    std::unique_lock lk(lookup->mu);
    // The predicate covers a result that arrived before the wait began as well as spurious wakes.
    // On time-out `out` is left untouched.
    if (!lookup->cv.wait_until(lk, until, [&] { return lookup->done; })) return {Ended::TimedOut, {}};
    out = std::move(lookup->endpoints);
    return {Ended::Done, lookup->ec};
}

}  // namespace

// The stage is set before each step, so an early return names the step that failed. All steps
// share `until`, so a slow lookup leaves less time for the rest.
Opening open_client(Driver& driver, WebSocket& ws, const HostPort& to, const std::string& host_header,
                    const std::string& target, Clock::time_point until, const std::function<bool()>& accept_tls) {
    Opening o;
    auto& s = ws.next_layer();
    std::vector<tcp::endpoint> endpoints;
    o.stage = Stage::Lookup;
    o.out = resolve(to, until, endpoints);
    o.no_address = o.out.ok() && endpoints.empty();
    if (!o.ok()) return o;

    o.stage = Stage::Connect;
    o.out = driver.run(until, [&](auto done) { asio::async_connect(s.socket(), endpoints, done); });
    if (!o.out.ok()) return o;
    // A pull and its answer are small writes in turn: waiting to coalesce them meets the peer's
    // delayed acknowledgement and costs tens of milliseconds a batch.
    beast::error_code ignored;
    s.socket().set_option(tcp::no_delay(true), ignored);
    // The descriptor is settled only once connecting is over. A cut made meanwhile takes effect
    // here, and the next run() returns Cut.
    s.attach();

    if (s.secure()) {
        o.stage = Stage::Tls;
        o.out = driver.run(until, [&](auto done) { s.tls().async_handshake(ssl::stream_base::client, done); });
        if (!o.out.ok()) return o;
        if (accept_tls && !accept_tls()) {
            // `out` still reads as success here; only this flag makes Opening::ok() false.
            o.refused = true;
            return o;
        }
    }
    o.stage = Stage::Upgrade;
    o.out = driver.run(until, [&](auto done) { ws.async_handshake(host_header, target, done); });
    return o;
}

}  // namespace tarvik::net::ws
