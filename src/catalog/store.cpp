/*
 * Reads and writes four kinds of catalog record through shared templates, so each section adds
 * only its input check, its field copy and its texts. A listing goes from select_live, which
 * builds the SQL, to rows_of, which turns the statement into records. A write copies the input
 * into a fresh record, then stamps, stores and reads it back inside one transaction, committing
 * last. Input checks, where a kind has them, run before that transaction begins. Failures travel
 * back as the error side of Result.
 */
#include "catalog/store.h"

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "core/time.h"
#include "db/record.h"
#include "db/stamping.h"

namespace tarvik::catalog {

namespace {


// order and also are pasted into the SQL as they stand, not bound as parameters, so they must be
// fixed texts from the code, never user input. also follows the deleted test directly and
// therefore has to bring its own leading space and AND.
template <class R>
Result<db::Statement> select_live(db::Db& db, std::string_view order, std::string_view also = {}) {
    return db.prepare(
        fmt::format("SELECT {} FROM {} WHERE deleted = 0{} ORDER BY {}", db::columns<R>(), R::kTable, also, order));
}
// Takes the Result itself, so a select function's outcome can be passed straight in; a failed
// prepare comes out unchanged as the error of the listing.
template <class R>
Result<std::vector<R>> rows_of(Result<db::Statement> st) {
    if (!st) return std::unexpected(std::move(st.error()));
    return db::read_rows<R>(*st);
}


// What a write of one record says when it fails: the label of its unique column (empty when a
// uniqueness failure is a plain database error), and the texts of a missing row.
struct WriteTexts {
    std::string_view unique_label;
    std::string_view unreadable_new;
    std::string_view unreadable;
    std::string_view not_found;  // "{}" takes the id
};

// Only a kind with a label gets its uniqueness failures reworded; with an empty label the database
// error passes through untouched.
AppError write_error(AppError e, const WriteTexts& t) {
    if (t.unique_label.empty()) return e;
    return map_unique_error(std::move(e), t.unique_label);
}

// Runs inside the writer's open transaction. A row that is absent here becomes a validation error,
// and the early return keeps the caller from reaching its commit.
template <class R>
Result<R> read_back(db::Db& db, std::int64_t id, std::string_view unreadable) {
    auto r = TRY(db::row_by_id<R>(db, id));
    if (!r) return std::unexpected(validation_error(unreadable));
    return std::move(*r);
}

// The record comes by value because stamping changes it. The caller gets the row as the database
// holds it, not the record that was sent in.
template <class R>
Result<R> insert_new(db::Db& db, std::string_view device_id, R r, const WriteTexts& t) {
    auto tx = TRY(db::Transaction::begin(db));
    db::stamp_new(r, device_id, now_rfc3339());
    auto id = db::insert_row(db, r);
    if (!id) return std::unexpected(write_error(std::move(id.error()), t));
    // Must come before the commit: a failure here leaves the transaction uncommitted, so the new
    // row does not stay.
    R stored = TRY(read_back<R>(db, *id, t.unreadable_new));
    TRY(tx.commit());
    return stored;
}

// `live_only`: a deleted row is missing too.
template <class In, class R>
Result<R> update_existing(db::Db& db, std::string_view device_id, std::int64_t id, R r, const WriteTexts& t,
                          bool live_only = false) {
    auto tx = TRY(db::Transaction::begin(db));
    // The text is chosen at run time, hence fmt::runtime: its placeholders are not checked at
    // compile time, and one asking for a second argument would throw here. For id 7 the category
    // text ends in ": 7".
    auto missing = [&] { return std::unexpected(not_found(fmt::format(fmt::runtime(t.not_found), id), R::kTable, id)); };
    // Asked inside the same transaction as the update, so the answer and the write belong
    // together. Without live_only a deleted row goes on to the update like a live one.
    if (live_only &&
        TRY(db.scalar_int(fmt::format("SELECT COUNT(*) FROM {} WHERE id = ?1 AND deleted = 0", R::kTable), id)) == 0)
        return missing();
    // The record built from the input knows no id. It gets one here, before the update, which is
    // handed only the record and so has no other way to learn the row.
    db::stamp_change(r, id, device_id, now_rfc3339());
    // In has to be named by the caller, as no argument reveals it; R is deduced from the record.
    auto changed = db::update_from_input<In>(db, r);
    if (!changed) return std::unexpected(write_error(std::move(changed.error()), t));
    // Zero changed rows is a successful statement, not a database error, so a missing id must be
    // told apart here.
    if (*changed == 0) return missing();
    R stored = TRY(read_back<R>(db, id, t.unreadable));
    TRY(tx.commit());
    return stored;
}

}  // namespace

// ---- trade points ---------------------------------------------------------------------------

namespace {

// The values are matched to WriteTexts by position: label, unreadable after insert, unreadable
// after update, missing row.
constexpr WriteTexts kShopTexts{"точка с таким префиксом", "не удалось прочитать созданную точку",
                                "не удалось прочитать точку", "торговая точка не найдена: {}"};

// Only the name is required; a blank prefix or address passes. The name is tested for blankness
// but stored as typed.
Status check_shop_input(const ShopInput& in) {
    if (is_blank(in.name)) return std::unexpected(validation_error("название точки обязательно"));
    return {};
}

// A field added to the input must be copied here too, or writes would store the record's default
// for it.
Shop shop_from(const ShopInput& in) {
    Shop s;
    s.name = in.name;
    s.address = in.address;
    s.phone = in.phone;
    s.responsible_phone = in.responsible_phone;
    s.qr_code = in.qr_code;
    s.prefix = in.prefix;
    s.latitude = in.latitude;
    s.longitude = in.longitude;
    s.opening_hours = in.opening_hours;
    s.is_active = in.is_active;
    return s;
}

}  // namespace

Result<db::Statement> select_shops(db::Db& db) { return select_live<Shop>(db, "name"); }

Result<std::vector<Shop>> query_shops(db::Db& db) { return rows_of<Shop>(select_shops(db)); }

Result<std::optional<Shop>> get_shop(db::Db& db, std::int64_t id) { return db::row_by_id<Shop>(db, id); }

Result<Shop> insert_shop(db::Db& db, std::string_view device_id, const ShopInput& in) {
    TRY(check_shop_input(in));
    return insert_new(db, device_id, shop_from(in), kShopTexts);
}

Result<Shop> update_shop_row(db::Db& db, std::string_view device_id, std::int64_t id, const ShopInput& in) {
    TRY(check_shop_input(in));
    return update_existing<ShopInput>(db, device_id, id, shop_from(in), kShopTexts);
}

// ---- products -------------------------------------------------------------------------------

namespace {

constexpr WriteTexts kProductTexts{"товар с таким артикулом", "не удалось прочитать товар",
                                   "не удалось прочитать товар", "товар не найден: {}"};

// The name is checked first; both are checked trimmed and stored as typed.
Status check_product_input(const ProductInput& in) {
    if (is_blank(in.name)) return std::unexpected(validation_error("название товара обязательно"));
    if (is_blank(in.article)) return std::unexpected(validation_error("артикул обязательно"));
    return {};
}

// Serves insert and update alike, so an update carries all of these fields, not just the ones the
// user altered.
Product product_from(const ProductInput& in) {
    Product p;
    p.article = in.article;
    p.name = in.name;
    p.base_price = in.base_price;
    p.cost_price = in.cost_price;
    p.unit = in.unit;
    p.description = in.description;
    p.photo = in.photo;
    p.is_active = in.is_active;
    p.category_id = in.category_id;
    return p;
}

}  // namespace

Result<db::Statement> select_products(db::Db& db) { return select_live<Product>(db, "name"); }

Result<std::vector<Product>> query_products(db::Db& db) { return rows_of<Product>(select_products(db)); }

Result<std::optional<Product>> get_product(db::Db& db, std::int64_t id) { return db::row_by_id<Product>(db, id); }

Result<Product> insert_product(db::Db& db, std::string_view device_id, const ProductInput& in) {
    TRY(check_product_input(in));
    return insert_new(db, device_id, product_from(in), kProductTexts);
}

Result<Product> update_product_row(db::Db& db, std::string_view device_id, std::int64_t id, const ProductInput& in) {
    TRY(check_product_input(in));
    return update_existing<ProductInput>(db, device_id, id, product_from(in), kProductTexts);
}

// ---- categories -----------------------------------------------------------------------------

namespace {

// The empty first value is the label: a uniqueness failure on a category stays a plain database
// error.
constexpr WriteTexts kCategoryTexts{{}, "не удалось прочитать категорию", "не удалось прочитать категорию",
                                    "категория не найдена: {}"};

Status check_category_input(const CategoryInput& in) {
    if (is_blank(in.name)) return std::unexpected(validation_error("название категории обязательно"));
    return {};
}

Category category_from(const CategoryInput& in) {
    Category c;
    c.name = in.name;
    c.sort_order = in.sort_order;
    c.parent_id = in.parent_id;
    return c;
}

}  // namespace

// Equal sort_order values fall back to the name: (2, B), (1, C), (2, A) are listed as C, A, B.
Result<db::Statement> select_categories(db::Db& db) { return select_live<Category>(db, "sort_order, name"); }

Result<std::vector<Category>> fetch_categories(db::Db& db) { return rows_of<Category>(select_categories(db)); }

Result<std::optional<Category>> get_category(db::Db& db, std::int64_t id) { return db::row_by_id<Category>(db, id); }

Result<Category> insert_category(db::Db& db, std::string_view device_id, const CategoryInput& in) {
    TRY(check_category_input(in));
    return insert_new(db, device_id, category_from(in), kCategoryTexts);
}

Result<Category> update_category_row(db::Db& db, std::string_view device_id, std::int64_t id,
                                     const CategoryInput& in) {
    TRY(check_category_input(in));
    return update_existing<CategoryInput>(db, device_id, id, category_from(in), kCategoryTexts);
}

// ---- warehouses -----------------------------------------------------------------------------

namespace {

constexpr WriteTexts kWarehouseTexts{{}, "не удалось прочитать склад", "не удалось прочитать склад",
                                     "склад не найден: {}"};

// Nothing is checked: a blank name is stored empty, and names need not be unique.
Warehouse warehouse_from(const WarehouseInput& in) {
    Warehouse w;
    w.name = trim_white(in.name);
    w.address = in.address;
    w.phone = in.phone;
    w.responsible_phone = in.responsible_phone;
    w.is_active = in.is_active;
    return w;
}

}  // namespace

Result<db::Statement> select_warehouses(db::Db& db, bool only_active) {
    // With only_active the condition becomes "deleted = 0 AND is_active = 1"; otherwise nothing is
    // added.
    return select_live<Warehouse>(db, "name", only_active ? " AND is_active = 1" : "");
}

Result<std::vector<Warehouse>> query_warehouses(db::Db& db, bool only_active) {
    return rows_of<Warehouse>(select_warehouses(db, only_active));
}

Result<std::optional<Warehouse>> get_warehouse(db::Db& db, std::int64_t id) { return db::row_by_id<Warehouse>(db, id); }

Result<Warehouse> insert_warehouse(db::Db& db, std::string_view device_id, const WarehouseInput& in) {
    return insert_new(db, device_id, warehouse_from(in), kWarehouseTexts);
}

Result<Warehouse> update_warehouse_row(db::Db& db, std::string_view device_id, std::int64_t id,
                                       const WarehouseInput& in) {
    // The final true is live_only, which the other three kinds leave off.
    return update_existing<WarehouseInput>(db, device_id, id, warehouse_from(in), kWarehouseTexts, true);
}

}  // namespace tarvik::catalog
