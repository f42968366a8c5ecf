#pragma once
// Reading the audit log back: the filter conditions, one page newest first, and the count.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "users/records.h"

namespace tarvik::users {

inline constexpr std::int64_t kAuditDefaultLimit = 200;
inline constexpr std::int64_t kAuditMaxLimit = 2000;

struct AuditConditions {
    std::string sql;  // appended after "WHERE 1=1"
    std::vector<std::variant<std::string, std::int64_t>> params;
};

AuditConditions build_audit_filter(const AuditFilter& filter);
// One page, newest first: `limit` clamped to 1..2000 (200 when absent), `offset` when above 0.
Result<std::vector<AuditEntry>> fetch_audit_page(db::Db& db, const AuditFilter& filter);
// The number of entries the filter's conditions pass, without limit or offset.
Result<std::int64_t> count_audit(db::Db& db, const AuditFilter& filter);
// The page and the count as one reading of the log.
Result<AuditPage> fetch_audit_page_with_count(db::Db& db, const AuditFilter& filter);

}  // namespace tarvik::users
