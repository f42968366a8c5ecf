// The commands of collaboration sessions and of bulk grants by scope. Each names its own
// refusal for a missing codename, so the codenames are tested here rather than by the guard.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access/collab.h"
#include "access/operations.h"
#include "access/scopes.h"
#include "ops/operation.h"
#include "users/permissions.h"

namespace tarvik::access {

namespace {

using Ids = std::vector<std::int64_t>;

// A list of ids; missing or null is the empty list. These commands have no REST route.
struct IdList {
    using Value = Ids;
    std::string_view key;
    // Asking for an optional is what lets an absent or null argument through; an error from the
    // read is passed on instead of turning into an empty list. The difference matters for cardIds
    // in start_collab_session, where an empty list lends every card of the organiser.
    Result<Ids> command(const ops::Args& a) const { return TRY(a.get<std::optional<Ids>>(key)).value_or(Ids{}); }
    Result<Ids> rest(const ops::RestRequest&) const { return Ids{}; }
};

// Succeeds with an empty Status when the user holds the codename, else refuses with the caller's
// own text and attaches the codename under "permission". A permission lookup that fails comes back
// as its own error through TRY, so it is not reported as a missing right.
Status require(ops::Ctx& c, std::string_view codename, std::string_view refusal) {
    if (!TRY(users::user_has_permission(c.db(), c.user, codename)))
        return std::unexpected(forbidden(std::string(refusal)).with(err::access_denied, {{"permission", codename}}));
    return {};
}

// Takes its text and list by value so that the handlers can move them in without a copy. The kind
// is passed on untested: a wrong pairing of kind and ids is not caught here.
ScopeTarget target_of(std::string kind, std::optional<std::int64_t> target_id, std::optional<std::int64_t> shop_id,
                      Ids card_ids) {
    return ScopeTarget{std::move(kind), target_id, shop_id, std::move(card_ids)};
}

}  // namespace

// The descriptors after a handler supply its parameters in order, so a new argument goes at the
// same position in both lists. Two neighbours of one type, such as the participant and card lists,
// would still compile if swapped.
static void register_sessions(ops::Registry& r) {
    r.add({.name = "list_collab_sessions", .access = ops::ReadOnly},
          [](ops::Ctx& c) -> Result<std::vector<CollabSession>> { return list_sessions_for_user(c.db(), *c.user); });

    r.add({.name = "start_collab_session", .access = ops::SignedIn},
          [](ops::Ctx& c, const std::optional<std::string>& topic, std::optional<std::int64_t> ttl_hours,
             const Ids& participants, const Ids& cards) -> Result<std::int64_t> {
              // Comes before the session is started, so a user without the codename gets this
              // refusal and not a message about a wrong duration, participant or card.
              TRY(require(c, kCollabStart, "нет права начинать соработу"));
              // A missing topic becomes empty text, while a missing ttlHours stays unset and is
              // left to start_collab_session to interpret.
              CollabStart in{topic.value_or(""), ttl_hours, participants, cards};
              return start_collab_session(c.db(), *c.user, in);
          },
          ops::arg<std::optional<std::string>>("topic"), ops::arg<std::optional<std::int64_t>>("ttlHours"),
          IdList{"participantIds"}, IdList{"cardIds"});

    r.add({.name = "accept_collab_session", .access = ops::SignedIn},
          [](ops::Ctx& c, std::int64_t session_id) -> Status {
              TRY(require(c, kCollabJoin, "нет права участвовать в соработе"));
              return accept_collab_session(c.db(), *c.user, session_id);
          },
          ops::arg<std::int64_t>("sessionId"));

    // Declining takes the same codename as accepting: a user who lost collab:join can do neither.
    r.add({.name = "reject_collab_session", .access = ops::SignedIn},
          [](ops::Ctx& c, std::int64_t session_id) -> Status {
              TRY(require(c, kCollabJoin, "нет права участвовать в соработе"));
              return reject_collab_session(c.db(), *c.user, session_id);
          },
          ops::arg<std::int64_t>("sessionId"));

    // Ending needs no codename: the organiser and the accepted participants may.
    r.add({.name = "end_collab_session", .access = ops::SignedIn},
          [](ops::Ctx& c, std::int64_t session_id) -> Status {
              // The user goes along with the session id because the rule on who may end it is
              // applied inside the called function.
              return end_collab_session(c.db(), *c.user, session_id);
          },
          ops::arg<std::int64_t>("sessionId"));
}

static void register_scopes(ops::Registry& r) {
    r.add({.name = "preview_contact_scope", .access = ops::SignedIn | ops::ReadOnly},
          [](ops::Ctx& c, std::string& kind, std::optional<std::int64_t> target_id,
             std::optional<std::int64_t> shop_id, Ids& cards) -> Result<ScopePreview> {
              TRY(require(c, kContactAccessBulk, "нет права на массовую выдачу доступа к контактам"));
              // Preview and grant build their target through the same helper from the same four
              // arguments, so identical input describes the same scope in both.
              return preview_contact_scope_query(c.db(), *c.user,
                                                 target_of(std::move(kind), target_id, shop_id, std::move(cards)));
          },
          ops::arg<std::string>("kind"), ops::arg<std::optional<std::int64_t>>("targetId"),
          ops::arg<std::optional<std::int64_t>>("shopId"), IdList{"cardIds"});

    r.add({.name = "grant_contact_scope", .access = ops::SignedIn},
          [](ops::Ctx& c, std::string& kind, std::optional<std::int64_t> target_id,
             std::optional<std::int64_t> shop_id, Ids& cards, std::optional<std::int64_t> ttl_hours,
             const std::optional<std::string>& reason) -> Result<BulkGrantResult> {
              TRY(require(c, kContactAccessBulk, "нет права на массовую выдачу доступа к контактам"));
              // An unset ttlHours travels on as unset and a missing reason as empty text; neither
              // is checked at this level.
              return grant_contact_scope_apply(c.db(), *c.user,
                                               target_of(std::move(kind), target_id, shop_id, std::move(cards)),
                                               ttl_hours, reason.value_or(""));
          },
          ops::arg<std::string>("kind"), ops::arg<std::optional<std::int64_t>>("targetId"),
          ops::arg<std::optional<std::int64_t>>("shopId"), IdList{"cardIds"},
          ops::arg<std::optional<std::int64_t>>("ttlHours"), ops::arg<std::optional<std::string>>("reason"));

    r.add({.name = "revoke_contact_scope", .access = ops::SignedIn},
          [](ops::Ctx& c, std::int64_t scope_id) -> Result<std::int64_t> {
              TRY(require(c, kContactAccessBulk, "нет права отзывать массовую выдачу доступа"));
              return revoke_contact_scope(c.db(), *c.user, scope_id);
          },
          ops::arg<std::int64_t>("scopeId"));

    r.add({.name = "revoke_contact_bulk", .access = ops::SignedIn},
          [](ops::Ctx& c, const std::string& bulk_id) -> Result<std::int64_t> {
              TRY(require(c, kContactAccessBulk, "нет права отменять массовую выдачу доступа"));
              return revoke_contact_bulk(c.db(), *c.user, bulk_id);
          },
          ops::arg<std::string>("bulkId"));
}

void register_collab_operations(ops::Registry& r) {
    register_sessions(r);
    register_scopes(r);
}

}  // namespace tarvik::access
