#pragma once
// The records of trade points, products, categories and warehouses, each declared once: the
// stored ones give their columns, row readers, INSERT and UPDATE (db/record.h) and their JSON;
// the inputs give their readers. Only the id and replication columns are read strictly, so
// rows arriving from other devices with odd values still list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.h"

namespace tarvik::catalog {

// ---- trade points ---------------------------------------------------------------------------

// A shop: the place that sells, takes orders and holds stock; its prefix begins its orders'
// numbers.
struct Shop : rec::Replica<> {
    std::string name;
    std::string address;
    std::string phone;
    std::string responsible_phone;
    std::optional<std::string> qr_code;  // kept as given, read by nothing here
    std::optional<std::string> prefix;
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<std::string> opening_hours;
    bool is_active = true;  // informational: no list filters on it
    std::string created_at;
    std::string updated_at;

    static constexpr std::string_view kTable = "shops";
    static constexpr auto fields() {
        using R = Shop;
        using namespace rec;
        return rec::fields(
            rec::replicated<R>(),
            field("name", &R::name, Lenient), field("address", &R::address, Lenient),
            field("phone", &R::phone, Lenient), field("responsible_phone", &R::responsible_phone, Lenient),
            field("qr_code", &R::qr_code, Lenient), field("prefix", &R::prefix, Lenient),
            field("latitude", &R::latitude, Lenient), field("longitude", &R::longitude, Lenient),
            field("opening_hours", &R::opening_hours, Lenient), field("is_active", &R::is_active),
            field("created_at", &R::created_at, Fixed | Lenient), field("updated_at", &R::updated_at, Lenient));
    }
};

struct ShopInput {
    std::string name;
    std::string address;
    std::string phone;
    std::string responsible_phone;
    std::optional<std::string> qr_code;
    std::optional<std::string> prefix;
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<std::string> opening_hours;
    bool is_active = true;

    static constexpr auto fields() {
        using R = ShopInput;
        using rec::field;
        return rec::fields(field("name", &R::name), field("address", &R::address), field("phone", &R::phone),
                           field("responsible_phone", &R::responsible_phone), field("qr_code", &R::qr_code),
                           field("prefix", &R::prefix), field("latitude", &R::latitude),
                           field("longitude", &R::longitude), field("opening_hours", &R::opening_hours),
                           field("is_active", &R::is_active));
    }
};

// ---- products -------------------------------------------------------------------------------

// A sellable item, known inside the business by its unique article.
struct Product : rec::Replica<> {
    std::string article;
    std::string name;
    double base_price = 0;  // roubles; an order line without a price takes it
    std::optional<double> cost_price;
    std::string unit;
    std::string description;
    std::optional<std::string> photo;  // a picture reference kept as given, read by nothing
    bool is_active = true;
    std::optional<std::int64_t> category_id;  // not checked against the categories
    std::string created_at;
    std::string updated_at;

    static constexpr std::string_view kTable = "products";
    static constexpr auto fields() {
        using R = Product;
        using namespace rec;
        return rec::fields(
            rec::replicated<R>(),
            field("article", &R::article, Lenient), field("name", &R::name, Lenient),
            field("base_price", &R::base_price, Lenient), field("cost_price", &R::cost_price, Lenient),
            field("unit", &R::unit, Lenient), field("description", &R::description, Lenient),
            field("photo", &R::photo, Lenient), field("is_active", &R::is_active),
            field("category_id", &R::category_id, Lenient), field("created_at", &R::created_at, Fixed | Lenient),
            field("updated_at", &R::updated_at, Lenient));
    }
};

inline constexpr std::string_view kDefaultUnit = "шт";

struct ProductInput {
    std::string article;
    std::string name;
    double base_price = 0;
    std::optional<double> cost_price;
    std::string unit = std::string(kDefaultUnit);
    std::string description;
    std::optional<std::string> photo;
    bool is_active = true;
    std::optional<std::int64_t> category_id;

    static constexpr auto fields() {
        using R = ProductInput;
        using rec::field;
        return rec::fields(field("article", &R::article), field("name", &R::name),
                           field("base_price", &R::base_price), field("cost_price", &R::cost_price),
                           field("unit", &R::unit), field("description", &R::description),
                           field("photo", &R::photo, rec::BulkText), field("is_active", &R::is_active),
                           field("category_id", &R::category_id));
    }
};

// ---- categories -----------------------------------------------------------------------------

// A node of the catalog's tree; the parent is a plain id, never checked, so it may name a
// missing category or close a cycle.
struct Category : rec::Replica<> {
    std::string name;
    std::int64_t sort_order = 0;
    std::optional<std::int64_t> parent_id;

    static constexpr std::string_view kTable = "categories";
    static constexpr auto fields() {
        using R = Category;
        using namespace rec;
        return rec::fields(rec::replicated<R>(),
                           field("name", &R::name, Lenient), field("sort_order", &R::sort_order, Lenient),
                           field("parent_id", &R::parent_id, Lenient));
    }
};

struct CategoryInput {
    std::string name;
    std::int64_t sort_order = 0;
    std::optional<std::int64_t> parent_id;

    static constexpr auto fields() {
        using R = CategoryInput;
        return rec::fields(rec::field("name", &R::name), rec::field("sort_order", &R::sort_order),
                           rec::field("parent_id", &R::parent_id));
    }
};

// ---- warehouses -----------------------------------------------------------------------------

// A storage place of the directory; no stock row, movement or order refers to one.
struct Warehouse : rec::Replica<> {
    std::string name;  // stored trimmed
    std::string address;
    std::string phone;
    std::string responsible_phone;
    bool is_active = true;
    std::string created_at;
    std::string updated_at;  // written at creation only; the last change is in updated_utc

    static constexpr std::string_view kTable = "warehouses";
    static constexpr auto fields() {
        using R = Warehouse;
        using namespace rec;
        return rec::fields(
            rec::replicated<R>(),
            field("name", &R::name, Lenient), field("address", &R::address, Lenient),
            field("phone", &R::phone, Lenient), field("responsible_phone", &R::responsible_phone, Lenient),
            field("is_active", &R::is_active), field("created_at", &R::created_at, Fixed | Lenient),
            field("updated_at", &R::updated_at, Fixed | Lenient));
    }
};

struct WarehouseInput {
    std::string name;
    std::string address;
    std::string phone;
    std::string responsible_phone;
    bool is_active = true;

    static constexpr auto fields() {
        using R = WarehouseInput;
        using rec::field;
        return rec::fields(field("name", &R::name), field("address", &R::address), field("phone", &R::phone),
                           field("responsible_phone", &R::responsible_phone), field("is_active", &R::is_active));
    }
};

// The query of the warehouse list: `only_active` on the route, `onlyActive` for the command.
struct WarehouseListQuery {
    bool only_active = false;

    static constexpr auto fields() { return rec::fields(rec::field("only_active", &WarehouseListQuery::only_active)); }
};

}  // namespace tarvik::catalog
