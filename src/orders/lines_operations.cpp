// The commands of order lines and factory requests; neither has REST routes. The guard has
// already checked the signed-in user and the codename; lists run on a reader connection and
// are written row by row while it is held.
#include "ops/operation.h"
#include "orders/operations.h"

#include "db/record.h"
#include "db/stamping.h"
#include "orders/factory.h"
#include "orders/lines_param.h"
#include "orders/lines_store.h"

namespace tarvik::orders {

namespace {

using ops::Ctx;

constexpr unsigned kLineWrite = ops::SignedIn;
// Adds ReadOnly to the signed-in requirement. Only the two list commands use it; a command that
// writes must take kLineWrite.
constexpr unsigned kLineList = ops::SignedIn | ops::ReadOnly;

}  // namespace

void register_lines_operations(ops::Registry& r) {
    r.add({.name = "list_order_items", .codename = "order:view", .access = kLineList},
          [](Ctx& c, std::int64_t order_id) { return db::stream_rows<OrderItem>(select_order_items(c.db(), order_id)); },
          ops::arg<std::int64_t>("orderId"));
    // The given lines replace the order's whole set, so the page must send every line it wants
    // kept. ItemsParam refuses the whole argument at its first malformed element. Its REST side
    // yields an empty vector, so this entry relies on having no route.
    r.add({.name = "set_order_items", .codename = "order:edit", .access = kLineWrite},
          [](Ctx& c, std::int64_t order_id, const std::vector<OrderItemInput>& items) {
              return replace_order_items(c.db(), c.device_id(), order_id, items);
          },
          ops::arg<std::int64_t>("orderId"), ItemsParam{});

    // Without an orderId the list covers the live requests of all orders.
    r.add({.name = "list_factory_requests", .codename = "order:view", .access = kLineList},
          [](Ctx& c, std::optional<std::int64_t> order_id) {
              return db::stream_rows<FactoryRequest>(select_factory_requests(c.db(), order_id));
          },
          ops::arg<std::optional<std::int64_t>>("orderId"));
    // A missing status becomes "new", but an empty string counts as given and is refused by the
    // status check.
    r.add({.name = "create_factory_request", .codename = "order:edit", .access = kLineWrite},
          [](Ctx& c, std::int64_t order_id, const std::optional<std::string>& status) {
              return insert_factory_request(c.db(), c.device_id(), order_id, status);
          },
          ops::arg<std::int64_t>("orderId"), ops::arg<std::optional<std::string>>("status"));
    // The id here is the request's own, not the order's as in create_factory_request.
    r.add({.name = "update_factory_request_status", .codename = "order:edit", .access = kLineWrite},
          [](Ctx& c, std::int64_t id, const std::string& status) {
              return set_factory_request_status(c.db(), c.device_id(), id, status);
          },
          ops::arg<std::int64_t>("id"), ops::arg<std::string>("status"));
    // Once a row is marked deleted, the list leaves it out and update_factory_request_status
    // answers not found, though get_factory_request can still read it.
    r.add({.name = "delete_factory_request", .codename = "order:edit", .access = kLineWrite},
          [](Ctx& c, std::int64_t id) { return db::soft_delete<FactoryRequest>(c.db(), id, c.device_id()); },
          ops::arg<std::int64_t>("id"));
}

}  // namespace tarvik::orders
