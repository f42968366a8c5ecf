/*
 * Turns an AppError into what the outside sees: Russian text, an HTTP status, a kind name and JSON
 * for replies. The two reply builders put the display text first and share add_code for the
 * remaining keys, and error_params_json uses the same helper to extract the params alone.
 * Everything passes through one dump function, so all three treat malformed text alike.
 */
#include "core/error.h"

#include <ostream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tarvik {

namespace {
// SQLite's extended code: 19 for a constraint plus 8 * 256 for its unique kind. A primary key
// conflict has another extended code and is not matched.
constexpr int kSqliteConstraintUnique = 2067;

}  // namespace

std::string AppError::display() const {
    switch (kind) {
        case ErrorKind::Db: return fmt::format("база данных: {}", message);
        case ErrorKind::Io: return fmt::format("ввод/вывод: {}", message);
        case ErrorKind::Config: return fmt::format("конфигурация: {}", message);
        case ErrorKind::Sync: return fmt::format("синхронизация: {}", message);
        case ErrorKind::NotFound: return fmt::format("не найдено: {}", message);
        case ErrorKind::Serialization: return fmt::format("сериализация: {}", message);
        case ErrorKind::Join: return fmt::format("async: {}", message);
        case ErrorKind::Unauthorized: return fmt::format("требуется авторизация: {}", message);
        case ErrorKind::Forbidden: return fmt::format("доступ запрещён: {}", message);
        // No prefix, since these messages, such as input refusals, are already written for the
        // user.
        case ErrorKind::Other: return message;
    }
    return message;
}

std::ostream& operator<<(std::ostream& out, const AppError& e) { return out << e.display(); }

// Decided by kind alone; the `http` field is not consulted here. Kinds not listed, such as Db, Io
// and Sync, count as the server's own failure.
int AppError::http_status() const {
    switch (kind) {
        case ErrorKind::Config:
        case ErrorKind::Other: return 400;
        case ErrorKind::Unauthorized: return 401;
        case ErrorKind::Forbidden: return 403;
        case ErrorKind::NotFound: return 404;
        default: return 500;
    }
}


// These words go out as "kind" in replies, so renaming one changes what the page receives.
std::string_view AppError::kind_name() const {
    switch (kind) {
        case ErrorKind::Db: return "db";
        case ErrorKind::Io: return "io";
        case ErrorKind::Config: return "config";
        case ErrorKind::Sync: return "sync";
        case ErrorKind::NotFound: return "not_found";
        case ErrorKind::Serialization: return "serialization";
        case ErrorKind::Join: return "join";
        case ErrorKind::Unauthorized: return "unauthorized";
        case ErrorKind::Forbidden: return "forbidden";
        case ErrorKind::Other: return "other";
    }
    return "other";
}

AppError validation_error(std::string_view text) { return make_error(ErrorKind::Other, std::string(text)); }

AppError map_unique_error(AppError err, std::string_view label) {
    // An error that did not come from the engine keeps code 0 and passes through. A match changes
    // kind from Db to Other, so its status becomes 400 instead of 500.
    if (err.kind == ErrorKind::Db && err.sqlite_code == kSqliteConstraintUnique)
        return validation_error(fmt::format("{} уже существует", label));
    return err;
}

namespace {

// The kind, and the code with its params when the error has one, after the text (the text stays
// the first key, as callers read it).
void add_code(nlohmann::ordered_json& out, const AppError& e) {
    out["kind"] = e.kind_name();
    if (e.code.empty()) return;
    out["code"] = e.code;
    // Starts as an empty object so that a code without values sends {} and not null.
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& p : e.params) {
        // The text of a number came from std::to_string, so parsing it puts 42 in the JSON and not
        // "42". The last argument turns off exceptions.
        if (p.number)
            params[p.key] = nlohmann::ordered_json::parse(p.text, nullptr, false);
        else
            params[p.key] = p.text;
    }
    out["params"] = std::move(params);
}

// Compact output. Bytes that are not valid UTF-8 are replaced rather than thrown on, so an error
// whose message holds such bytes can still be reported.
std::string dump(const nlohmann::ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace); }

}  // namespace

std::string error_params_json(const AppError& e) {
    nlohmann::ordered_json out;
    add_code(out, e);
    // value() needs an object, which `out` is by now because add_code sets "kind" even for an
    // error without a code.
    return dump(out.value("params", nlohmann::ordered_json::object()));
}

std::string rest_error_body(const AppError& err) {
    // ordered_json keeps insertion order, so the text must go in before add_code runs.
    nlohmann::ordered_json out{{"error", err.display()}};
    add_code(out, err);
    return dump(out);
}

std::string command_error_object(const AppError& err) {
    nlohmann::ordered_json out{{"message", err.display()}};
    add_code(out, err);
    return dump(out);
}

}  // namespace tarvik
