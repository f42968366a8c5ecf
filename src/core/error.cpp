#include "core/error.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tarvik {

namespace {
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


AppError validation_error(std::string_view text) { return make_error(ErrorKind::Other, std::string(text)); }

AppError map_unique_error(AppError err, std::string_view label) {
    if (err.kind == ErrorKind::Db && err.sqlite_code == kSqliteConstraintUnique)
        return validation_error(fmt::format("{} уже существует", label));
    return err;
}

std::string rest_error_body(const AppError& err) {
    return nlohmann::json{{"error", err.display()}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarvik
