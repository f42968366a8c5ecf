#pragma once
// Bulk grants by scope: a user opens his own cards to a group of colleagues at once (everybody,
// one colleague, a role, a role at a trade point, a trade point). A preview counts what a grant
// would do; the grant writes one scope row and one ordinary grant per new (card, colleague)
// pair, all under one bulk id, by which the whole run is revoked again. The scope row opens
// nothing by itself: only its grants do. Every function runs on the connection its caller holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "db/connection.h"

namespace tarvik::access {

inline constexpr std::string_view kContactAccessBulk = "client:contact_access_bulk";

// A colleague a scope reaches: an active user other than the scope's owner.
struct ScopeMember {
    std::int64_t user_id = 0;
    std::string name;
};

// One of the owner's cards in a run.
struct ScopeCard {
    std::int64_t id = 0;
    std::string full_name;
};

// One (card, colleague) pair left out of a run, and why.
struct ScopeSkip {
    std::int64_t client_id = 0;
    std::string client_name;
    std::int64_t user_id = 0;
    std::string user_name;
    std::string reason;

    static constexpr auto fields() {
        using R = ScopeSkip;
        return rec::fields(rec::field("client_id", &R::client_id), rec::field("client_name", &R::client_name),
                           rec::field("user_id", &R::user_id), rec::field("user_name", &R::user_name),
                           rec::field("reason", &R::reason));
    }
};

struct ScopePreview {
    std::string kind;
    std::string kind_label;
    std::int64_t clients = 0;
    std::int64_t users = 0;
    std::int64_t pairs = 0;
    std::int64_t to_grant = 0;
    std::int64_t already = 0;
    std::int64_t skipped = 0;
    std::vector<ScopeSkip> samples;  // the first five skipped pairs of the pass

    static constexpr auto fields() {
        using R = ScopePreview;
        return rec::fields(rec::field("kind", &R::kind), rec::field("kind_label", &R::kind_label),
                           rec::field("clients", &R::clients), rec::field("users", &R::users),
                           rec::field("pairs", &R::pairs), rec::field("to_grant", &R::to_grant),
                           rec::field("already", &R::already), rec::field("skipped", &R::skipped),
                           rec::field("samples", &R::samples));
    }
};

struct BulkGrantResult {
    std::string bulk_id;
    std::int64_t scope_id = 0;
    std::int64_t granted = 0;
    std::int64_t already = 0;
    std::vector<ScopeSkip> skipped;  // every skipped pair of the pass

    static constexpr auto fields() {
        using R = BulkGrantResult;
        return rec::fields(rec::field("bulk_id", &R::bulk_id), rec::field("scope_id", &R::scope_id),
                           rec::field("granted", &R::granted), rec::field("already", &R::already),
                           rec::field("skipped", &R::skipped));
    }
};

// Who a run reaches and over which cards.
struct ScopeTarget {
    std::string kind;  // "group", "user", "role", "role_shop" or "shop"
    std::optional<std::int64_t> target_id;
    std::optional<std::int64_t> shop_id;
    std::vector<std::int64_t> card_ids;  // empty: every card of the owner
};

// The label of a kind; an unknown kind is its own label.
std::string scope_kind_label(std::string_view kind);
// The owner's cards that are not deleted, by name, narrowed to `card_ids` when it is not empty
// (other ids are dropped).
Result<std::vector<ScopeCard>> scope_owner_clients(db::Db& db, std::int64_t owner,
                                                   const std::vector<std::int64_t>& card_ids);
// The active users other than the owner that the kind reaches, by id; refuses a kind it does
// not know and a kind without the target it needs.
Result<std::vector<ScopeMember>> resolve_scope_members(db::Db& db, std::int64_t owner, std::string_view kind,
                                                       std::optional<std::int64_t> target_id,
                                                       std::optional<std::int64_t> shop_id);

// The counts a grant by the same user over the same target would give now. Writes nothing.
Result<ScopePreview> preview_contact_scope_query(db::Db& db, std::int64_t user, const ScopeTarget& t);
// Checks everything, then writes the scope row, the grants, their audit rows and the run's
// audit row in one transaction. `ttl_hours`: none gives 720 hours, zero or less no end, more
// than 720 is refused.
Result<BulkGrantResult> grant_contact_scope_apply(db::Db& db, std::int64_t user, const ScopeTarget& t,
                                                  std::optional<std::int64_t> ttl_hours, const std::string& reason);

// Ends the scope rows and grants of the run that are not revoked yet, sets the approved
// requests those grants served to "revoked" and records "scope_revoke", all or nothing; the
// number of grants ended. Checks no right: the callers below do.
Result<std::int64_t> revoke_contact_bulk_by_id(db::Db& db, std::int64_t actor, std::string_view bulk_id);
// The run's owner or a holder of client:approve_contact; the caller checked the bulk codename.
Result<std::int64_t> revoke_contact_bulk(db::Db& db, std::int64_t user, std::string_view bulk_id);
// The whole run of the scope; a scope without a run has only its row ended.
Result<std::int64_t> revoke_contact_scope(db::Db& db, std::int64_t user, std::int64_t scope_id);

}  // namespace tarvik::access
