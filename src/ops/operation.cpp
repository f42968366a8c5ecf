/*
 * Carries one call of a declared operation from its first refusal to its finished reply, for the
 * page's commands and for REST. Registration rejects contradictory declarations and gives each
 * road a callable sharing one operation object. A call reads its inputs, opens a context, runs the
 * guard on the connection and lets the work write straight into the reply buffer. The context owns
 * that connection, so leaving the inner lambda gives back whatever is still held before the delay
 * is set and the reply's memory is handled.
 */
#include "ops/operation.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "platform/memory.h"


namespace tarvik::ops {

db::Db& Ctx::db() {
    if (!conn_) {
        // Work that touches the database after giving it back is a programming error.
        std::fputs("tarvik: database used after the lock was released\n", stderr);
        std::abort();
    }
    return *conn_;
}

// Clears the pointer before dropping what it points into. reader_mode_ stays set, so a later
// take() goes back to the same kind of connection. Harmless when nothing is held.
void Ctx::release() {
    conn_ = nullptr;
    main_.reset();
    reader_ = {};
}

void Ctx::take() {
    // A second call while a connection is held changes nothing, so the lock is not requested
    // twice.
    if (conn_) return;
    if (reader_mode_) {
        take_reader();
        return;
    }
    main_.emplace(lock_db(state));
    conn_ = &**main_;
}

void Ctx::take_reader() {
    // Set before the lease, so that a take() after release() comes back here and asks for a reader
    // again, even if the main connection had to serve this time.
    reader_mode_ = true;
    if (state.readers) reader_ = state.readers->lease();
    if (reader_) {
        conn_ = &*reader_;
        return;
    }
    // No reader connections (an in-memory database): the main one serves.
    main_.emplace(lock_db(state));
    conn_ = &**main_;
}

std::string Ctx::device_id() const { return road == Road::Command ? config_device_id(state) : api_device_id(state); }

namespace {

// Takes the connection the work runs on: none for an operation declared NoDb.
void open(Ctx& ctx, const Spec& spec) {
    if (spec.access & NoDb) return;
    if (spec.access & ReadOnly)
        ctx.take_reader();
    else
        ctx.take();
}

// The user for the road and the codename, on `db`.
Status check(const Gate& gate, Ctx& ctx, const Spec& spec, const HeaderList* headers, db::Db& db) {
    if (ctx.road == Road::Rest) {
        // Commands pass a null headers pointer, so it may be dereferenced only on this branch.
        ctx.user = TRY(gate.token_user(ctx.state, db, *headers));
    } else {
        ctx.user = TRY(gate.session_user(ctx.state, db));
        // An Open operation goes on with an empty user, but an error from session_user has already
        // ended the call in the TRY above.
        if (!(spec.access & Open) && !ctx.user) return std::unexpected(unauthorized("требуется вход в систему")
                .with(err::sign_in_required));
    }
    if (!spec.codename.empty()) TRY(gate.require(db, ctx.user, spec.codename));
    return {};
}

// What a declaration says of itself that the guard could not keep.
std::optional<std::string_view> contradiction(const Spec& spec, bool streams) {
    if (spec.name.empty() && !spec.route) return "has neither a command name nor a route";
    if ((spec.access & NoDb) && !spec.codename.empty())
        return "takes no database, so the guard cannot check its codename";
    if ((spec.access & NoCheck) && !(spec.access & Open)) return "checks nobody, so it must be declared open";
    if (streams && !(spec.access & ReadOnly)) return "streams its rows, so it must be declared read-only";
    // open() tests NoDb before ReadOnly, so with both flags the stream would get no connection to
    // read from.
    if (streams && (spec.access & NoDb)) return "streams its rows, so it must take the database";
    return std::nullopt;
}

}  // namespace

Status guard(const Gate& gate, Ctx& ctx, const Spec& spec, const HeaderList* headers) {
    // Each flag frees one road only: a Public operation still checks the page's session, and a
    // NoCheck one still needs its token on REST. Returning here also skips the codename and leaves
    // ctx.user empty.
    if (ctx.road == Road::Rest ? (spec.access & Public) : (spec.access & NoCheck)) return {};
    if (ctx.holds_db()) return check(gate, ctx, spec, headers, ctx.db());
    // Declared without the database: a reader (or the main connection, when there are none)
    // serves the check alone and is given back before the work.
    if (ReaderLease reader = ctx.state.readers ? ctx.state.readers->lease() : ReaderLease{})
        return check(gate, ctx, spec, headers, *reader);
    auto main = lock_db(ctx.state);
    return check(gate, ctx, spec, headers, *main);
}

namespace detail {

// The Spec is copied but its names are views, so the text behind them must outlive the operation,
// as string literals do.
Operation::Operation(const Spec& s, std::shared_ptr<const Gate> gate) : spec(s), gate_(std::move(gate)) {}
Operation::~Operation() = default;

CommandReply Operation::run_command(AppState& s, std::string_view window, ReadStep read, WorkStep work) const {
    if (!(spec.access & Open))
        if (auto admitted = gate_->admit(s, Road::Command, nullptr); !admitted) return command_error(admitted.error());
    if (auto values = read(); !values) return command_error(values.error());
    std::chrono::milliseconds delay{};
    CommandReply reply = [&] {
        Ctx ctx(s, Road::Command, window);
        // Declared after ctx and so destroyed before it: the delay is copied out while ctx still
        // exists, on each way out of the lambda, refusals included.
        struct KeepDelay {
            Ctx& c;
            std::chrono::milliseconds& out;
            ~KeepDelay() { out = c.reply_delay; }
        } keep{ctx, delay};
        open(ctx, spec);
        if (auto allowed = guard(*gate_, ctx, spec, nullptr); !allowed) return command_error(allowed.error());
        CommandReply r;
        r.envelope = kOkPrefix;
        json::Writer w(r.envelope);
        auto wrote = work(ctx, w, rec::Order::Declared);
        // The partly written envelope is dropped with r, and the refusal starts a fresh one.
        if (!wrote) return command_error(wrote.error());
        // Work without a value still needs one in the envelope, giving {"ok":true,"value":null}.
        if (!*wrote)
            r.envelope += "null";
        else if (!w.ok())
            return command_refusal(json::quote(w.error()).value_or("\"\""));
        r.envelope += '}';
        return r;
    }();
    reply.delay = delay;
    after_large_reply(reply.envelope.size());
    return reply;
}

RestReply Operation::run_rest(AppState& s, const RestRequest& req, ReadStep read, WorkStep work) const {
    // The frame's own faults come first, the token after them.
    if (auto values = read(); !values) return rest_error(values.error());
    if (!(spec.access & Public))
        if (auto admitted = gate_->admit(s, Road::Rest, &req.headers); !admitted) return rest_error(admitted.error());
    std::chrono::milliseconds delay{};
    RestReply reply = [&] {
        Ctx ctx(s, Road::Rest, {});
        ctx.remote = req.remote;
        struct KeepDelay {
            Ctx& c;
            std::chrono::milliseconds& out;
            ~KeepDelay() { out = c.reply_delay; }
        } keep{ctx, delay};
        open(ctx, spec);
        if (auto allowed = guard(*gate_, ctx, spec, &req.headers); !allowed) return rest_error(allowed.error());
        RestReply r;
        r.status = spec.route->status;
        // Only JSON goes out in pieces; bytes of their own type are sent whole.
        if (spec.route->content_type.empty()) {
            ctx.reply_sink = req.sink;
            ctx.sink_status = r.status;
        }
        json::Writer w(r.body);
        // `results` wins when `wrap` is set as well.
        const bool wrapped = spec.route->results || !spec.route->wrap.empty();
        if (wrapped) {
            w.begin_object();
            w.key(spec.route->results ? std::string_view("results") : spec.route->wrap);
        }
        // A reply already begun cannot change its status: the server cuts it off instead.
        auto failed = [&](RestReply e) {
            e.streamed = ctx.reply_started;
            return e;
        };
        auto wrote = work(ctx, w, wrapped ? rec::Order::Sorted : rec::Order::Declared);
        if (!wrote) return failed(rest_error(wrote.error()));
        // Drops r along with any wrapper already opened in its body.
        if (!*wrote) return RestReply{204, {}, true};
        if (wrapped) w.end_object();
        if (!w.ok()) return failed(RestReply{500, w.error(), false});
        if (!spec.route->content_type.empty()) {
            r.json = false;
            r.content_type = std::string(spec.route->content_type);
        }
        // For a streamed reply, r.body holds only the tail written since the last piece went out.
        r.streamed = ctx.reply_started;
        return r;
    }();
    reply.delay = delay;
    after_large_reply(reply.body.size());
    return reply;
}

}  // namespace detail

void Registry::add_operation(std::shared_ptr<const detail::Operation> op, bool streams) {
    const Spec& spec = op->spec;
    if (auto why = contradiction(spec, streams)) {
        std::string route = spec.route ? fmt::format("{} {}", spec.route->method, spec.route->pattern) : std::string();
        throw std::logic_error(fmt::format("operation {} {}", spec.name.empty() ? route : std::string(spec.name), *why));
    }
    // A road that is not declared keeps its empty callable, which tests false; contradiction() has
    // already made sure that at least one is filled.
    Entry e{spec, {}, {}, streams};
    if (!spec.name.empty()) e.command = CommandFn(op);
    if (spec.route) e.rest = RouteFn(op);
    entries_.push_back(std::move(e));
}

// error_json goes in as it is, so it must already be valid JSON: "x" with its quotes gives
// {"ok":false,"error":"x"}.
CommandReply command_refusal(std::string_view error_json) {
    std::string text(kErrorPrefix);
    text += error_json;
    text += '}';
    return CommandReply{false, std::move(text)};
}

CommandReply command_error(const AppError& e) {
    // A bare error is sent as a plain JSON string instead of an object; if the message cannot be
    // quoted, an empty string keeps the envelope valid.
    if (e.bare) return command_refusal(json::quote(e.message).value_or("\"\""));
    return command_refusal(command_error_object(e));
}

RestReply rest_error(const AppError& e) {
    // A nonzero http sets the status itself and sends the message as plain text, not JSON.
    if (e.http) return RestReply{e.http, e.message, false};
    return RestReply{e.http_status(), rest_error_body(e), true};
}

Status detail::send_piece(Ctx& ctx, json::Writer& w) {
    if (!w.ok()) return {};
    std::string piece;
    piece.swap(w.out());
    // Set before the write, so a failed write also counts as a reply begun and its error is marked
    // streamed.
    ctx.reply_started = true;
    if (!ctx.reply_sink->write(ctx.sink_status, std::move(piece)))
        return fail(ErrorKind::Io, "the client stopped reading the reply");
    // The size is tested only after a row is written, so the buffer can pass the piece size by one
    // row: 256 KiB + 64 KiB = 320 KiB holds a nearly full piece and one more row of up to 64 KiB
    // without regrowing.
    platform::reserve_reply(w.out(), kReplyPiece + kRowRoom);
    return {};
}

void after_large_reply(std::size_t bytes) { platform::trim_after_large_reply(bytes); }

}  // namespace tarvik::ops
