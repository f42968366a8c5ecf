// The schema that the migration steps build, checked against one table of what it must be, and the
// data-level behaviour of the steps that change existing rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "db/migrations.h"
#include "support/test_support.h"

namespace {

using tarvik::db::Db;
using Lines = std::vector<std::string>;

// Unwraps a result or throws its message. GoogleTest reports the exception as a failure of the
// running test, and unlike ASSERT_* this also works in helpers that return a value, since those
// macros need a function returning void.
template <class T>
T ok(tarvik::Result<T> r) {
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(*r);
}
void ok(const tarvik::Status& s) {
    if (!s) throw std::runtime_error(s.error().display());
}

// Every row of the query as "a|b|c", NULL spelled out.
Lines rows(Db& db, const std::string& sql, const std::string& arg = {}) {
    auto st = ok(db.prepare(sql));
    // Only a text that mentions ?1 has a parameter to bind; SQLite answers a bind to an index the
    // statement lacks with a range error, so plain queries skip it. An `arg` given with such a
    // query is ignored.
    if (sql.find("?1") != std::string::npos) st.bind(1, arg);
    Lines out;
    // ok throws on a failed step, so an error half-way never passes for the end of the rows.
    while (ok(st.step())) {
        std::string line;
        for (int i = 0; i < st.column_count(); ++i) {
            if (i) line += '|';
            // NULL and the empty text must stay apart. For the client of DefaultsOnInsert the
            // source, email, company_id and delivery_address give "direct|NULL|NULL|": the last
            // one is '' and leaves nothing after its bar.
            line += st.is_null(i) ? "NULL" : st.col_text(i);
        }
        out.push_back(std::move(line));
    }
    return out;
}

// Puts a whole result in one string, so that a data case can hold it as a literal: the rows 1|4,
// 2|NULL and 3|NULL become "1|4;2|NULL;3|NULL". A query with no rows gives the empty string. The
// order is the query's own, so a case that expects several rows sorts them itself.
std::string text(Db& db, const std::string& sql) {
    std::string out;
    for (const auto& line : rows(db, sql)) out += (out.empty() ? "" : ";") + line;
    return out;
}

// ---- The expected schema -------------------------------------------------------------------

struct Col {
    const char* name;
    const char* type;
    // 1 or 0, as the engine reports it. This tells what was declared, not what can be stored: an
    // INTEGER PRIMARY KEY reports 0 although it never holds NULL.
    int notnull;
    // The source text of the default, quotes included: 'шт' for a text, 0 for a number, '' for the
    // empty text.
    const char* dflt;  // as PRAGMA table_info reports it; nullptr: no default
    // The column's place in the primary key counted from 1, or 0 outside it: in sync_watermarks
    // peer_id has 1 and table_name has 2.
    int pk;
};

constexpr const char* kText = "TEXT";
constexpr const char* kInt = "INTEGER";
constexpr const char* kReal = "REAL";

// A required column outside the key. With `dflt` left out, an insert must name the column; with a
// default it may leave it out, which is what DefaultsOnInsert relies on.
constexpr Col nn(const char* name, const char* type, const char* dflt = nullptr) { return {name, type, 1, dflt, 0}; }
// An optional column. It takes no default, because no nullable column in kSchema has one: an
// insert that leaves it out stores NULL.
constexpr Col null(const char* name, const char* type) { return {name, type, 0, nullptr, 0}; }
// A member of the primary key at position `pos`. `notnull` stays 0 for a key the engine does not
// report as NOT NULL, such as the text key of app_meta, and is passed as 1 for the columns of the
// composite keys.
constexpr Col key(const char* name, const char* type, int pos, int notnull = 0) { return {name, type, notnull, nullptr, pos}; }
constexpr Col kId = key("id", kInt, 1);

struct TableDef {
    const char* name;
    // When set, expected_shape adds the shared columns, the unique record_uid and the sync_seq
    // index, so the rows of kSchema must not list them. attachments has a record_uid but is not
    // replicated, and therefore spells out both the column and its uniqueness.
    bool replicated;  // the five replication columns follow `id`, record_uid being UNIQUE; the
                      // local change number `sync_seq`, indexed, comes last
    std::vector<Col> cols;
    // The names inside an entry keep the order of the constraint, as in "user_id,role_id,shop_id".
    // The entries themselves may stand in any order, since both sides are sorted before they are
    // compared. Primary keys do not belong here.
    Lines unique;   // UNIQUE columns and constraints, as "a,b"
    // Only references declared as foreign keys. A column such as client_id in orders holds an id
    // with no constraint behind it, which is why UniqueConstraints can insert orders for a client
    // that was never added.
    Lines fks;      // "from->table.to ON-DELETE"
    // Only indexes made by CREATE INDEX. Those SQLite builds for UNIQUE are covered by `unique`,
    // and one column may have both: invites has the unique token and idx_invites_token.
    Lines indexes;  // named indexes, as "name(a,b)"
};

// The order of columns is checked, because the engine reports them in table order and ALTER TABLE
// adds a column at the end: receipt_number and payment_method, which step 5 adds, stand behind the
// older columns of orders. The order of tables is free, as their names are sorted before the
// comparison. The step headings tell where a table first appears, but its columns are those it has
// after the last step. A new table needs a row here and a higher count in
// FreshFileHasTheWholeSchema; a replicated one also brings two expected triggers.
const std::vector<TableDef> kSchema = {
    // step 1
    {"app_meta", false, {key("key", kText, 1), nn("value", kText)}, {}, {}, {}},
    {"shops", true,
     {kId, nn("name", kText), nn("address", kText, "''"), nn("phone", kText, "''"),
      nn("responsible_phone", kText, "''"), null("qr_code", kText), null("prefix", kText), null("latitude", kReal),
      null("longitude", kReal), null("opening_hours", kText), nn("is_active", kInt, "1"), nn("created_at", kText),
      nn("updated_at", kText)},
     {"prefix"}, {}, {}},
    {"warehouses", true,
     {kId, nn("name", kText), nn("address", kText, "''"), nn("phone", kText, "''"),
      nn("responsible_phone", kText, "''"), nn("is_active", kInt, "1"), nn("created_at", kText),
      nn("updated_at", kText)},
     {}, {}, {}},
    {"companies", true,
     {kId, nn("name", kText), null("phone", kText), null("email", kText), null("inn", kText), null("kpp", kText),
      null("ogrn", kText), nn("legal_address", kText, "''"), nn("actual_address", kText, "''"),
      null("website", kText), nn("note", kText, "''"), null("shop_id", kInt), nn("created_at", kText),
      nn("updated_at", kText)},
     {"inn"}, {}, {}},
    {"contacts", true,
     {kId, nn("full_name", kText), nn("position", kText, "''"), nn("phone", kText), null("email", kText),
      nn("is_main", kInt, "0"), nn("note", kText, "''"), nn("company_id", kInt), nn("created_at", kText),
      nn("updated_at", kText)},
     {}, {}, {}},
    {"clients", true,
     {kId, nn("full_name", kText), nn("phone", kText), null("email", kText), nn("delivery_address", kText, "''"),
      nn("source", kText, "'direct'"), nn("note", kText, "''"), null("company_id", kInt), nn("shop_id", kInt),
      nn("created_at", kText), nn("updated_at", kText), null("created_by_id", kInt), null("name_key", "BLOB")},
     {},
     {},
     {"idx_clients_shop_name_key(shop_id,deleted,name_key)"}},
    {"categories", true, {kId, nn("name", kText), nn("sort_order", kInt, "0"), null("parent_id", kInt)}, {}, {}, {}},
    {"products", true,
     {kId, nn("article", kText), nn("name", kText), nn("base_price", kReal, "0"), null("cost_price", kReal),
      nn("unit", kText, "'шт'"), nn("description", kText, "''"), null("photo", kText), nn("is_active", kInt, "1"),
      null("category_id", kInt), nn("created_at", kText), nn("updated_at", kText)},
     {"article"}, {}, {}},
    {"orders", true,
     {kId, nn("created_at", kText), nn("total_amount", kReal, "0"), nn("prepayment", kReal, "0"),
      null("warehouse_arrival_date", kText), null("client_shipment_date", kText), nn("delivery_cost", kReal, "0"),
      nn("lift_cost", kReal, "0"), nn("assembly_cost", kReal, "0"), nn("status", kText, "'pending'"),
      nn("status_updated_at", kText), nn("client_id", kInt), null("shop_id", kInt),
      nn("date_error_message", kText, "''"), nn("discount_amount", kReal, "0"), nn("discount_percent", kReal, "0"),
      null("created_by_id", kInt), null("order_counter", kInt), null("order_number", kText),
      null("order_prefix", kText), null("receipt_number", kText), null("payment_method", kText),
      null("payment_date", kText)},
     {"order_number"}, {},
     {"idx_orders_shop(shop_id)", "idx_orders_status(status)", "idx_orders_updated_utc(updated_utc)"}},
    {"order_items", true,
     {kId, nn("quantity", kInt, "0"), nn("order_id", kInt), null("product_id", kInt), null("price", kReal),
      null("custom_name", kText), null("custom_sku", kText), null("custom_attrs", kText)},
     {}, {}, {"idx_order_items_order(order_id)"}},
    {"order_status_history", true,
     {kId, nn("status", kText), nn("changed_at", kText), nn("comment", kText, "''"), null("changed_by_id", kInt),
      nn("order_id", kInt)},
     {}, {}, {"idx_osh_order(order_id)"}},
    {"trade_point_counters", true, {kId, nn("counter", kInt, "0"), null("prefix", kText)}, {"prefix"}, {}, {}},
    {"product_stock", true,
     {key("id", kText, 1), nn("quantity", kInt, "0"), nn("reserved_quantity", kInt, "0"), nn("updated_at", kText),
      nn("product_id", kInt), nn("shop_id", kInt)},
     {"product_id,shop_id"}, {}, {}},
    {"stock_movements", true,
     {key("id", kText, 1), nn("quantity", kInt), nn("movement_type", kText), nn("comment", kText, "''"),
      nn("created_at", kText), null("created_by_id", kInt), null("order_id", kInt), nn("product_id", kInt),
      nn("shop_id", kInt), null("target_shop_id", kInt)},
     {}, {},
     {"idx_stock_movements_level(product_id,shop_id,deleted,movement_type,quantity)",
      "idx_stock_movements_level_in(product_id,target_shop_id,deleted,quantity)"}},
    {"deal_stages", true,
     {kId, nn("name", kText), nn("sort_order", kInt, "0"), nn("probability", kInt, "0"),
      nn("color", kText, "'#000000'"), null("shop_id", kInt)},
     {}, {}, {}},
    {"leads", true,
     {kId, nn("full_name", kText), nn("phone", kText), null("email", kText), nn("source", kText, "'direct'"),
      nn("status", kText, "'new'"), nn("comment", kText, "''"), null("budget", kReal), null("assigned_to_id", kInt),
      null("converted_to_order_id", kInt), nn("shop_id", kInt), nn("created_at", kText), nn("updated_at", kText)},
     {}, {}, {}},
    {"tasks", true,
     {kId, nn("title", kText), nn("description", kText, "''"), nn("due_date", kText), null("completed_at", kText),
      nn("priority", kText, "'medium'"), nn("status", kText, "'open'"), null("client_id", kInt),
      null("created_by_id", kInt), null("lead_id", kInt), null("order_id", kInt), nn("shop_id", kInt),
      null("assigned_to_id", kInt), nn("created_at", kText), nn("updated_at", kText)},
     {}, {}, {}},
    {"interactions", true,
     {kId, nn("interaction_type", kText), nn("description", kText, "''"), nn("created_at", kText),
      null("created_by_id", kInt), null("task_id", kInt), null("order_id", kInt), null("client_id", kInt),
      null("company_id", kInt), null("duration_minutes", kInt), nn("is_completed", kInt, "0"), null("lead_id", kInt)},
     {}, {}, {}},
    {"factory_requests", true,
     {kId, nn("created_at", kText), nn("order_id", kInt), nn("status", kText, "'new'")}, {}, {}, {}},
    {"users", false,
     {kId, nn("username", kText), nn("full_name", kText, "''"), nn("email", kText, "''"), nn("is_active", kInt, "1"),
      nn("password_hash", kText, "''"), nn("salt", kText, "''"), nn("is_superuser", kInt, "0"),
      nn("created_at", kText, "''"), nn("updated_at", kText, "''")},
     {"username"}, {}, {}},
    {"sync_log", false,
     {kId, nn("ts", kText), nn("direction", kText), nn("peer_id", kText), nn("peer_name", kText, "''"),
      nn("table_name", kText, "''"), nn("rows_sent", kInt, "0"), nn("rows_recv", kInt, "0"),
      nn("status", kText, "'ok'"), nn("detail", kText, "''")},
     {}, {}, {"idx_sync_log_ts(ts)"}},
    {"sync_watermarks", false,
     {key("peer_id", kText, 1, 1), key("table_name", kText, 2, 1), nn("last_utc", kText)}, {}, {}, {}},
    {"attachments", false,
     {kId, nn("record_uid", kText), nn("entity_type", kText), nn("entity_id", kInt), nn("file_name", kText, "''"),
      nn("stored_name", kText, "''"), nn("mime", kText, "''"), nn("size_bytes", kInt, "0"),
      nn("kind", kText, "'file'"), nn("sync_enabled", kInt, "0"), nn("created_at", kText), nn("updated_at", kText)},
     {"record_uid"}, {}, {"idx_attachments_entity(entity_type,entity_id)", "idx_attachments_sync(sync_enabled)"}},
    // step 2
    {"permissions", false,
     {kId, nn("codename", kText), nn("name", kText, "''"), nn("description", kText, "''")}, {"codename"}, {}, {}},
    {"roles", false,
     {kId, nn("name", kText), nn("description", kText, "''"), nn("is_system", kInt, "0"),
      nn("created_at", kText, "''"), nn("updated_at", kText, "''")},
     {"name"}, {}, {}},
    {"role_permissions", false,
     {kId, nn("role_id", kInt), nn("permission_id", kInt), nn("denied", kInt, "0")},
     {"role_id,permission_id"}, {"permission_id->permissions.id CASCADE", "role_id->roles.id CASCADE"}, {}},
    {"user_roles", false,
     {kId, nn("user_id", kInt), nn("role_id", kInt), null("shop_id", kInt), null("assigned_by_id", kInt),
      nn("assigned_at", kText, "''")},
     {"user_id,role_id,shop_id"},
     {"assigned_by_id->users.id SET NULL", "role_id->roles.id CASCADE", "shop_id->shops.id SET NULL",
      "user_id->users.id CASCADE"},
     {"idx_user_roles_user_shop(user_id,shop_id)"}},
    {"audit_log", false,
     {kId, nn("entity_type", kText), nn("entity_id", kText), nn("action", kText), nn("changes", kText, "'{}'"),
      null("user_id", kInt), nn("user_ip", kText, "''"), nn("timestamp", kText, "''"), null("shop_id", kInt)},
     {}, {"shop_id->shops.id SET NULL", "user_id->users.id SET NULL"},
     {"idx_audit_action(action)", "idx_audit_entity(entity_type,entity_id)", "idx_audit_ts(timestamp)",
      "idx_audit_user(user_id)"}},
    {"custom_fields", false,
     {kId, nn("entity_type", kText), nn("field_name", kText), nn("field_label", kText),
      nn("field_type", kText, "'string'"), nn("is_required", kInt, "0"), nn("default_value", kText, "''"),
      nn("validation_regex", kText, "''"), nn("validation_error_message", kText, "''"),
      nn("options", kText, "'[]'"), nn("placeholder", kText, "''"), nn("sort_order", kInt, "0"),
      nn("is_active", kInt, "1"), nn("created_at", kText, "''"), nn("updated_at", kText, "''")},
     {"entity_type,field_name"}, {}, {"idx_custom_fields_entity(entity_type,is_active)"}},
    {"custom_field_values", false,
     {kId, nn("custom_field_id", kInt), nn("entity_type", kText), nn("entity_id", kInt), nn("value", kText, "''")},
     {"custom_field_id,entity_type,entity_id"}, {"custom_field_id->custom_fields.id CASCADE"},
     {"idx_custom_field_values_entity(entity_type,entity_id)"}},
    // step 3
    {"email_log", false,
     {kId, nn("recipient", kText), nn("subject", kText, "''"), nn("entity_type", kText, "''"),
      null("entity_id", kInt), nn("status", kText, "'sent'"), nn("error", kText, "''"), nn("created_at", kText)},
     {}, {}, {"idx_email_log_created_at(created_at)", "idx_email_log_entity(entity_type,entity_id)"}},
    // step 6
    {"invites", false,
     {kId, nn("token", kText), null("role_id", kInt), null("shop_id", kInt), nn("invited_email", kText, "''"),
      nn("note", kText, "''"), null("created_by_id", kInt), nn("created_at", kText, "''"), null("expires_at", kText),
      null("accepted_by_id", kInt), null("accepted_at", kText), null("revoked_at", kText)},
     {"token"}, {"role_id->roles.id SET NULL"}, {"idx_invites_created(created_at)", "idx_invites_token(token)"}},
    // steps 8 and 10
    {"client_contact_requests", false,
     {kId, nn("client_id", kInt), nn("requester_id", kInt), nn("note", kText, "''"),
      nn("status", kText, "'pending'"), nn("created_at", kText), null("decided_by_id", kInt),
      null("decided_at", kText), nn("decided_note", kText, "''"), null("cancelled_at", kText),
      nn("cancel_reason", kText, "''")},
     {}, {}, {"idx_ccr_client(client_id,status)", "idx_ccr_requester(requester_id,status)"}},
    {"client_contact_grants", false,
     {kId, nn("client_id", kInt), nn("user_id", kInt), null("granted_by_id", kInt), nn("granted_at", kText),
      null("revoked_at", kText), null("expires_at", kText), nn("source", kText, "'manual'"),
      null("source_ref_id", kInt), nn("reason", kText, "''"), null("bulk_id", kText)},
     {}, {},
     {"idx_ccg_bulk(bulk_id)", "idx_ccg_client(client_id,revoked_at)", "idx_ccg_expires(expires_at)",
      "idx_ccg_user(user_id,revoked_at)"}},
    {"client_contact_grant_scopes", false,
     {kId, nn("owner_id", kInt), nn("target_kind", kText), null("target_id", kInt), null("shop_id", kInt),
      null("granted_by_id", kInt), nn("granted_at", kText), null("expires_at", kText), null("revoked_at", kText),
      nn("reason", kText, "''"), null("bulk_id", kText)},
     {}, {},
     {"idx_ccgs_bulk(bulk_id)", "idx_ccgs_expires(expires_at)", "idx_ccgs_owner(owner_id,revoked_at)"}},
    {"client_collab_sessions", false,
     {kId, nn("owner_id", kInt), nn("topic", kText, "''"), nn("starts_at", kText), nn("expires_at", kText),
      null("ended_at", kText), null("ended_by_id", kInt), nn("status", kText, "'active'")},
     {}, {}, {"idx_ccs_owner(owner_id,status)", "idx_ccs_status(expires_at,status)"}},
    {"client_collab_participants", false,
     {kId, nn("session_id", kInt), nn("user_id", kInt), nn("invited_at", kText), null("accepted_at", kText),
      null("declined_at", kText)},
     {}, {}, {"idx_ccp_session(session_id)", "idx_ccp_user(user_id)"}},
    {"client_collab_cards", false,
     {key("session_id", kInt, 1, 1), key("client_id", kInt, 2, 1)}, {}, {}, {"idx_ccc_client(client_id)"}},
    // step 11
    {"notification_log", false,
     {kId, nn("channel", kText, "'os'"), nn("kind", kText, "''"), nn("entity_type", kText, "''"),
      null("entity_id", kInt), nn("title", kText, "''"), nn("body", kText, "''"), nn("target", kText, "''"),
      nn("status", kText, "'sent'"), nn("error", kText, "''"), nn("created_at", kText), null("data", kText)},
     {}, {},
     {"idx_notification_log_created_at(created_at)",
      "idx_notification_log_dedupe(kind,entity_type,entity_id,channel,created_at)"}},
    // step 14
    {"client_live_counts", false, {key("shop_id", kInt, 1), nn("live", kInt)}, {}, {}, {}},
    // replication's own state, set up on every open after the steps
    {"sync_change_counter", false, {kId, nn("value", kInt)}, {}, {}, {}},
    {"sync_pending", false,
     {key("peer_id", kText, 1, 1), key("table_name", kText, 2, 1), key("record_uid", kText, 3, 1),
      nn("row_json", kText), nn("attempts", kInt, "1"), nn("last_error", kText, "''"), nn("first_failed", kText),
      nn("state", kText, "'waiting'")},
     {}, {}, {"idx_sync_pending_state(peer_id,state)"}},
    {"sync_unresolved_refs", false,
     {key("table_name", kText, 1, 1), key("record_uid", kText, 2, 1), key("column_name", kText, 3, 1),
      nn("ref_table", kText), nn("ref_uid", kText)},
     {}, {}, {"idx_sync_unresolved_refs_target(ref_table,ref_uid)"}},
    {"sync_stock_dirty", false, {key("product_id", kInt, 1, 1), key("shop_id", kInt, 2, 1)}, {}, {}, {}},
};

// Gives the text that shape_of reads for the same column: name, type, notnull, default, key
// position. kId becomes "id|INTEGER|0|NULL|1" and nn("quantity", kInt, "0") becomes
// "quantity|INTEGER|1|0|0". A missing default is written as NULL to match the coalesce in that
// query, so the two formats have to change together.
std::string col_line(const Col& c) {
    return std::string(c.name) + '|' + c.type + '|' + std::to_string(c.notnull) + '|' + (c.dflt ? c.dflt : "NULL") +
           '|' + std::to_string(c.pk);
}

// Takes its argument by value, so the constant table can be passed in and stays as written.
// std::string compares bytes, which is also how SQLite orders text by default; lists sorted here
// therefore line up with those sorted by ORDER BY.
Lines sorted(Lines v) {
    std::ranges::sort(v);
    return v;
}

// What a table is, in the same shape as TableDef but as the engine reports it.
struct TableShape {
    Lines cols, unique, fks, indexes;
    bool operator==(const TableShape&) const = default;
};

constexpr const char* kIndexCols =
    "(SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info(il.name) ORDER BY seqno))";

TableShape shape_of(Db& db, const std::string& table) {
    // The initializer is positional: the four queries must stay in the order cols, unique, fks,
    // indexes. All four members have one type, so a swap would still compile.
    return {
        rows(db, R"(SELECT name, type, "notnull", coalesce(dflt_value, 'NULL'), pk FROM pragma_table_info(?1))", table),
        rows(db, std::string("SELECT ") + kIndexCols + " FROM pragma_index_list(?1) il WHERE origin = 'u' ORDER BY 1",
             table),
        rows(db, R"(SELECT "from" || '->' || "table" || '.' || "to" || ' ' || on_delete
                    FROM pragma_foreign_key_list(?1) ORDER BY 1)",
             table),
        // a named index that turned out unique would show its flag and fail the comparison
        rows(db,
             std::string("SELECT il.name || '(' || ") + kIndexCols +
                 " || ')' || iif(il.\"unique\", ' UNIQUE', '') FROM pragma_index_list(?1) il WHERE origin = 'c' "
                 "ORDER BY 1",
             table),
    };
}

// Builds from a row of kSchema what shape_of should read. For factory_requests that is id, the
// five replication columns, created_at, order_id, status and sync_seq, with record_uid as the one
// unique entry and idx_factory_requests_sync_seq(sync_seq) as the one index. A table that is not
// replicated, such as users, keeps its columns as written.
TableShape expected_shape(const TableDef& t) {
    TableShape s;
    for (std::size_t i = 0; i < t.cols.size(); ++i) {
        s.cols.push_back(col_line(t.cols[i]));
        // The shared columns go in right behind the first entry, so a replicated row has to start
        // with its id, whether that is a number or, as in product_stock and stock_movements, a
        // text.
        if (i == 0 && t.replicated) {
            for (const Col& c : {nn("record_uid", kText), nn("updated_utc", kText), nn("revision", kInt, "1"),
                                 nn("device_id", kText), nn("deleted", kInt, "0")})
                s.cols.push_back(col_line(c));
        }
    }
    // Added after the loop, since sync_seq follows even the columns that later steps appended.
    if (t.replicated) s.cols.push_back(col_line(null("sync_seq", kInt)));
    s.unique = t.unique;
    if (t.replicated) s.unique.push_back("record_uid");
    s.unique = sorted(s.unique);
    s.fks = sorted(t.fks);
    s.indexes = t.indexes;
    // The name is derived from the table's. For orders it is idx_orders_sync_seq(sync_seq), which
    // belongs between the status and updated_utc indexes, so the list can be sorted only once this
    // entry is in.
    if (t.replicated) s.indexes.push_back(std::string("idx_") + t.name + "_sync_seq(sync_seq)");
    s.indexes = sorted(s.indexes);
    return s;
}

// Everything the engine says about the schema, in a stable order.
Lines schema_dump(Db& db) {
    // Includes the stored CREATE text of tables, indexes and triggers, so a changed trigger body
    // counts as much as a changed column. The automatic indexes have no text and show as NULL.
    Lines out = rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
    for (const auto& table : rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        TableShape s = shape_of(db, table);
        for (Lines* part : {&s.cols, &s.unique, &s.fks, &s.indexes}) {
            // The heading is written even for an empty part, four to a table, so an entry that
            // moved from one part to another changes the dump.
            out.push_back(table + ":");
            out.insert(out.end(), part->begin(), part->end());
        }
    }
    return out;
}

// GoogleTest makes a new fixture object for each test, so each has a TempDir of its own and can
// use fixed names such as tarvik.db. The connections are locals of the test body and are closed
// before dir_ is destroyed.
class SchemaTest : public ::testing::Test {
protected:
    // Opening also runs the steps that are still due, so a file left at an older step comes back
    // migrated; a failed open or step is thrown.
    Db open(const std::string& file) { return ok(tarvik::db::open_database(dir_.file(file))); }

    // A file left at `step`, as an older build would have left it, with `extra` run on it.
    void make_old_file(const std::string& file, int step, const std::string& extra = {}) {
        // open_raw does not migrate, whereas open_database would take the file straight to the
        // last step. The connection closes when the helper returns, before the caller opens the
        // file again.
        Db db = ok(Db::open_raw(dir_.file(file), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
        ok(tarvik::db::run_migrations(db, step));
        // On a mismatch this returns from the helper only, not from the test, and `extra` is not
        // run. A caller that must stop as well has to look at HasFatalFailure.
        ASSERT_EQ(ok(tarvik::db::schema_version(db)), step);
        // `extra` meets the layout of `step`, so it may use only the tables and columns that exist
        // by then, or create its own, as Step10SkippedWhenSessionsExist does.
        if (!extra.empty()) ok(db.exec_batch(extra));
    }

    tarvik::test::TempDir dir_;
};

TEST_F(SchemaTest, FreshFileHasTheWholeSchema) {
    Db db = open("tarvik.db");
    EXPECT_EQ(ok(tarvik::db::schema_version(db)), tarvik::db::kSchemaVersion);
    EXPECT_EQ(text(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'view'"), "0");
    // The change numbering, one trigger on insert and one on update of each replicated table,
    // and those that keep the clients' name keys and live counts.
    Lines triggers{"clients_name_key_ins", "clients_name_key_upd", "clients_live_ins", "clients_live_del",
                   "clients_live_upd"};
    // The 18 replicated tables give 36 names, such as sync_seq_ins_orders and sync_seq_upd_orders,
    // which with the five above make 41. Whole lists are compared, so a trigger too many fails
    // just as a missing one does.
    for (const auto& t : kSchema)
        if (t.replicated)
            for (const char* kind : {"ins", "upd"}) triggers.push_back(std::string("sync_seq_") + kind + "_" + t.name);
    EXPECT_EQ(rows(db, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"), sorted(triggers));

    // SQLite creates sqlite_sequence itself along with the first AUTOINCREMENT table and lists it
    // among the tables, so it has to be expected besides the rows of kSchema.
    Lines names{"sqlite_sequence"};
    for (const auto& t : kSchema) names.push_back(t.name);
    // Pins the size of kSchema itself, so a row cannot leave or join it unnoticed even when the
    // steps change in the same way. sqlite_sequence is not among the 44.
    ASSERT_EQ(kSchema.size(), 44u);
    EXPECT_EQ(rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), sorted(names));

    for (const auto& t : kSchema) {
        SCOPED_TRACE(t.name);
        TableShape want = expected_shape(t);
        TableShape got = shape_of(db, t.name);
        // The parts are compared one by one and with EXPECT, so a failure shows which part of
        // which table differs and the remaining tables are still checked.
        EXPECT_EQ(got.cols, want.cols);
        EXPECT_EQ(got.unique, want.unique);
        EXPECT_EQ(got.fks, want.fks);
        EXPECT_EQ(got.indexes, want.indexes);
        // ids are never reused, even after the highest row is removed (the counter has one row)
        if (std::string_view(t.cols[0].name) == "id" && std::string_view(t.cols[0].type) == kInt &&
            std::string_view(t.name) != "sync_change_counter") {
            auto sql = text(db, std::string("SELECT sql FROM sqlite_master WHERE name = '") + t.name + "'");
            EXPECT_NE(sql.find("AUTOINCREMENT"), std::string::npos);
        }
    }
}

TEST_F(SchemaTest, MigrationTextsCoverTheStepsThatRunSql) {
    // Steps 7 and 9 are expected to have no text and every other step to have some. The two sides
    // are compared as booleans, so an unexpected text fails just as a missing one does. A new step
    // without text has to be added to the condition.
    for (int step = 1; step <= tarvik::db::kSchemaVersion; ++step)
        EXPECT_EQ(tarvik::db::migration_sql(step).empty(), step == 7 || step == 9) << "step " << step;
    // The numbers just outside the range, 0 and the last step plus one, give an empty text rather
    // than an error.
    EXPECT_TRUE(tarvik::db::migration_sql(0).empty());
    EXPECT_TRUE(tarvik::db::migration_sql(tarvik::db::kSchemaVersion + 1).empty());
}

class SchemaUpgradeTest : public SchemaTest, public ::testing::WithParamInterface<int> {};

// Both files run the same steps, one within a single open, the other stopped at the parameter and
// taken up again by a later open. The dumps agree only if no step depends on having run in one go
// with those before it.
TEST_P(SchemaUpgradeTest, OlderFileReachesTheFreshSchema) {
    Db fresh = open("fresh.db");
    make_old_file("old.db", GetParam());
    Db upgraded = open("old.db");
    EXPECT_EQ(ok(tarvik::db::schema_version(upgraded)), tarvik::db::kSchemaVersion);
    // Adding a column edits the stored CREATE text, so this also requires the same wording from
    // each starting point, not just equal columns.
    EXPECT_EQ(schema_dump(upgraded), schema_dump(fresh));
}

// Range leaves out its end, so the old files stop at step 1 up to the one before the last; a file
// at the last step has nothing left to upgrade. A new step gets its case with no change here.
INSTANTIATE_TEST_SUITE_P(FromStep, SchemaUpgradeTest, ::testing::Range(1, tarvik::db::kSchemaVersion));

// ---- Data behaviour ------------------------------------------------------------------------

struct DataCase {
    // Also the name of the generated test, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    int made_at;         // step the file is left at before it is opened; kSchemaVersion: a new file
    // Not run for a new file: Behaves calls make_old_file only when made_at is below
    // kSchemaVersion, so such cases leave this empty.
    const char* before;  // run on the old file
    const char* after;   // run once the file is open and migrated
    // Each is run as a batch of its own, so one refusal does not hide the next. A statement that
    // fails on a constraint undoes its own changes, so `expect` still sees the state that `after`
    // left.
    std::vector<const char*> refused;  // each must fail, after `after`
    // The rows are compared in the form made by text(), with numbers as the engine spells them: a
    // REAL zero reads "0.0", an INTEGER zero "0".
    std::vector<std::pair<const char*, const char*>> expect;  // query, its rows as "a|b;c|d"
};

// GoogleTest finds this overload by the type of the argument and uses it when it prints a
// parameter; without it the struct would show as raw bytes.
void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

// The last step's number as the query below reads it.
const std::string kLastStep = std::to_string(tarvik::db::kSchemaVersion);

// Cases made at kSchemaVersion test the finished schema; the others stop one step short of the
// step they are about. In Step8FillsClientOwners client 1 has orders by nobody, by 7 and by 4, so
// its owner is 4; client 2 has only an order without an author and client 3 has none, so both stay
// NULL. In Step10MarksGrantsFromApprovedRequests only the grant of client 1 to user 10 matches an
// approved request in both ids and becomes 'request'. kLastStep must be defined above this table,
// which keeps a pointer into its text.
const std::vector<DataCase> kDataCases = {
    {"DefaultsOnInsert", tarvik::db::kSchemaVersion, "",
     R"(INSERT INTO products (record_uid, updated_utc, device_id, article, name, created_at, updated_at)
            VALUES ('p1', 't', 'd', 'A-1', 'Стол', 't', 't');
        INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, created_at, updated_at)
            VALUES ('c1', 't', 'd', 'Иван', '+7', 1, 't', 't');
        INSERT INTO orders (record_uid, updated_utc, device_id, created_at, status_updated_at, client_id)
            VALUES ('o1', 't', 'd', 't', 't', 1);
        INSERT INTO order_items (record_uid, updated_utc, device_id, order_id) VALUES ('i1', 't', 'd', 1);
        INSERT INTO notification_log (created_at) VALUES ('t');
        INSERT INTO client_contact_requests (client_id, requester_id, created_at) VALUES (1, 2, 't');
        INSERT INTO client_collab_sessions (owner_id, starts_at, expires_at) VALUES (1, 't', 't');)",
     {"INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, created_at, updated_at) "
      "VALUES ('c2', 't', 'd', 'Пётр', '+7', 't', 't')"},
     {{"SELECT unit, base_price, is_active, revision, deleted FROM products", "шт|0.0|1|1|0"},
      {"SELECT source, email, company_id, delivery_address FROM clients", "direct|NULL|NULL|"},
      {"SELECT status, total_amount, prepayment, delivery_cost, lift_cost, assembly_cost, discount_amount, "
       "discount_percent, receipt_number, payment_method, payment_date FROM orders",
       "pending|0.0|0.0|0.0|0.0|0.0|0.0|0.0|NULL|NULL|NULL"},
      {"SELECT quantity, product_id, price, custom_name FROM order_items", "0|NULL|NULL|NULL"},
      {"SELECT channel, status, kind, entity_type, entity_id, title, body, target, error FROM notification_log",
       "os|sent|||NULL||||"},
      {"SELECT status, cancelled_at, cancel_reason FROM client_contact_requests", "pending|NULL|"},
      {"SELECT status, topic FROM client_collab_sessions", "active|"}}},

    // NULLs are distinct under UNIQUE; equal values collide.
    {"UniqueConstraints", tarvik::db::kSchemaVersion, "",
     R"(INSERT INTO shops (record_uid, updated_utc, device_id, name, prefix, created_at, updated_at)
            VALUES ('s1', 't', 'd', 'A', NULL, 't', 't'), ('s2', 't', 'd', 'B', NULL, 't', 't'),
                   ('s3', 't', 'd', 'C', 'МСК', 't', 't');
        INSERT INTO companies (record_uid, updated_utc, device_id, name, inn, created_at, updated_at)
            VALUES ('k1', 't', 'd', 'A', NULL, 't', 't'), ('k2', 't', 'd', 'B', NULL, 't', 't'),
                   ('k3', 't', 'd', 'C', '7700', 't', 't');
        INSERT INTO orders (record_uid, updated_utc, device_id, created_at, status_updated_at, client_id, order_number)
            VALUES ('o1', 't', 'd', 't', 't', 1, NULL), ('o2', 't', 'd', 't', 't', 1, NULL),
                   ('o3', 't', 'd', 't', 't', 1, 'МСК/1');
        INSERT INTO product_stock (id, record_uid, updated_utc, device_id, updated_at, product_id, shop_id)
            VALUES ('a1', 'ps1', 't', 'd', 't', 1, 1), ('a2', 'ps2', 't', 'd', 't', 1, 2);
        INSERT INTO users (id, username) VALUES (500, 'olga'), (501, 'OLGA');
        INSERT INTO roles (id, name) VALUES (500, 'Тест');
        INSERT INTO user_roles (user_id, role_id, shop_id) VALUES (500, 500, NULL), (500, 500, NULL);
        INSERT INTO permissions (codename) VALUES ('x:y');
        INSERT INTO invites (token) VALUES ('tok');
        INSERT INTO client_collab_cards (session_id, client_id) VALUES (1, 1);)",
     {"INSERT INTO shops (record_uid, updated_utc, device_id, name, prefix, created_at, updated_at) "
      "VALUES ('s4', 't', 'd', 'D', 'МСК', 't', 't')",
      "INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at) "
      "VALUES ('s1', 't', 'd', 'D', 't', 't')",
      "INSERT INTO companies (record_uid, updated_utc, device_id, name, inn, created_at, updated_at) "
      "VALUES ('k4', 't', 'd', 'D', '7700', 't', 't')",
      "INSERT INTO orders (record_uid, updated_utc, device_id, created_at, status_updated_at, client_id, "
      "order_number) VALUES ('o4', 't', 'd', 't', 't', 1, 'МСК/1')",
      "INSERT INTO product_stock (id, record_uid, updated_utc, device_id, updated_at, product_id, shop_id) "
      "VALUES ('a3', 'ps3', 't', 'd', 't', 1, 1)",
      "INSERT INTO users (username) VALUES ('olga')", "INSERT INTO roles (name) VALUES ('Тест')",
      "INSERT INTO permissions (codename) VALUES ('x:y')", "INSERT INTO invites (token) VALUES ('tok')",
      "INSERT INTO client_collab_cards (session_id, client_id) VALUES (1, 1)"},
     {{"SELECT (SELECT COUNT(*) FROM shops), (SELECT COUNT(*) FROM companies), (SELECT COUNT(*) FROM orders), "
       "(SELECT COUNT(*) FROM product_stock), (SELECT COUNT(*) FROM user_roles WHERE user_id = 500)",
       "3|3|3|2|2"}}},

    {"DeletesCascadeOrEmptyReferences", tarvik::db::kSchemaVersion, "",
     R"(INSERT INTO custom_fields (id, entity_type, field_name, field_label) VALUES (500, 'client', 'size', 'Размер');
        INSERT INTO custom_field_values (custom_field_id, entity_type, entity_id) VALUES (500, 'client', 1), (500, 'client', 2);
        DELETE FROM custom_fields WHERE id = 500;
        INSERT INTO shops (id, record_uid, updated_utc, device_id, name, created_at, updated_at)
            VALUES (50, 's50', 't', 'd', 'Точка', 't', 't');
        INSERT INTO users (id, username) VALUES (500, 'u500'), (501, 'u501'), (502, 'u502');
        INSERT INTO roles (id, name) VALUES (500, 'r500'), (501, 'r501');
        INSERT INTO permissions (id, codename) VALUES (500, 'x:y');
        INSERT INTO role_permissions (role_id, permission_id) VALUES (500, 500);
        INSERT INTO user_roles (user_id, role_id, shop_id, assigned_by_id)
            VALUES (500, 500, NULL, NULL), (501, 501, 50, 502), (502, 501, 50, 501);
        INSERT INTO invites (token, role_id) VALUES ('tok', 500);
        INSERT INTO audit_log (entity_type, entity_id, action, user_id, shop_id) VALUES ('client', '1', 'create', 501, 50);
        DELETE FROM roles WHERE id = 500;
        DELETE FROM users WHERE id = 501;
        DELETE FROM shops WHERE id = 50;)",
     {},
     {{"SELECT COUNT(*) FROM custom_field_values WHERE custom_field_id = 500", "0"},
      {"SELECT COUNT(*) FROM role_permissions WHERE permission_id = 500", "0"},
      {"SELECT user_id, role_id, shop_id, assigned_by_id FROM user_roles WHERE user_id >= 500", "502|501|NULL|NULL"},
      {"SELECT role_id FROM invites WHERE token = 'tok'", "NULL"},
      {"SELECT user_id, shop_id, changes FROM audit_log WHERE entity_type = 'client'", "NULL|NULL|{}"},
      {"SELECT COUNT(*) FROM users WHERE id = 500", "1"}}},

    {"Step2KeepsEarlierUsers", 1, "INSERT INTO users (username, full_name) VALUES ('olga', 'Ольга');", "", {},
     {{"SELECT full_name, is_active, password_hash, salt, is_superuser, created_at, updated_at FROM users "
       "WHERE username = 'olga'",
       "Ольга|1|||0||"}}},

    // Items of the layout before step 4: product_id NOT NULL, no free-form columns.
    {"Step4RebuildsOrderItems", 3,
     R"(DROP TABLE order_items;
        CREATE TABLE order_items (id INTEGER PRIMARY KEY AUTOINCREMENT, record_uid TEXT NOT NULL UNIQUE,
            updated_utc TEXT NOT NULL, revision INTEGER NOT NULL DEFAULT 1, device_id TEXT NOT NULL,
            deleted INTEGER NOT NULL DEFAULT 0, quantity INTEGER NOT NULL DEFAULT 0, order_id INTEGER NOT NULL,
            product_id INTEGER NOT NULL, price REAL);
        INSERT INTO order_items (id, record_uid, updated_utc, revision, device_id, deleted, quantity, order_id,
                                 product_id, price)
            VALUES (5, 'u5', 't5', 3, 'd5', 0, 2, 1, 11, 9.5), (9, 'u9', 't9', 7, 'd9', 1, 1, 1, 12, NULL);)",
     "INSERT INTO order_items (record_uid, updated_utc, device_id, order_id, custom_name) "
     "VALUES ('u10', 't', 'd', 1, 'Шкаф');",
     {},
     {{"SELECT id, record_uid, updated_utc, revision, device_id, deleted, quantity, order_id, product_id, price, "
       "custom_name, custom_sku, custom_attrs FROM order_items ORDER BY id",
       "5|u5|t5|3|d5|0|2|1|11|9.5|NULL|NULL|NULL;9|u9|t9|7|d9|1|1|1|12|NULL|NULL|NULL|NULL;"
       "10|u10|t|1|d|0|0|1|NULL|NULL|Шкаф|NULL|NULL"},
      {"SELECT name FROM sqlite_master WHERE tbl_name IN ('order_items', 'order_items_new') ORDER BY name",
       "idx_order_items_order;idx_order_items_sync_seq;order_items;sqlite_autoindex_order_items_1;"
       "sync_seq_ins_order_items;sync_seq_upd_order_items"}}},

    // The owner is the smallest known author id, not the author of the earliest order.
    {"Step8FillsClientOwners", 7,
     R"(INSERT INTO clients (id, record_uid, updated_utc, device_id, full_name, phone, shop_id, created_at, updated_at)
            VALUES (1, 'c1', 't', 'd', 'А', '1', 1, 't', 't'), (2, 'c2', 't', 'd', 'Б', '2', 1, 't', 't'),
                   (3, 'c3', 't', 'd', 'В', '3', 1, 't', 't');
        INSERT INTO orders (record_uid, updated_utc, device_id, created_at, status_updated_at, client_id, created_by_id)
            VALUES ('o1', 't', 'd', 't', 't', 1, NULL), ('o2', 't', 'd', 't', 't', 1, 7),
                   ('o3', 't', 'd', 't', 't', 1, 4), ('o4', 't', 'd', 't', 't', 2, NULL);)",
     "", {},
     {{"SELECT id, created_by_id FROM clients ORDER BY id", "1|4;2|NULL;3|NULL"}}},

    {"Step10MarksGrantsFromApprovedRequests", 9,
     R"(INSERT INTO client_contact_requests (client_id, requester_id, status, created_at)
            VALUES (1, 10, 'approved', 't'), (2, 10, 'pending', 't'), (3, 11, 'approved', 't');
        INSERT INTO client_contact_grants (client_id, user_id, granted_at)
            VALUES (1, 10, 't'), (2, 10, 't'), (3, 10, 't'), (1, 11, 't');)",
     "", {},
     {{"SELECT id, source, expires_at, source_ref_id, reason, bulk_id FROM client_contact_grants ORDER BY id",
       "1|request|NULL|NULL||NULL;2|manual|NULL|NULL||NULL;3|manual|NULL|NULL||NULL;4|manual|NULL|NULL||NULL"},
      {"SELECT status, cancelled_at, cancel_reason FROM client_contact_requests ORDER BY id",
       "approved|NULL|;pending|NULL|;approved|NULL|"}}},

    // A file that already has the sessions table gets none of the step-10 text, yet goes on to the last step.
    {"Step10SkippedWhenSessionsExist", 9, "CREATE TABLE client_collab_sessions (id INTEGER PRIMARY KEY);", "", {},
     {{"PRAGMA user_version", kLastStep.c_str()},
      {"SELECT group_concat(name, ',') FROM pragma_table_info('client_contact_grants')",
       "id,client_id,user_id,granted_by_id,granted_at,revoked_at"},
      {"SELECT group_concat(name, ',') FROM pragma_table_info('client_collab_sessions')", "id"},
      {"SELECT COUNT(*) FROM sqlite_master WHERE name IN ('client_contact_grant_scopes', "
       "'client_collab_participants', 'client_collab_cards', 'idx_ccg_expires')",
       "0"},
      {"SELECT COUNT(*) FROM sqlite_master WHERE name IN ('notification_log', 'attachments')", "2"}}},

    {"Step12CreatesMissingAttachments", 11, "DROP TABLE attachments;", "", {},
     {{"SELECT name FROM sqlite_master WHERE tbl_name = 'attachments' ORDER BY name",
       "attachments;idx_attachments_entity;idx_attachments_sync;sqlite_autoindex_attachments_1"}}},

    // A notice logged before its values were kept keeps its title, with no values.
    {"Step13KeepsLoggedNoticesWithoutValues", 12,
     "INSERT INTO notification_log (kind, title, created_at) VALUES ('order_created', 'Новый заказ NP/1', 't');", "", {},
     {{"SELECT kind, title, data IS NULL FROM notification_log", "order_created|Новый заказ NP/1|1"}}},
};

class SchemaDataTest : public SchemaTest, public ::testing::WithParamInterface<DataCase> {};

// Step4RebuildsOrderItems shows the whole path: the file stops at step 3, `before` swaps
// order_items for the older layout with rows 5 and 9, the open rebuilds the table and keeps both,
// and `after` adds an item without a product, which gets id 10. The queries then see all three
// rows.
TEST_P(SchemaDataTest, Behaves) {
    const DataCase& c = GetParam();
    // A case at kSchemaVersion skips this, so the open below creates the file and runs the steps
    // from the first.
    if (c.made_at < tarvik::db::kSchemaVersion) {
        make_old_file("tarvik.db", c.made_at, c.before);
        // A fatal failure in make_old_file ended only that function; without this check the test
        // would go on with a half-prepared file.
        if (HasFatalFailure()) return;
    }
    Db db = open("tarvik.db");
    ASSERT_EQ(ok(tarvik::db::schema_version(db)), tarvik::db::kSchemaVersion);
    if (*c.after) ok(db.exec_batch(c.after));
    // Run before the queries, so a statement that was accepted also shows where its table is
    // counted: in UniqueConstraints a fourth shop would turn 3|3|3|2|2 into 4|3|3|2|2.
    for (const char* sql : c.refused) EXPECT_FALSE(db.exec_batch(sql)) << "accepted: " << sql;
    for (const auto& [sql, want] : c.expect) EXPECT_EQ(text(db, sql), want) << sql;
}

// The lambda names each test after its case, so a report shows
// Cases/SchemaDataTest.Behaves/Step8FillsClientOwners and not an index that shifts when a case is
// inserted.
INSTANTIATE_TEST_SUITE_P(Cases, SchemaDataTest, ::testing::ValuesIn(kDataCases),
                         [](const auto& each) { return std::string(each.param.name); });

}  // namespace
