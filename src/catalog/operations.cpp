// Every command and route of trade points, products, categories and warehouses. The guard has
// already checked the acting user (a command needs a signed-in one) and the codename; lists
// run on a reader connection and are written row by row while it is held.
#include "catalog/operations.h"

#include "catalog/store.h"
#include "db/record.h"
#include "db/stamping.h"
#include "ops/operation.h"

namespace tarvik::catalog {

namespace {

using ops::Ctx;
using ops::Route;

constexpr unsigned kWrite = ops::SignedIn;
// Lists run on a reader connection, so in this file ReadOnly is kept for the operations that
// change no rows; an entry that inserts, updates or deletes takes kWrite.
constexpr unsigned kList = ops::SignedIn | ops::ReadOnly;
// Trade points are part of the installation's settings: any signed-in user reads them, only
// the settings' codename changes them.
constexpr std::string_view kSettings = "admin:settings";

// The handlers here and in the groups below capture nothing: the connection and the device id come
// from Ctx at each call. That lets run() build the registry before setup_app has opened the
// database.
void register_shop_operations(ops::Registry& r) {
    // The rows are read from c.db() while the answer is being written, so the connection must not
    // be given back first, as the job operations do with c.release().
    r.add({.name = "list_shops", .route = Route{"GET", "/api/shops"}, .access = kList},
          [](Ctx& c) { return db::stream_rows<Shop>(select_shops(c.db())); });
    // The third Route value is the status of a successful reply: 201 for the creations, while the
    // other routes leave it at its default.
    r.add({.name = "create_shop", .codename = kSettings, .route = Route{"POST", "/api/shops", 201}, .access = kWrite},
          [](Ctx& c, const ShopInput& in) { return insert_shop(c.db(), c.device_id(), in); },
          ops::body<ShopInput>());
    // The descriptors after the handler stand in the order of its parameters after Ctx: path_id()
    // fills id from ":id", and body<ShopInput>() fills in. Change the two lists together.
    r.add({.name = "update_shop", .codename = kSettings, .route = Route{"PUT", "/api/shops/:id"}, .access = kWrite},
          [](Ctx& c, std::int64_t id, const ShopInput& in) { return update_shop_row(c.db(), c.device_id(), id, in); },
          ops::path_id(), ops::body<ShopInput>());
    // The id is a bare integer, so the type given to soft_delete is what ties it to shops; an
    // entry copied from another group with the old type would still compile and act on the wrong
    // kind of record.
    r.add({.name = "delete_shop", .codename = kSettings, .route = Route{"DELETE", "/api/shops/:id"}, .access = kWrite},
          [](Ctx& c, std::int64_t id) { return db::soft_delete<Shop>(c.db(), id, c.device_id()); },
          ops::path_id());
}

// Reading asks for product:view and every change, deletion included, for product:edit; there is no
// separate codename for deleting a product.
void register_product_operations(ops::Registry& r) {
    r.add({.name = "list_products",
           .codename = "product:view",
           .route = Route{"GET", "/api/products"},
           .access = kList},
          [](Ctx& c) { return db::stream_rows<Product>(select_products(c.db())); });
    r.add({.name = "create_product",
           .codename = "product:edit",
           .route = Route{"POST", "/api/products", 201},
           .access = kWrite},
          [](Ctx& c, const ProductInput& in) { return insert_product(c.db(), c.device_id(), in); },
          ops::body<ProductInput>());
    r.add({.name = "update_product",
           .codename = "product:edit",
           .route = Route{"PUT", "/api/products/:id"},
           .access = kWrite},
          [](Ctx& c, std::int64_t id, const ProductInput& in) {
              // Each write in this file hands c.device_id() to the store along with the
              // connection, deletions included; the lists do not need it.
              return update_product_row(c.db(), c.device_id(), id, in);
          },
          ops::path_id(), ops::body<ProductInput>());
    r.add({.name = "delete_product",
           .codename = "product:edit",
           .route = Route{"DELETE", "/api/products/:id"},
           .access = kWrite},
          [](Ctx& c, std::int64_t id) { return db::soft_delete<Product>(c.db(), id, c.device_id()); },
          ops::path_id());
}

// Categories have no routes.
void register_category_operations(ops::Registry& r) {
    // Categories have no codenames of their own: they are guarded by those of products, so a
    // change to who holds product:view or product:edit changes access to both.
    r.add({.name = "list_categories", .codename = "product:view", .access = kList},
          [](Ctx& c) { return db::stream_rows<Category>(select_categories(c.db())); });
    r.add({.name = "create_category", .codename = "product:edit", .access = kWrite},
          [](Ctx& c, const CategoryInput& in) { return insert_category(c.db(), c.device_id(), in); },
          ops::body<CategoryInput>());
    // With no route there is no path to take the id from, so it is read as an argument named "id",
    // where the routed groups use path_id().
    r.add({.name = "update_category", .codename = "product:edit", .access = kWrite},
          [](Ctx& c, std::int64_t id, const CategoryInput& in) {
              return update_category_row(c.db(), c.device_id(), id, in);
          },
          ops::arg<std::int64_t>("id"), ops::body<CategoryInput>());
    r.add({.name = "delete_category", .codename = "product:edit", .access = kWrite},
          [](Ctx& c, std::int64_t id) { return db::soft_delete<Category>(c.db(), id, c.device_id()); },
          ops::arg<std::int64_t>("id"));
}

// Unlike products, warehouses split their changes between two codenames: stock:edit covers
// creating and updating, and stock:delete covers deleting.
void register_warehouse_operations(ops::Registry& r) {
    r.add({.name = "list_warehouses",
           .codename = "stock:view",
           .route = Route{"GET", "/api/warehouses"},
           .access = kList},
          [](Ctx& c, const WarehouseListQuery& q) {
              // The filter goes into the selection itself, so the rows need no second check while
              // they are streamed.
              return db::stream_rows<Warehouse>(select_warehouses(c.db(), q.only_active));
          },
          ops::query<WarehouseListQuery>());
    r.add({.name = "create_warehouse",
           .codename = "stock:edit",
           .route = Route{"POST", "/api/warehouses", 201},
           .access = kWrite},
          [](Ctx& c, const WarehouseInput& in) { return insert_warehouse(c.db(), c.device_id(), in); },
          ops::body<WarehouseInput>());
    r.add({.name = "update_warehouse",
           .codename = "stock:edit",
           .route = Route{"PUT", "/api/warehouses/:id"},
           .access = kWrite},
          [](Ctx& c, std::int64_t id, const WarehouseInput& in) {
              return update_warehouse_row(c.db(), c.device_id(), id, in);
          },
          ops::path_id(), ops::body<WarehouseInput>());
    // Holding stock:edit is not what this entry asks for: a user who may create and rename
    // warehouses needs stock:delete as well to remove one.
    r.add({.name = "delete_warehouse",
           .codename = "stock:delete",
           .route = Route{"DELETE", "/api/warehouses/:id"},
           .access = kWrite},
          [](Ctx& c, std::int64_t id) { return db::soft_delete<Warehouse>(c.db(), id, c.device_id()); },
          ops::path_id());
}

}  // namespace

// Covers warehouses as well, although their codenames begin with "stock";
// register_stock_operations is a separate call that build_operations makes right after this one. A
// new group in this file has to be called from here, or its operations never reach the registry.
void register_catalog_operations(ops::Registry& r) {
    register_shop_operations(r);
    register_product_operations(r);
    register_category_operations(r);
    register_warehouse_operations(r);
}

}  // namespace tarvik::catalog
