// Every command and route of orders, their status and history, and the overdue refresh. The
// guard has already checked the acting user (a command needs a signed-in one) and the codename;
// the order list runs on a reader connection and is written row by row while it is held.
#include "orders/operations.h"

#include "clients/records.h"
#include "db/record.h"
#include "db/stamping.h"
#include "ops/operation.h"
#include "orders/lines_param.h"
#include "orders/lines_store.h"
#include "orders/notice.h"
#include "orders/status.h"
#include "orders/store.h"

namespace tarvik::orders {

namespace {

using ops::Ctx;
using ops::Route;

constexpr unsigned kWrite = ops::SignedIn;
constexpr unsigned kList = ops::SignedIn | ops::ReadOnly;

// A status change: the command's `status` and `comment` keys (both required), the route's body.
struct StatusChangeParam {
    using Value = OrderStatusInput;
    Result<Value> command(const ops::Args& a) const {
        OrderStatusInput in;
        in.status = TRY(a.get<std::string>("status"));
        in.comment = TRY(a.get<std::string>("comment"));
        return in;
    }
    Result<Value> rest(const ops::RestRequest& r) const { return r.body<OrderStatusInput>(); }
};

void register_order_operations(ops::Registry& r) {
    r.add({.name = "list_orders", .codename = "order:view", .route = Route{"GET", "/api/orders"}, .access = kList},
          [](Ctx& c, const clients::ListFilter& f) { return db::stream_rows<Order>(select_orders(c.db(), f.shop_id)); },
          ops::query<clients::ListFilter>());
    r.add({.name = "create_order",
           .codename = "order:create",
           .route = Route{"POST", "/api/orders", 201},
           .access = kWrite},
          [](Ctx& c, const OrderInput& in, const std::optional<std::vector<OrderItemInput>>& items) -> Result<Order> {
              Order order;
              {
                  auto tx = TRY(db::Transaction::begin(c.db()));
                  order = TRY(insert_order(c.db(), c.device_id(), c.user.value_or(0), in));
                  order = TRY(write_first_items(c.db(), c.device_id(), std::move(order), items));
                  TRY(tx.commit());
              }
              // Only the page's road announces a new order, once its lines and total are written.
              if (c.road == ops::Road::Command) announce_new_order(c, order);
              return order;
          },
          ops::body<OrderInput>(), FirstItemsParam{});
    r.add({.name = "update_order",
           .codename = "order:edit",
           .route = Route{"PUT", "/api/orders/:id"},
           .access = kWrite},
          [](Ctx& c, std::int64_t id, const OrderInput& in) {
              return update_order_record(c.db(), c.device_id(), id, in);
          },
          ops::path_id(), ops::body<OrderInput>());
    r.add({.name = "delete_order",
           .codename = "order:delete",
           .route = Route{"DELETE", "/api/orders/:id"},
           .access = kWrite},
          [](Ctx& c, std::int64_t id) { return db::soft_delete<Order>(c.db(), id, c.device_id()); },
          ops::path_id());
}

void register_status_operations(ops::Registry& r) {
    r.add({.name = "update_order_status",
           .codename = "order:change_status",
           .route = Route{"POST", "/api/orders/:id/status"},
           .access = kWrite},
          [](Ctx& c, std::int64_t id, const OrderStatusInput& in) {
              return set_order_status(c.db(), c.device_id(), id, in.status, in.comment);
          },
          ops::path_id(), StatusChangeParam{});
    r.add({.name = "list_order_status_history", .codename = "order:view", .access = kList},
          [](Ctx& c, std::int64_t order_id) {
              return db::stream_rows<OrderStatusHistoryEntry>(select_order_status_history(c.db(), order_id));
          },
          ops::arg<std::int64_t>("orderId"));
    // Marking orders overdue changes their status: the status codename, not the list's.
    r.add({.name = "refresh_overdue_orders", .codename = "order:change_status", .access = kWrite},
          [](Ctx& c) { return refresh_overdue_orders(c.db(), c.device_id()); });
}

}  // namespace

// The notifier's settings are read without the database, the names with it, and the notice is
// handed over once the database is given back.
void announce_new_order(Ctx& c, const Order& order) {
    std::shared_ptr<Notifier> notifier = c.state.notifier;
    if (!notifier) return;
    std::vector<std::string> channels = c.unlocked([&] { return notifier->channels_for(c.state, "order_created"); });
    if (channels.empty()) return;
    Notification n = new_order_notification(c.db(), order);
    c.release();
    notifier->hand_over(c.state, std::move(n), std::move(channels));
}

void register_orders_operations(ops::Registry& r) {
    register_order_operations(r);
    register_status_operations(r);
}

}  // namespace tarvik::orders
