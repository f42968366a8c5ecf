/*
 * Reports how far the first run has come and registers the installation's owner. register_owner
 * validates the input and looks up what it needs before it opens its transaction; inside it, the
 * account is created through the store, given the administrator role, and the initial account is
 * retired. The completion mark is written last, and once it is set a further registration is
 * refused.
 */
#include "users/setup.h"

#include "core/random.h"
#include "core/text.h"
#include "core/time.h"
#include "db/app_meta.h"
#include "db/record.h"
#include "db/seed.h"
#include "platform/password.h"
#include "users/store.h"

namespace tarvik::users {

Result<SetupStatus> fetch_setup_status(db::Db& db) {
    // SUM over an empty table is NULL, hence the COALESCE to 0. With three accounts, one of them
    // inactive, the columns are 3 and 2. An aggregate without GROUP BY yields exactly one row, so
    // the result of step needs no test beyond its error.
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
    if (TRY(db::is_setup_complete(db))) return std::unexpected(validation_error("владелец уже зарегистрирован")
            .with(err::owner_exists));
    std::string name = trim_white(input.username);
    if (name.empty()) return std::unexpected(validation_error("имя пользователя обязательно")
            .with(err::field_required, {{"field", "username"}}));
    if (input.password.empty()) return std::unexpected(validation_error("пароль обязательно")
            .with(err::field_required, {{"field", "password"}}));
    // The password is not trimmed, so spaces count towards the minimum: five characters are
    // refused, six pass.
    if (char_count(input.password) < kOwnerPasswordMinChars)
        return std::unexpected(validation_error("пароль должен быть не короче 6 символов")
                                   .with(err::password_too_short, {{"min", kOwnerPasswordMinChars}}));
    std::string full_name = trim_white(input.full_name);
    if (full_name.empty()) full_name = name;
    // The built-in role survives a rename: it is found by what cannot change, not by its name.
    std::int64_t role_id = TRY(db::administrator_role_id(db));
    {
        // The block ends the statement before the transaction starts. The initial account's name
        // counts as taken too while that account exists.
        auto taken = TRY(db.query("SELECT id FROM users WHERE username = ?1 COLLATE NOCASE", name));
        if (TRY(taken.step())) return std::unexpected(validation_error("пользователь уже существует")
                .with(err::user_exists));
    }
    std::optional<std::int64_t> initial;
    {
        auto st = TRY(db.query("SELECT id FROM users WHERE username = ?1 COLLATE NOCASE", db::kInitialAccountName));
        if (TRY(st.step())) initial = st.col_int(0);
    }

    auto tx = TRY(db::Transaction::begin(db));
    std::string now = now_rfc3339();
    User owner_row;
    owner_row.username = name;
    owner_row.full_name = full_name;
    owner_row.email = trim_white(input.email);
    owner_row.is_active = true;
    owner_row.is_superuser = true;
    owner_row.created_at = now;
    owner_row.updated_at = now;
    // insert_account begins a Transaction of its own inside this one, so the code relies on
    // Transaction being able to nest.
    std::int64_t owner_id = TRY(insert_account(db, owner_row, input.password));
    // shop_id stays unset, which is what makes the role valid in every shop. The owner is recorded
    // as their own assigner.
    UserRole everywhere;  // in every shop
    everywhere.user_id = owner_id;
    everywhere.role_id = role_id;
    everywhere.assigned_by_id = owner_id;
    everywhere.assigned_at = now;
    TRY(db::insert_row(db, everywhere));
    if (initial && *initial == owner_id) initial.reset();
    if (initial) {
        // A password nobody knows: the random text is hashed and forgotten.
        TRY(db.execute(
            "UPDATE users SET is_active = 0, is_superuser = 0, password_hash = ?1, updated_at = ?2 WHERE id = ?3",
            platform::hash_password(uuid_v4()), now, *initial));
    }
    // Both marks belong to the same transaction as the account, so a failure before the commit
    // does not leave set-up marked complete without an owner.
    TRY(set_app_meta(db, meta_keys::kOwnerUsername, name));
    TRY(set_app_meta(db, meta_keys::kSetupComplete, "1"));
    TRY(tx.commit());

    auto owner = TRY(fetch_user(db, owner_id));
    if (!owner) return std::unexpected(not_found("пользователь не найден", "users"));
    // The second member is the id of the account just retired, or empty when there was no initial
    // account.
    return RegisteredOwner{std::move(*owner), initial};
}

}  // namespace tarvik::users
