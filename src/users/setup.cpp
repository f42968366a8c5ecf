#include "users/setup.h"

#include "db/app_meta.h"
#include "core/time.h"
#include "db/seed.h"
#include "core/random.h"
#include "platform/password.h"
#include "users/store.h"
#include "users/text.h"

namespace tarvik::users {

Result<SetupStatus> fetch_setup_status(db::Db& db) {
    auto st = TRY(db.prepare("SELECT COUNT(*), COALESCE(SUM(CASE WHEN is_active = 1 THEN 1 ELSE 0 END), 0) FROM users"));
    TRY(st.step());
    SetupStatus status;
    status.has_users = st.col_int(0) > 0;
    status.active_users = st.col_int(1);
    status.setup_complete = TRY(db::is_setup_complete(db));
    status.owner_username = TRY(get_app_meta(db, meta_keys::kOwnerUsername));
    return status;
}

Result<RegisteredOwner> register_owner(db::Db& db, const UserInput& input) {
    if (TRY(db::is_setup_complete(db))) return std::unexpected(validation_error("владелец уже зарегистрирован"));
    std::string name = trim_white(input.username);
    if (name.empty()) return std::unexpected(validation_error("имя пользователя обязательно"));
    if (input.password.empty()) return std::unexpected(validation_error("пароль обязательно"));
    if (char_count(input.password) < kOwnerPasswordMinChars)
        return std::unexpected(validation_error("пароль должен быть не короче 6 символов"));
    std::string full_name = trim_white(input.full_name);
    if (full_name.empty()) full_name = name;
    // The built-in role survives a rename: it is found by what cannot change, not by its name.
    std::int64_t role_id = TRY(db::administrator_role_id(db));
    {
        auto taken = TRY(db.query("SELECT id FROM users WHERE username = ?1 COLLATE NOCASE", name));
        if (TRY(taken.step())) return std::unexpected(validation_error("пользователь уже существует"));
    }
    std::optional<std::int64_t> initial;
    {
        auto st = TRY(db.query("SELECT id FROM users WHERE username = ?1 COLLATE NOCASE", db::kInitialAccountName));
        if (TRY(st.step())) initial = st.col_int(0);
    }

    auto tx = TRY(db::Transaction::begin(db));
    std::string now = now_rfc3339();
    auto written = db.execute(
        "INSERT INTO users (username, full_name, email, is_active, is_superuser, password_hash, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 1, 1, ?4, ?5, ?5)",
        name, full_name, trim_white(input.email), platform::hash_password(input.password), now);
    if (!written) return std::unexpected(map_unique_error(std::move(written.error()), "пользователь"));
    std::int64_t owner_id = db.last_insert_rowid();
    TRY(db.execute(
        "INSERT INTO user_roles (user_id, role_id, shop_id, assigned_by_id, assigned_at) VALUES (?1, ?2, NULL, ?1, ?3)",
        owner_id, role_id, now));
    if (initial && *initial == owner_id) initial.reset();
    if (initial) {
        // A password nobody knows: the random text is hashed and forgotten.
        TRY(db.execute(
            "UPDATE users SET is_active = 0, is_superuser = 0, password_hash = ?1, updated_at = ?2 WHERE id = ?3",
            platform::hash_password(uuid_v4()), now, *initial));
    }
    TRY(set_app_meta(db, meta_keys::kOwnerUsername, name));
    TRY(set_app_meta(db, meta_keys::kSetupComplete, "1"));
    TRY(tx.commit());

    auto owner = TRY(fetch_user(db, owner_id));
    if (!owner) return std::unexpected(not_found("пользователь не найден"));
    return RegisteredOwner{std::move(*owner), initial};
}

}  // namespace tarvik::users
