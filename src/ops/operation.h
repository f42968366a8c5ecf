#pragma once
// One declaration per operation: its command name, its REST route (when it has one), its
// permission codename, who may call it, how it runs, its inputs and the function that does the
// work. Both roads (the page's commands and the REST API) run it through the same guard:
//
//   (a command: nobody signed in refused) -> inputs read (no lock) -> one database lock, or a
//   reader connection for read-only work -> the acting user (desktop session, or bearer token)
//   checked on that connection -> the codename -> the work -> the lock released -> the reply.
//
//     reg.add({.name = "update_shop", .codename = "shop:edit", .route = {{"PUT", "/api/shops/:id"}}},
//             [](Ctx& c, std::int64_t id, const ShopInput& in) { return save_shop(c.db(), c.device_id(), id, in); },
//             path_id(), body<ShopInput>());
//
// A command needs somebody signed in unless it is declared `Open`.
#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "state/app_state.h"
#include "core/error.h"
#include "core/json.h"
#include "core/record.h"
#include "db/record.h"
#include "ops/args.h"
#include "ops/bounds.h"
#include "ops/fwd.h"
#include "ops/rest.h"
#include "platform/memory.h"

namespace tarvik::ops {

enum class Road { Command, Rest };

// Who may call an operation and what the guard takes for it; flags combine.
enum Access : unsigned {
    SignedIn = 0,          // the default: a command needs a signed-in, active session user
    Open = 1u << 0,        // a command needs nobody signed in (REST still needs a token)
    Public = 1u << 1,      // REST without a token
    NoDb = 1u << 2,        // the guard leaves no connection to the work (it checks the user on one of its own)
    ReadOnly = 1u << 3,    // reads only: runs on a reader connection, concurrently with others
    NoCheck = 1u << 4,     // the guard asks nothing of the page's caller (the work does, if it must); only with Open
};

// How a command meets the page's other commands.
enum class Mode {
    Sync,  // in order with the others, on the commands' serial thread
    Slow,  // on the worker pool (long work on the database or the processor), answering when done
    Wait,  // on the pool for waits (it waits on a browser or a server outside), answering when done
};

struct Route {
    std::string_view method;
    std::string_view pattern;
    int status = 200;       // of a reply with a body; a reply without one is 204
    bool results = false;   // the body is {"results": [...]}, members in ascending order
    std::string_view wrap = {};  // the body is {"<wrap>": value}, members in ascending order
    std::string_view content_type = {};  // the work returns Bytes of this type, sent as they are
};

struct Spec {
    std::string_view name;               // the command; empty for a route alone
    std::string_view codename = {};      // permission both roads check; empty for none
    std::optional<Route> route = {};
    unsigned access = SignedIn;
    Mode mode = Mode::Sync;
};

// A pre-written JSON value (composed by hand), passed through as it is.
struct JsonText {
    std::string text;
};

// Bytes a route sends as its body under the route's content type (a PDF), not as JSON.
struct Bytes {
    std::string data;
};

// What an operation runs with.
class Ctx {
public:
    Ctx(AppState& s, Road via, std::string_view from_window) : state(s), road(via), window(from_window) {}

    AppState& state;
    const Road road;
    const std::string_view window;    // the calling window, for commands
    std::string_view remote;          // the address of the request's peer, for REST
    std::optional<std::int64_t> user;  // the acting user, checked active
    // How long the road holds the reply back once the work is done, holding no thread (a
    // failed sign-in's slowing).
    std::chrono::milliseconds reply_delay{};
    // REST's sink for a streamed list (none on the page's road), the status its first piece
    // carries, and whether a piece has gone out.
    ReplySink* reply_sink = nullptr;
    int sink_status = 200;
    bool reply_started = false;

    // The connection the guard took; a fault once released.
    db::Db& db();
    bool holds_db() const { return conn_ != nullptr; }
    // Gives the connection back (slow work after it must not touch the database).
    void release();
    // Runs slow work (copying files, opening programs, network calls) with the connection
    // released, then takes it again.
    template <class F>
    auto unlocked(F&& f) -> decltype(f()) {
        release();
        struct Retake {
            Ctx& c;
            ~Retake() { c.take(); }
        } retake{*this};
        return f();
    }
    // The device id writes carry: the configured one for the page, the API's for REST.
    std::string device_id() const;

    // Takes the connection (the guard does; so does an operation declared NoDb that must do
    // slow work before it, or a NoCheck one that answers whoever is signed in itself).
    void take();
    void take_reader();

private:
    std::optional<Guarded<db::Db>::Guard> main_;
    ReaderLease reader_;
    db::Db* conn_ = nullptr;
    bool reader_mode_ = false;
};

// ---- inputs ---------------------------------------------------------------------------------

// The decoded value a parameter gives the function.
template <class P>
using ParamValue = typename P::Value;

template <class T>
struct PathParam {
    using Value = T;
    std::string_view name;         // the route's ":name", and the command's key unless it has its own
    std::string_view command_key;  // the command's key where it differs (camelCase)
    Result<T> command(const Args& a) const { return a.get<T>(command_key.empty() ? name : command_key); }
    Result<T> rest(const RestRequest& r) const { return r.path<T>(name); }
};

template <class T>
struct BodyParam {
    using Value = T;
    std::string_view key;  // the command's key
    Result<T> command(const Args& a) const { return a.get<T>(key); }
    Result<T> rest(const RestRequest& r) const { return r.body<T>(); }
};

template <class Q>
struct QueryParam {
    using Value = Q;
    // The command reads each member from the key of the same name in camelCase; the route
    // reads the query string into the record.
    Result<Q> command(const Args& a) const { return a.members<Q>(); }
    Result<Q> rest(const RestRequest& r) const { return r.query<Q>(); }
};

template <class T>
struct ArgParam {
    using Value = T;
    std::string_view key;
    std::string_view query_key;  // the route's query key, or empty: the route gives T{}
    unsigned flags = 0;          // the value's kind for its bounds (rec::Quantity ...)
    Result<T> command(const Args& a) const {
        if constexpr (std::is_same_v<T, std::optional<std::string>>)
            if (flags & rec::BulkText) return a.bulk_text(key);
        return a.get<T>(key);
    }
    Result<T> rest(const RestRequest& r) const {
        if constexpr (requires(T& t) { read_query_value(std::string_view{}, t); }) {
            if (!query_key.empty()) return r.query_value<T>(query_key);
        }
        // Only values a query string can carry come from one; others are command-only.
        return T{};
    }
};

inline PathParam<std::int64_t> path_id(std::string_view name = "id") { return {name, {}}; }
template <class T>
PathParam<T> path(std::string_view name, std::string_view command_key = {}) {
    return {name, command_key};
}
template <class T>
BodyParam<T> body(std::string_view key = "input") {
    return {key};
}
template <class Q>
QueryParam<Q> query() {
    return {};
}
// A command argument; with a query key the route reads it from the query string; `flags` give
// its kind for the input bounds (rec::Quantity, rec::NameText, rec::BulkText).
template <class T>
ArgParam<T> arg(std::string_view key, std::string_view query_key = {}, unsigned flags = 0) {
    return {key, query_key, flags};
}

// A whole quantity argument, refused beyond its bounds like a record's quantity member.
inline ArgParam<std::int64_t> quantity_arg(std::string_view key) { return arg<std::int64_t>(key, {}, rec::Quantity); }

namespace detail {
// The bounds of a value read for the parameter, under the parameter's key and kind.
template <class P>
std::optional<AppError> param_out_of_bounds(const P& p, const ParamValue<P>& v) {
    std::string_view key;
    if constexpr (requires { p.key; })
        key = p.key;
    else if constexpr (requires { p.name; })
        key = p.name;
    else if constexpr (requires { P::kKey; })
        key = P::kKey;
    unsigned flags = 0;
    if constexpr (requires { p.flags; }) flags = p.flags;
    return out_of_bounds(key, v, flags);
}
}  // namespace detail

// ---- replies --------------------------------------------------------------------------------

// A command's answer as the page receives it, {"ok":true,"value":...} or
// {"ok":false,"error":...}, written once into one buffer: a large list is never copied into
// its envelope afterwards.
inline constexpr std::string_view kOkPrefix = "{\"ok\":true,\"value\":";
inline constexpr std::string_view kErrorPrefix = "{\"ok\":false,\"error\":";
struct CommandReply {
    bool ok = true;
    std::string envelope;
    std::chrono::milliseconds delay{};  // the work's reply_delay
    // The value, or the error, inside the envelope.
    std::string_view value() const {
        std::string_view v = envelope;
        v.remove_prefix(std::min(v.size(), (ok ? kOkPrefix : kErrorPrefix).size()));
        if (!v.empty()) v.remove_suffix(1);
        return v;
    }
};
// The refusal of a value written as JSON text.
CommandReply command_refusal(std::string_view error_json);

// Appends the JSON of an operation's result.
template <class T>
void write_result(json::Writer& w, const T& v, rec::Order order) {
    if constexpr (std::is_same_v<T, JsonText>)
        w.raw(v.text);
    else if constexpr (std::is_same_v<T, Bytes>)
        w.raw(v.data);
    else if constexpr (std::is_same_v<T, json::Json> || std::is_same_v<T, json::SortedJson>)
        json::write_tree(w, v);
    else
        rec::write_value(w, v, order);
}

template <class T>
struct IsRowStream : std::false_type {};
template <class R>
struct IsRowStream<db::RowStream<R>> : std::true_type {};

namespace detail {
// Room made before each row of a stream; a longer row grows the buffer as any text does.
inline constexpr std::size_t kRowRoom = 64u << 10;
// A streamed reply goes to its sink in pieces of about this size.
inline constexpr std::size_t kReplyPiece = 256u << 10;

// Hands what is written so far to the REST sink. Text the writer refused is kept back (the
// reply then fails as a whole, or is cut off if it had begun); a client gone stops the rows.
Status send_piece(Ctx& ctx, json::Writer& w);

template <class R>
Status write_rows(Ctx& ctx, json::Writer& w, db::RowStream<R>& rows, rec::Order order) {
    w.begin_array();
    if (rows.write_next) {
        for (;;) {
            platform::reserve_reply(w.out(), kRowRoom);
            if (!TRY(rows.write_next(w, order))) break;
            if (ctx.reply_sink && w.out().size() >= kReplyPiece) TRY(send_piece(ctx, w));
        }
    } else {
        R row{};
        while (TRY(rows.next(row))) {
            platform::reserve_reply(w.out(), kRowRoom);
            rec::write_record(w, row, order);
            if (ctx.reply_sink && w.out().size() >= kReplyPiece) TRY(send_piece(ctx, w));
        }
    }
    w.end_array();
    return {};
}

// Writes an operation's result and gives the connection back: before writing for a value
// already read, after it for rows that are still being read (then the stream goes first, so
// no statement outlives the connection it reads).
template <class T>
Status write_and_release(Ctx& ctx, json::Writer& w, T& out, rec::Order order) {
    if constexpr (IsRowStream<T>::value) {
        Status s = write_rows(ctx, w, out, order);
        out.next = nullptr;
        out.write_next = nullptr;
        ctx.release();
        return s;
    } else {
        ctx.release();
        write_result(w, out, order);
        return {};
    }
}
}  // namespace detail

// A size guess for the reply buffer, so a large list is written without regrowing it.
template <class T>
std::size_t reply_size_hint(const T& v) {
    if constexpr (requires { v.size(); typename T::value_type; } && !std::is_convertible_v<T, std::string_view>) {
        if constexpr (rec::Declared<typename T::value_type>) {
            std::size_t n = 2;
            for (const auto& item : v) n += rec::size_hint(item);
            return n;
        }
    }
    return 64;
}

// Turns the result of a large reply's allocations back to the system once written.
void after_large_reply(std::size_t bytes);

CommandReply command_error(const AppError& e);
RestReply rest_error(const AppError& e);

// ---- the registry ---------------------------------------------------------------------------

// Who is calling and what they may do: the accounts module answers, on the connection the
// operation holds.
class Gate {
public:
    virtual ~Gate() = default;
    // Refuses, before the inputs are read and with no connection taken, a caller who cannot
    // pass in any case: nobody signed in on the page's road, no token on REST. REST asks it
    // only after the frame's own faults, which come first there.
    virtual Status admit(const AppState& s, Road road, const HeaderList* headers) const = 0;
    // The desktop session's user, none when nobody is signed in; a session whose account is
    // gone or inactive is ended and refused.
    virtual Result<std::optional<std::int64_t>> session_user(AppState& s, db::Db& db) const = 0;
    // The user of the request's bearer token; Unauthorized otherwise.
    virtual Result<std::int64_t> token_user(AppState& s, db::Db& db, const HeaderList& headers) const = 0;
    // Nothing when the user holds the codename; Forbidden naming it otherwise.
    virtual Status require(db::Db& db, std::optional<std::int64_t> user, std::string_view codename) const = 0;
};

// The acting user for the road, checked on the held connection (or on one taken for the check
// alone when the operation takes none), and the codename.
Status guard(const Gate& gate, Ctx& ctx, const Spec& spec, const HeaderList* headers);

namespace detail {

// A callable passed down the call without being copied or allocated.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
public:
    template <class F>
    FnRef(F& f) : obj_(&f), call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(std::forward<A>(a)...); }) {}  // NOLINT
    R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

private:
    void* obj_;
    R (*call_)(void*, A...);
};

// Reads the inputs of one call.
using ReadStep = FnRef<Status()>;
// Runs the work on the guarded context and writes its value; false when it returns none.
using WorkStep = FnRef<Result<bool>(Ctx&, json::Writer&, rec::Order)>;

// One declared operation; its typed half reads the inputs and runs the work, the rest of a
// call (the refusals, the guard, the envelope) is written once, out of line.
class Operation {
public:
    Operation(const Spec& spec, std::shared_ptr<const Gate> gate);
    virtual ~Operation();
    virtual CommandReply command(AppState& s, const Args& a, std::string_view window) const = 0;
    virtual RestReply rest(AppState& s, const RestRequest& r) const = 0;

    const Spec spec;

protected:
    CommandReply run_command(AppState& s, std::string_view window, ReadStep read, WorkStep work) const;
    RestReply run_rest(AppState& s, const RestRequest& r, ReadStep read, WorkStep work) const;

private:
    std::shared_ptr<const Gate> gate_;
};

}  // namespace detail

// One road of an operation as a value; copies share the declaration.
class CommandFn {
public:
    CommandFn() = default;
    explicit operator bool() const { return op_ != nullptr; }
    CommandReply operator()(AppState& s, const Args& a, std::string_view window) const { return op_->command(s, a, window); }

private:
    friend class Registry;
    explicit CommandFn(std::shared_ptr<const detail::Operation> op) : op_(std::move(op)) {}
    std::shared_ptr<const detail::Operation> op_;
};

class RouteFn {
public:
    RouteFn() = default;
    explicit operator bool() const { return op_ != nullptr; }
    RestReply operator()(AppState& s, const RestRequest& r) const { return op_->rest(s, r); }

private:
    friend class Registry;
    explicit RouteFn(std::shared_ptr<const detail::Operation> op) : op_(std::move(op)) {}
    std::shared_ptr<const detail::Operation> op_;
};

struct Entry {
    Spec spec;
    CommandFn command;     // empty for a route alone
    RouteFn rest;          // empty without a route
    bool streams = false;  // the work returns a db::RowStream
};

class Registry {
public:
    explicit Registry(std::shared_ptr<const Gate> gate) : gate_(std::move(gate)) {}

    // Declares an operation; a declaration that contradicts itself (a codename the guard could
    // not check, a streamed list off a reader) is refused with std::logic_error naming it.
    template <class Fn, class... P>
    void add(Spec spec, Fn fn, P... params);

    const std::vector<Entry>& entries() const { return entries_; }

private:
    void add_operation(std::shared_ptr<const detail::Operation> op, bool streams);

    std::shared_ptr<const Gate> gate_;
    std::vector<Entry> entries_;
};

namespace detail {

template <class Fn, class... V>
using Outcome = std::invoke_result_t<const Fn&, Ctx&, V&...>;

template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
    using type = T;
};
template <class T>
struct ResultValue<std::expected<T, AppError>> {
    using type = T;
};

template <class Source, class P>
Status read_param(const Source& src, const P& p, ParamValue<P>& slot) {
    auto v = [&] {
        if constexpr (std::is_same_v<Source, Args>)
            return p.command(src);
        else
            return p.rest(src);
    }();
    if (!v) return std::unexpected(std::move(v.error()));
    if (auto bounds = param_out_of_bounds(p, *v)) return std::unexpected(std::move(*bounds));
    slot = std::move(*v);
    return {};
}

// Reads every parameter for the road; the first failure stops.
template <class Source, class... P>
Status read_params(const Source& src, const std::tuple<P...>& params, std::tuple<ParamValue<P>...>& values) {
    Status s;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((s = read_param(src, std::get<I>(params), std::get<I>(values))).has_value() && ...);
    }(std::index_sequence_for<P...>{});
    return s;
}

template <class Fn, class... P>
class Typed final : public Operation {
public:
    using Values = std::tuple<ParamValue<P>...>;
    using Out = typename ResultValue<Outcome<Fn, ParamValue<P>...>>::type;

    Typed(const Spec& declared, std::shared_ptr<const Gate> gate, Fn fn, P... params)
        : Operation(declared, std::move(gate)), fn_(std::move(fn)), params_(std::move(params)...) {}

    CommandReply command(AppState& s, const Args& a, std::string_view window) const override {
        Values values{};
        auto read = [&] { return read_params(a, params_, values); };
        auto work = [&](Ctx& c, json::Writer& w, rec::Order o) { return run(c, values, w, o); };
        return run_command(s, window, read, work);
    }
    RestReply rest(AppState& s, const RestRequest& r) const override {
        Values values{};
        auto read = [&] { return read_params(r, params_, values); };
        auto work = [&](Ctx& c, json::Writer& w, rec::Order o) { return run(c, values, w, o); };
        return run_rest(s, r, read, work);
    }

private:
    Result<bool> run(Ctx& ctx, Values& values, json::Writer& w, rec::Order order) const {
        auto out = std::apply([&](auto&... v) { return fn_(ctx, v...); }, values);
        if (!out) return std::unexpected(std::move(out.error()));
        if constexpr (std::is_void_v<Out>) {
            return false;
        } else {
            platform::reserve_reply(w.out(), reply_size_hint(*out) + 16);
            TRY(write_and_release(ctx, w, *out, order));
            return true;
        }
    }

    Fn fn_;
    std::tuple<P...> params_;
};

}  // namespace detail

template <class Fn, class... P>
void Registry::add(Spec spec, Fn fn, P... params) {
    using Op = detail::Typed<Fn, P...>;
    add_operation(std::make_shared<const Op>(spec, gate_, std::move(fn), std::move(params)...),
                  IsRowStream<typename Op::Out>::value);
}

}  // namespace tarvik::ops
