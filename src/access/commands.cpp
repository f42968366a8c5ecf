#include "access/commands.h"

#include "access/store.h"
#include "users/session.h"

namespace tarvik::access {

namespace {

// Nobody signed in is no error here: the summary then says what a stranger sees.
Result<json::Json> client_contact_access(AppState& s, const ops::Args& a, const shell::CallInfo&) {
    auto client_id = TRY(a.integer("clientId"));
    auto db = lock_db(s);
    auto viewer = TRY(users::current_session_user(s, *db));
    return json::write_record(TRY(contact_access_for_client(*db, viewer, client_id)));
}

}  // namespace

void register_access_commands(shell::CommandRegistry& r) { r.add("client_contact_access", client_contact_access); }

}  // namespace tarvik::access
