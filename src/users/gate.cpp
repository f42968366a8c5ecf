/*
 * Answers the operation guard's questions about a caller by passing them to the session and
 * permission functions. admit comes without a database and sees only whether a sign-in or token is
 * present. session_user or token_user finds the account behind it, and require tests that
 * account's codename.
 */
#include "users/gate.h"

#include "ops/operation.h"
#include "users/permissions.h"
#include "users/session.h"

namespace tarvik::users {

namespace {

class AccountsGate : public ops::Gate {
public:
    Status admit(const AppState& s, ops::Road road, const HeaderList* headers) const override {
        // On the Rest road headers is dereferenced without a null test, so the caller must supply
        // it; the other branch does not read it.
        if (road == ops::Road::Rest) {
            if (!bearer_token(*headers))
                return std::unexpected(unauthorized("требуется заголовок Authorization: Bearer <token>")
                        .with(err::token_required));
        } else if (!*s.session->lock()) {
            return std::unexpected(unauthorized("требуется вход в систему").with(err::sign_in_required));
        }
        return {};
    }
    Result<std::optional<std::int64_t>> session_user(AppState& s, db::Db& db) const override {
        return current_session_user(s, db);
    }
    Result<std::int64_t> token_user(AppState& s, db::Db& db, const HeaderList& headers) const override {
        return require_auth(s, db, headers);
    }
    Status require(db::Db& db, std::optional<std::int64_t> user, std::string_view codename) const override {
        return require_permission(db, user, codename);
    }
};

}  // namespace

std::shared_ptr<const ops::Gate> make_gate() { return std::make_shared<AccountsGate>(); }

}  // namespace tarvik::users
