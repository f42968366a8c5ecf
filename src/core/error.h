#pragma once
// The one error kind of the back end: every operation returns its result or an AppError.
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error_codes.h"

namespace tarvik {

enum class ErrorKind { Db, Io, Config, Sync, NotFound, Serialization, Join, Unauthorized, Forbidden, Other };

// One value an error's code is composed with: a field's name, a row's number, the right's
// codename. Numbers go out as JSON numbers, texts as strings.
struct ErrorParam {
    std::string key;
    std::string text;
    bool number = false;

    ErrorParam(std::string_view k, std::string_view v) : key(k), text(v) {}
    ErrorParam(std::string_view k, const char* v) : key(k), text(v) {}
    ErrorParam(std::string_view k, const std::string& v) : key(k), text(v) {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    ErrorParam(std::string_view k, I v) : key(k), text(std::to_string(v)), number(true) {}
};

struct AppError {
    ErrorKind kind = ErrorKind::Other;
    // For the text variants the payload text; for the wrapping ones (Db, Io, Serialization,
    // Join) the wrapped error's own message.
    std::string message;
    // SQLite extended result code when kind == Db and the error came from the engine.
    int sqlite_code = 0;
    // The shell's own refusals (argument errors) reach the page as bare text, not as an object.
    bool bare = false;
    // The REST frame's own refusals (a malformed URL, query or body): the status, and the
    // message goes out as plain text.
    int http = 0;
    // The stable code the page composes the error from in its own language (empty: the page
    // shows the text), and the values it is composed with. Every code is a line of
    // core/error_codes.h, so `with` takes only those.
    std::string_view code{};
    std::vector<ErrorParam> params{};

    std::string display() const;     // the user-facing text with its Russian prefix
    int http_status() const;
    std::string_view kind_name() const;  // "forbidden", "not_found", ... as replies name the kind

    // The same error with its code and params: `validation_error(...).with(err::field_required, {{"field", f}})`.
    AppError with(const err::Code& c, std::initializer_list<ErrorParam> values = {}) && {
        code = c.id;
        params.assign(values.begin(), values.end());
        return std::move(*this);
    }
    AppError with(const err::Code& c, std::initializer_list<ErrorParam> values = {}) const& {
        AppError copy = *this;
        return std::move(copy).with(c, values);
    }
};

// The text a user reads (display()), for logs and test messages.
std::ostream& operator<<(std::ostream& out, const AppError& e);

// Results cannot be dropped unread: a failure ignored by accident is a compile warning.
template <class T>
class [[nodiscard]] Result : public std::expected<T, AppError> {
public:
    using Base = std::expected<T, AppError>;
    using Base::Base;
    Result(Base b) : Base(std::move(b)) {}
};
using Status = Result<void>;


namespace detail {
template <class T>
T take_value(std::expected<T, AppError>&& r) {
    return std::move(*r);
}
inline void take_value(std::expected<void, AppError>&&) {}
}  // namespace detail

// Propagate an error out of the enclosing function; yield the value otherwise (nothing for a
// Status), so one macro serves both. Each use names its result apart, so a TRY inside another
// one's argument hides nothing.
#define TRY(expr) TARVIK_TRY_AS_(expr, TARVIK_TRY_NAME_(try_result_, __COUNTER__))
#define TARVIK_TRY_NAME_(prefix, n) TARVIK_TRY_JOIN_(prefix, n)
#define TARVIK_TRY_JOIN_(prefix, n) prefix##n
#define TARVIK_TRY_AS_(expr, name)                                  \
    ({                                                              \
        auto&& name = (expr);                                       \
        if (!name) return std::unexpected(std::move(name.error())); \
        ::tarvik::detail::take_value(std::move(name));              \
    })

inline AppError make_error(ErrorKind kind, std::string message) {
    AppError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}
inline std::unexpected<AppError> fail(ErrorKind kind, std::string message) {
    return std::unexpected(make_error(kind, std::move(message)));
}

// An Other error carrying the text: the plain input-check refusal.
AppError validation_error(std::string_view text);
inline AppError not_found(std::string text) { return make_error(ErrorKind::NotFound, std::move(text)); }
// A record that is gone, with the code the page words it by: `record` is its table's name.
inline AppError not_found(std::string text, std::string_view record) {
    return make_error(ErrorKind::NotFound, std::move(text)).with(err::record_not_found, {{"record", record}});
}
inline AppError not_found(std::string text, std::string_view record, std::int64_t id) {
    return make_error(ErrorKind::NotFound, std::move(text)).with(err::record_not_found, {{"record", record}, {"id", id}});
}
inline AppError not_found(std::string text, std::string_view record, std::string_view id) {
    return make_error(ErrorKind::NotFound, std::move(text)).with(err::record_not_found, {{"record", record}, {"id", id}});
}
inline AppError config_error(std::string text) { return make_error(ErrorKind::Config, std::move(text)); }
inline AppError io_error(std::string text) { return make_error(ErrorKind::Io, std::move(text)); }
inline AppError unauthorized(std::string text) { return make_error(ErrorKind::Unauthorized, std::move(text)); }
inline AppError forbidden(std::string text) { return make_error(ErrorKind::Forbidden, std::move(text)); }

// A uniqueness failure of a write becomes "<label> уже существует"; anything else passes unchanged.
// The label names what exists, so the text has no code unless the caller gives it its own.
AppError map_unique_error(AppError err, std::string_view label);

// The JSON body of a REST error reply: {"error": <display text>, "kind": ..., "code": ...,
// "params": {...}}; code and params only when the error has a code.
std::string rest_error_body(const AppError& err);
// The params of a coded error as a JSON object ("{}" without a code), for records that keep
// an error beside their other values (an import's failed row, the relay's last error).
std::string error_params_json(const AppError& err);
// The error object of a page's reply: {"message": <display text>} with the same three keys.
std::string command_error_object(const AppError& err);

}  // namespace tarvik
