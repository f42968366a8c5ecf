#pragma once
// The audit writer: actions worth recording append one row to audit_log. Rows are never
// changed or removed afterwards.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "db/connection.h"

namespace tarvik {

// Who acted, and where: passed along by the code that records an action.
struct AuditActor {
    std::optional<std::int64_t> user_id;
    std::optional<std::int64_t> shop_id;
    std::string user_ip;  // empty when not applicable
};

// Appends one entry stamped now; `changes` is stored as compact JSON with object keys in
// ascending order. Returns the new row's id. The caller holds the database lock.
Result<std::int64_t> write_audit_entry(db::Db& db, const AuditActor& actor, std::string_view entity_type,
                                       std::string_view entity_id, std::string_view action,
                                       const json::Json& changes);

}  // namespace tarvik
