#include "users/session.h"

#include <fmt/format.h>

#include "core/random.h"
#include "db/record.h"
#include "db/rows.h"
#include "db/app_meta.h"
#include "ops/operation.h"
#include "platform/password.h"
#include "state/sign_in_throttle.h"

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
    return std::unexpected(unauthorized("требуется вход в систему").with(err::sign_in_required));
}

void set_session_user(const AppState& s, std::optional<std::int64_t> user_id) { *s.session->lock() = user_id; }

namespace {

struct StoredAccount {
    User user;
    std::string hash;
};

// By name (ASCII letters without case) or by id.
template <class Key>
Result<std::optional<StoredAccount>> read_account(db::Db& db, const Key& key) {
    static const std::string sql =
        fmt::format("SELECT {}, password_hash FROM users WHERE {}", db::columns<User>(),
                    std::is_integral_v<Key> ? "id = ?1" : "username = ?1 COLLATE NOCASE");
    auto st = TRY(db.query(sql, key));
    if (!TRY(st.step())) return std::optional<StoredAccount>{};
    User user = TRY(db::read_row<User>(st));
    std::string stored = db::rows::text_or_empty(st, static_cast<int>(rec::field_count<User>));
    return std::optional<StoredAccount>{StoredAccount{std::move(user), std::move(stored)}};
}

// Writes the slow form over the one that verified, and over the initial account's recorded
// hash when it was that one, so the start-up still knows the initial password is unchanged.
Status replace_hash(db::Db& db, std::int64_t id, const std::string& old_hash, const std::string& fresh) {
    auto tx = TRY(db::Transaction::begin(db));
    TRY(db.execute("UPDATE users SET password_hash = ?1 WHERE id = ?2 AND password_hash = ?3", fresh, id, old_hash));
    if (TRY(get_app_meta(db, meta_keys::kInitialPasswordHash)) == old_hash)
        TRY(set_app_meta(db, meta_keys::kInitialPasswordHash, fresh));
    return tx.commit();
}

Result<User> check_credentials(ops::Ctx& c, std::string_view username, std::string_view password) {
    auto found = TRY(read_account(c.db(), username));
    if (!found) return std::unexpected(not_found("пользователь не найден").with(err::unknown_user));
    // Inactive first, so a deactivated account learns nothing about its password.
    if (!found->user.is_active) return std::unexpected(validation_error("пользователь неактивен")
            .with(err::user_inactive));
    std::optional<std::string> fresh;
    bool matches = c.unlocked([&] {
        if (!platform::verify_password(password, found->hash)) return false;
        if (platform::password_needs_rehash(found->hash)) fresh = platform::hash_password(password);
        return true;
    });
    if (!matches) return std::unexpected(validation_error("неверный пароль").with(err::wrong_password));
    // Read again: the account may have been deactivated, renamed or given another password
    // while the check ran, and only the password that was checked may sign in.
    auto now = TRY(read_account(c.db(), found->user.id));
    if (!now || now->hash != found->hash)
        return std::unexpected(validation_error("неверный пароль").with(err::wrong_password));
    if (!now->user.is_active) return std::unexpected(validation_error("пользователь неактивен")
            .with(err::user_inactive));
    if (fresh) TRY(replace_hash(c.db(), now->user.id, now->hash, *fresh));
    return std::move(now->user);
}

}  // namespace

Result<User> authenticate_user(ops::Ctx& c, std::string_view username, std::string_view password) {
    const std::string address =
        c.road == ops::Road::Command ? "window:" + std::string(c.window) : "rest:" + std::string(c.remote);
    SignInThrottle* throttle = c.state.sign_ins.get();
    SignInThrottle::Admission admission;
    if (throttle) {
        admission = throttle->admit(username, address);
        if (admission.refused) return std::unexpected(sign_in_refusal(admission.wait));
        c.reply_delay = admission.delay;
    }
    auto user = check_credentials(c, username, password);
    if (!throttle) return user;
    if (user) {
        throttle->succeeded(username, address);
        return user;
    }
    if (admission.last_try) return std::unexpected(sign_in_refusal(throttle->limits().lockout));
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
