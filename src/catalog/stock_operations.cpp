// Every command and route of stock levels, reservations, low stock and stock movements. The
// guard has already checked the acting user (and the codename where one is fixed); the lists
// run on a reader connection and are written while their rows are read.
#include "catalog/operations.h"
#include "catalog/stock_store.h"
#include "clients/records.h"
#include "ops/operation.h"
#include "users/permissions.h"

namespace tarvik::catalog {

namespace {

using ops::Ctx;
using ops::Route;

constexpr unsigned kStockList = ops::SignedIn | ops::ReadOnly;

}  // namespace

void register_stock_operations(ops::Registry& r) {
    r.add({.name = "list_product_stock",
           .codename = "stock:view",
           .route = Route{"GET", "/api/stock"},
           .access = kStockList},
          [](Ctx& c, const clients::ListFilter& f) { return stream_product_stock(c.db(), f.shop_id); },
          ops::query<clients::ListFilter>());
    r.add({.name = "list_low_stock",
           .codename = "stock:view",
           .route = Route{"GET", "/api/stock/low"},
           .access = kStockList},
          [](Ctx& c, const LowStockQuery& q) {
              return stream_low_stock(c.db(), q.shop_id, q.threshold.value_or(kDefaultLowStockThreshold));
          },
          ops::query<LowStockQuery>());
    r.add({.name = "reserve_stock", .codename = "stock:movement", .access = ops::SignedIn},
          [](Ctx& c, std::int64_t product, std::int64_t shop, std::int64_t qty) {
              return reserve_stock_units(c.db(), c.device_id(), product, shop, qty);
          },
          ops::arg<std::int64_t>("productId"), ops::arg<std::int64_t>("shopId"), ops::quantity_arg("qty"));
    r.add({.name = "release_stock", .codename = "stock:movement", .access = ops::SignedIn},
          [](Ctx& c, std::int64_t product, std::int64_t shop, std::int64_t qty) {
              return release_stock_units(c.db(), c.device_id(), product, shop, qty);
          },
          ops::arg<std::int64_t>("productId"), ops::arg<std::int64_t>("shopId"), ops::quantity_arg("qty"));

    r.add({.name = "list_stock_movements",
           .codename = "stock:view",
           .route = Route{"GET", "/api/stock-movements"},
           .access = kStockList},
          [](Ctx& c, const clients::ListFilter& f) { return stream_stock_movements(c.db(), f.shop_id); },
          ops::query<clients::ListFilter>());
    // The codename depends on the input's type, so it is tested here, after the input is read
    // and before any of its checks.
    r.add(
        {.name = "create_stock_movement", .route = Route{"POST", "/api/stock-movements", 201}, .access = ops::SignedIn},
        [](Ctx& c, const StockMovementInput& in) -> Result<StockMovement> {
            TRY(users::require_permission(c.db(), c.user, stock_movement_codename(in)));
            return insert_stock_movement(c.db(), c.device_id(), *c.user, in);
        },
        ops::body<StockMovementInput>());
}

}  // namespace tarvik::catalog
