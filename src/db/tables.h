#pragma once
// Every table of the database, declared once with what the program does with it. The lists
// that walk tables (replication, change numbering, soft deletion, the status counts, the
// start-up's "holds data" check) are all read from here, so a new table is one line below.
#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace tarvik::db {

enum TableTrait : unsigned {
    Local = 0,
    Synced = 1u << 0,       // numbered changes (sync_seq), exported and applied by replication
    SoftDeleted = 1u << 1,  // users delete its rows by marking them deleted (soft_delete)
    Counted = 1u << 2,      // sync_status counts its live rows
    KeepsId = 1u << 3,      // its text id is the same on every device; elsewhere the id is local
    HoldsData = 1u << 4,    // one row of it means the database holds a business's data
    Shared = Synced | Counted,
};

// A column holding the id of a row of another synchronised table: it travels as that row's
// record_uid and is resolved on arrival.
struct Reference {
    std::string_view column, table;
};

inline constexpr std::size_t kMaxReferences = 6;
inline constexpr std::size_t kMaxUserReferences = 2;

struct Table {
    std::string_view name;
    unsigned traits = Local;
    // In the order they are resolved; unused places stay empty.
    std::array<Reference, kMaxReferences> refs{};
    // Columns holding a local account's id: accounts are not synchronised, so these never travel
    // and a received row never writes them. Unused places stay empty.
    std::array<std::string_view, kMaxUserReferences> user_refs{};

    constexpr bool is(unsigned t) const { return (traits & t) == t; }
    constexpr std::span<const Reference> references() const {
        std::size_t n = 0;
        while (n < refs.size() && !refs[n].column.empty()) ++n;
        return {refs.data(), n};
    }
    constexpr bool is_user_ref(std::string_view column) const {
        for (auto c : user_refs)
            if (!c.empty() && c == column) return true;
        return false;
    }
};

// The synchronised tables first, in the order replication walks them (a referenced table
// before the ones that refer to it), then the local ones.
inline constexpr Table kTables[] = {
    {"shops", Shared | SoftDeleted | HoldsData},
    {"warehouses", Shared | SoftDeleted},
    {"companies", Shared | SoftDeleted | HoldsData, {{{"shop_id", "shops"}}}},
    {"contacts", Shared | SoftDeleted | HoldsData, {{{"company_id", "companies"}}}},
    {"categories", Shared | SoftDeleted, {{{"parent_id", "categories"}}}},
    {"products", Shared | SoftDeleted | HoldsData, {{{"category_id", "categories"}}}},
    {"clients", Shared | SoftDeleted | HoldsData, {{{"company_id", "companies"}, {"shop_id", "shops"}}}, {"created_by_id"}},
    {"deal_stages", Shared | SoftDeleted, {{{"shop_id", "shops"}}}},
    {"orders", Shared | SoftDeleted | HoldsData, {{{"client_id", "clients"}, {"shop_id", "shops"}}}, {"created_by_id"}},
    {"order_items", Shared, {{{"order_id", "orders"}, {"product_id", "products"}}}},
    {"order_status_history", Shared, {{{"order_id", "orders"}}}, {"changed_by_id"}},
    {"trade_point_counters", Shared},
    {"product_stock", Shared | KeepsId, {{{"product_id", "products"}, {"shop_id", "shops"}}}},
    {"stock_movements",
     Shared | KeepsId,
     {{{"order_id", "orders"}, {"product_id", "products"}, {"shop_id", "shops"}, {"target_shop_id", "shops"}}},
     {"created_by_id"}},
    {"leads",
     Shared | SoftDeleted | HoldsData,
     {{{"shop_id", "shops"}, {"converted_to_order_id", "orders"}}},
     {"assigned_to_id"}},
    {"tasks",
     Shared | SoftDeleted | HoldsData,
     {{{"client_id", "clients"}, {"lead_id", "leads"}, {"order_id", "orders"}, {"shop_id", "shops"}}},
     {"created_by_id", "assigned_to_id"}},
    {"interactions",
     Shared | SoftDeleted,
     {{{"task_id", "tasks"},
       {"order_id", "orders"},
       {"client_id", "clients"},
       {"company_id", "companies"},
       {"lead_id", "leads"}}},
     {"created_by_id"}},
    {"factory_requests", Shared | SoftDeleted, {{{"order_id", "orders"}}}},

    {"attachments"},
    {"app_meta"},
    {"users"},
    {"permissions"},
    {"roles"},
    {"role_permissions"},
    {"user_roles"},
    {"audit_log"},
    {"custom_fields"},
    {"custom_field_values"},
    {"email_log"},
    {"notification_log"},
    {"invites"},
    {"client_contact_requests"},
    {"client_contact_grants"},
    {"client_contact_grant_scopes"},
    {"client_collab_sessions"},
    {"client_collab_participants"},
    {"client_collab_cards"},
    {"client_live_counts"},
    // Replication's own state (db/change_tracking).
    {"sync_log"},
    {"sync_watermarks"},
    {"sync_change_counter"},
    {"sync_pending"},
    {"sync_unresolved_refs"},
    {"sync_stock_dirty"},
};

constexpr const Table* find_table(std::string_view name) {
    for (const auto& t : kTables)
        if (t.name == name) return &t;
    return nullptr;
}

// These two compare no pointers: under g++'s UndefinedBehaviorSanitizer a pointer into the
// catalogue checked against null is no longer a constant, and the build's checks need one.
constexpr bool table_is(std::string_view name, unsigned traits) {
    for (const auto& t : kTables)
        if (t.name == name) return t.is(traits);
    return false;
}
constexpr bool has_table(std::string_view name) {
    for (const auto& t : kTables)
        if (t.name == name) return true;
    return false;
}

// The names of the tables with every one of `traits`, in catalogue order.
template <unsigned Traits>
constexpr auto table_names() {
    constexpr std::size_t n = std::ranges::count_if(kTables, [](const Table& t) { return t.is(Traits); });
    std::array<std::string_view, n> out{};
    std::size_t i = 0;
    for (const auto& t : kTables)
        if (t.is(Traits)) out[i++] = t.name;
    return out;
}

// Columns of synchronised tables that each device derives for itself from the row: never sent
// or received, and a change to them alone takes no change number.
struct LocalColumn {
    std::string_view table, column;
};
// A client's sort key of its name under the collator (db/name_keys), which the view's first
// rows are read in the order of.
inline constexpr LocalColumn kLocalColumns[] = {{"clients", "name_key"}};

constexpr bool is_local_column(std::string_view table, std::string_view column) {
    return std::ranges::any_of(kLocalColumns,
                               [&](const LocalColumn& c) { return c.table == table && c.column == column; });
}

// The synchronised tables in the order replication walks them.
inline constexpr auto kSyncTables = table_names<Synced>();

// A table the type of a record is stored in: what a record's kTable names must be here.
template <class R>
concept Stored = requires { R::kTable; } && has_table(R::kTable);

}  // namespace tarvik::db
