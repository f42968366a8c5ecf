#include "users/session.h"

#include <fmt/format.h>

#include "core/random.h"
#include "db/record.h"
#include "db/rows.h"
#include "platform/password.h"

namespace tarvik::users {

Result<std::optional<std::int64_t>> current_session_user(const AppState& s, db::Db& db) {
    std::optional<std::int64_t> user = *s.session->lock();
    if (!user || TRY(account_is_active(db, *user))) return user;
    {
        // Only if it still names that account: a sign-out without the database lock may have
        // cleared it meanwhile.
        auto session = s.session->lock();
        if (*session == user) session->reset();
    }
    return std::unexpected(unauthorized("требуется вход в систему"));
}

void set_session_user(const AppState& s, std::optional<std::int64_t> user_id) { *s.session->lock() = user_id; }

Result<User> authenticate_user(db::Db& db, std::string_view username, std::string_view password) {
    static const std::string sql = fmt::format(
        "SELECT {}, password_hash FROM users WHERE username = ?1 COLLATE NOCASE", db::columns<User>());
    auto st = TRY(db.query(sql, username));
    if (!TRY(st.step())) return std::unexpected(not_found("пользователь не найден"));
    User user = TRY(db::read_row<User>(st));
    std::string stored = db::rows::text_or_empty(st, static_cast<int>(rec::field_count<User>));
    // Inactive first, so a deactivated account learns nothing about its password.
    if (!user.is_active) return std::unexpected(validation_error("пользователь неактивен"));
    if (!platform::verify_password(password, stored)) return std::unexpected(validation_error("неверный пароль"));
    return user;
}

std::string issue_token(const AppState& s, std::int64_t user_id) {
    std::string token = uuid_v4();
    s.tokens->lock()->insert_or_assign(token, user_id);
    return token;
}

void revoke_token(const AppState& s, std::string_view token) { s.tokens->lock()->erase(std::string(token)); }

void drop_user_tokens(const AppState& s, std::int64_t user_id) {
    auto tokens = s.tokens->lock();
    std::erase_if(*tokens, [user_id](const auto& entry) { return entry.second == user_id; });
}

}  // namespace tarvik::users
