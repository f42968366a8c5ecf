#include "core/error.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tarvik {

namespace {
constexpr int kSqliteConstraintUnique = 2067;

std::string_view kind_name(ErrorKind k) {
    switch (k) {
        case ErrorKind::Db: return "Db";
        case ErrorKind::Io: return "Io";
        case ErrorKind::Config: return "Config";
        case ErrorKind::Sync: return "Sync";
        case ErrorKind::NotFound: return "NotFound";
        case ErrorKind::Serialization: return "Serialization";
        case ErrorKind::Join: return "Join";
        case ErrorKind::Unauthorized: return "Unauthorized";
        case ErrorKind::Forbidden: return "Forbidden";
        case ErrorKind::Other: return "Other";
    }
    return "Other";
}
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
        case ErrorKind::Other: return message;
    }
    return message;
}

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

std::string AppError::diagnostic() const { return fmt::format("{}({:?})", kind_name(kind), message); }

AppError validation_error(std::string_view text) { return make_error(ErrorKind::Other, std::string(text)); }

AppError map_unique_error(AppError err, std::string_view label) {
    if (err.kind == ErrorKind::Db && err.sqlite_code == kSqliteConstraintUnique)
        return validation_error(fmt::format("{} уже существует", label));
    return err;
}

std::string command_rejection(const AppError& err) {
    try {
        return nlohmann::json{{"message", err.display()}}.dump();
    } catch (const std::exception& e) {
        // Invalid UTF-8 in an engine message: reject with the writer's own message as a JSON string.
        return nlohmann::json(std::string(e.what())).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

std::string rest_error_body(const AppError& err) {
    return nlohmann::json{{"error", err.display()}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarvik
