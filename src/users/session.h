#pragma once
// Sign-in: the one password check of both entry points, the desktop session and the REST
// bearer tokens. Session and tokens live in AppState, in memory only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_state.h"
#include "core/error.h"
#include "db/connection.h"
#include "ops/fwd.h"
#include "users/records.h"

namespace tarvik::users {

// The desktop session's user, checked like a bearer token: none when nobody is signed in; when
// the signed-in account is gone or inactive the session is cleared and the call is refused as
// Unauthorized, so nothing is done in the name of an account that no longer may act. The caller
// holds the database lock (taken before the session lock, the system's lock order).
Result<std::optional<std::int64_t>> current_session_user(const AppState& s, db::Db& db);
void set_session_user(const AppState& s, std::optional<std::int64_t> user_id);

// The user of that name (ASCII letters compared without case), active, whose password
// matches; NotFound, "пользователь неактивен" or "неверный пароль" otherwise. The operation
// holds the database; the password is checked with it given back, and a stored text of an old
// form or cost is replaced once it verified. Failed attempts are counted per account and per
// address (the REST peer, or the calling window): from the fifth in a row the reply is held
// back (`reply_delay`), from the tenth they are refused for a while, saying for how long.
Result<User> authenticate_user(ops::Ctx& c, std::string_view username, std::string_view password);

// A new random token (UUID v4 text) for the user.
std::string issue_token(const AppState& s, std::int64_t user_id);
void revoke_token(const AppState& s, std::string_view token);
// Ends every token of the user: called when the account is deactivated, deleted or given a
// new password, so a token never outlives the credentials that earned it.
void drop_user_tokens(const AppState& s, std::int64_t user_id);

}  // namespace tarvik::users
