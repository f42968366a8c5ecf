#pragma once
// Turning a lead into an order: the order and the lead's write-back (status "deal" and the
// order's id) are one transaction, so a refusal at any point leaves neither behind. The rights
// it needs are the caller's to check before this runs.
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "db/connection.h"
#include "orders/records.h"

namespace tarvik::pipeline {

// NotFound for a lead that is missing or deleted; a lead already converted is refused.
Result<orders::Order> convert_lead_to_order(db::Db& db, std::string_view device_id, std::int64_t acting_user,
                                            std::int64_t lead_id, const orders::OrderInput& order);

}  // namespace tarvik::pipeline
