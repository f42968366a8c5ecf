#pragma once
// The one error kind of the back end: every operation returns its result or an AppError.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tarvik {

enum class ErrorKind { Db, Io, Config, Sync, NotFound, Serialization, Join, Unauthorized, Forbidden, Other };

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

    std::string display() const;     // the user-facing text with its Russian prefix
    int http_status() const;
};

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
// Status), so one macro serves both.
#define TRY(expr)                                                                 \
    ({                                                                            \
        auto&& try_result_ = (expr);                                              \
        if (!try_result_) return std::unexpected(std::move(try_result_.error())); \
        ::tarvik::detail::take_value(std::move(try_result_));                     \
    })

inline AppError make_error(ErrorKind kind, std::string message) { return AppError{kind, std::move(message), 0, false, 0}; }
inline std::unexpected<AppError> fail(ErrorKind kind, std::string message) {
    return std::unexpected(make_error(kind, std::move(message)));
}

// An Other error carrying the text: the plain input-check refusal.
AppError validation_error(std::string_view text);
inline AppError not_found(std::string text) { return make_error(ErrorKind::NotFound, std::move(text)); }
inline AppError config_error(std::string text) { return make_error(ErrorKind::Config, std::move(text)); }
inline AppError io_error(std::string text) { return make_error(ErrorKind::Io, std::move(text)); }
inline AppError unauthorized(std::string text) { return make_error(ErrorKind::Unauthorized, std::move(text)); }
inline AppError forbidden(std::string text) { return make_error(ErrorKind::Forbidden, std::move(text)); }

// A uniqueness failure of a write becomes "<label> уже существует"; anything else passes unchanged.
AppError map_unique_error(AppError err, std::string_view label);

// The JSON body of a REST error reply: {"error": <display text>}.
std::string rest_error_body(const AppError& err);

}  // namespace tarvik
