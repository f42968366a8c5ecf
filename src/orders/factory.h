#pragma once
// Factory requests of orders: the status check and the SQL. Every function takes the
// connection its caller holds; the caller passes this device's id where a write stamps it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/connection.h"
#include "orders/lines_records.h"

namespace tarvik::orders {

inline constexpr std::string_view kDefaultFactoryRequestStatus = "new";
// In the order the refusal lists them. Any status may follow any other.
inline constexpr std::array<std::string_view, 7> kFactoryRequestStatuses = {
    "new", "sent", "confirmed", "in_production", "shipped", "done", "cancelled"};

// The status trimmed when it is one of the seven (compared exactly); a plain refusal otherwise.
Result<std::string> check_factory_request_status(std::string_view status);

// Deleted ones included; none when no row has the id.
Result<std::optional<FactoryRequest>> get_factory_request(db::Db& db, std::int64_t id);
// Live requests, highest id first, of one order when given (an unknown order has none).
Result<db::Statement> select_factory_requests(db::Db& db, std::optional<std::int64_t> order_id);

// A new request of an existing order (deleted orders too), "new" when no status is given.
Result<FactoryRequest> insert_factory_request(db::Db& db, std::string_view device_id, std::int64_t order_id,
                                              const std::optional<std::string>& status);
// The status checked first, then set on a live request, even to the one it has.
Result<FactoryRequest> set_factory_request_status(db::Db& db, std::string_view device_id, std::int64_t id,
                                                  std::string_view status);

}  // namespace tarvik::orders
