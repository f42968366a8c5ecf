// The rights table: every command and route of the built business parts with the codename that
// guards it, tried by command and by route against a signed-in user without any right and
// against the read-only role "Наблюдатель". The table is checked against the operations the
// parts declare, so a new command or route without a row fails here.
#include <fmt/format.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "access/operations.h"
#include "catalog/operations.h"
#include "clients/clients_app.h"
#include "clients/operations.h"
#include "customfields/operations.h"
#include "exchange/backup_operations.h"
#include "industry/operations.h"
#include "orders/operations.h"
#include "pipeline/operations.h"
#include "profiles/store.h"
#include "reports/operations.h"
#include "users/gate.h"

using namespace tarvik;
using json::Json;

namespace {

// One way in (a command, its route, or both) and the codename that decides it.
struct Row {
    std::string_view command;  // empty: a route alone
    std::string args;          // the command's arguments
    std::string_view method;   // empty: no route
    std::string target;        // the route's path, ids filled in
    std::string_view codename;
    bool write = false;
    std::string_view refusal = {};  // the text after "доступ запрещён: " where it is not the codename
};

// Ways in that no codename guards, and why.
struct Ungated {
    std::string_view command;
    std::string args;
    std::string_view method;
    std::string target;
    bool signed_in;  // nobody signed in is refused; otherwise open to anybody (declared ops::Open)
    std::string_view why;
    std::string_view body = "{}";  // the route's body: one its frame reads, which it does before the token
};

constexpr std::string_view kIn = R"({"input":{}})";

std::vector<Row> rights_table(std::int64_t attachment) {
    const std::string att = fmt::format(R"({{"id":{}}})", attachment);
    const std::string lead_file =
        R"({"input":{"entity_type":"lead","entity_id":1,"source_path":"/nonexistent/a","file_name":"a"}})";
    const std::string lead_bytes =
        R"({"input":{"entity_type":"lead","entity_id":1,"file_name":"a","data_base64":"YQ=="}})";
    auto values = [](std::string_view type) {
        return fmt::format(R"({{"entityType":"{}","entityId":1,"values":{{}}}})", type);
    };
    auto of = [](std::string_view type) { return fmt::format(R"({{"entityType":"{}","entityId":1}})", type); };
    return {
        // clients: companies, contacts, the own organisation, a lead's attachments
        {"list_companies", "{}", "GET", "/api/companies", "company:view"},
        {"create_company", std::string(kIn), "POST", "/api/companies", "company:create", true},
        {"update_company", R"({"id":1,"input":{}})", "PUT", "/api/companies/1", "company:edit", true},
        {"delete_company", R"({"id":1})", "DELETE", "/api/companies/1", "company:delete", true},
        {"find_company_duplicates", "{}", "GET", "/api/companies/duplicates", "company:search_duplicates"},
        {"list_contacts", "{}", "GET", "/api/contacts", "contact:view"},
        {"create_contact", std::string(kIn), "POST", "/api/contacts", "contact:create", true},
        {"update_contact", R"({"id":1,"input":{}})", "PUT", "/api/contacts/1", "contact:edit", true},
        {"delete_contact", R"({"id":1})", "DELETE", "/api/contacts/1", "contact:delete", true},
        {"set_org_company", R"({"companyId":1})", "", "", "admin:settings", true},
        {"clear_org_company", "{}", "", "", "admin:settings", true},
        {"add_attachment", lead_file, "", "", "lead:edit", true},
        {"add_attachment_bytes", lead_bytes, "", "", "lead:edit", true},
        {"list_attachments", R"({"entityType":"lead","entityId":1})", "", "", "lead:view"},
        {"delete_attachment", att, "", "", "lead:edit", true},
        {"set_attachment_sync", fmt::format(R"({{"id":{},"enabled":true}})", attachment), "", "", "lead:edit", true},
        {"read_attachment", att, "", "", "lead:view"},
        {"open_attachment", att, "", "", "lead:view"},
        // access: the commands that answer with a refusal of their own
        {"request_client_contact", R"({"clientId":1})", "", "", "client:request_contact", true,
         "нет права запрашивать контакты клиентов"},
        {"contact_access_log", "{}", "", "", "client:view_access_log", false,
         "нет права просматривать журнал раскрытий"},
        {"start_collab_session", "{}", "", "", "collab:start", true, "нет права начинать соработу"},
        {"accept_collab_session", R"({"sessionId":1})", "", "", "collab:join", true,
         "нет права участвовать в соработе"},
        {"reject_collab_session", R"({"sessionId":1})", "", "", "collab:join", true,
         "нет права участвовать в соработе"},
        {"preview_contact_scope", R"({"kind":"group"})", "", "", "client:contact_access_bulk", false,
         "нет права на массовую выдачу доступа к контактам"},
        {"grant_contact_scope", R"({"kind":"group"})", "", "", "client:contact_access_bulk", true,
         "нет права на массовую выдачу доступа к контактам"},
        {"revoke_contact_scope", R"({"scopeId":1})", "", "", "client:contact_access_bulk", true,
         "нет права отзывать массовую выдачу доступа"},
        {"revoke_contact_bulk", R"({"bulkId":"b1"})", "", "", "client:contact_access_bulk", true,
         "нет права отменять массовую выдачу доступа"},
        // backups: the path is checked only after the right
        {"delete_backup", R"({"path":"/nonexistent/a.db"})", "", "", "admin:settings", true},
        {"restore_backup", R"({"path":"/nonexistent/a.db"})", "", "", "admin:settings", true},
        // catalog
        {"create_shop", std::string(kIn), "POST", "/api/shops", "admin:settings", true},
        {"update_shop", R"({"id":1,"input":{}})", "PUT", "/api/shops/1", "admin:settings", true},
        {"delete_shop", R"({"id":1})", "DELETE", "/api/shops/1", "admin:settings", true},
        {"list_products", "{}", "GET", "/api/products", "product:view"},
        {"create_product", std::string(kIn), "POST", "/api/products", "product:edit", true},
        {"update_product", R"({"id":1,"input":{}})", "PUT", "/api/products/1", "product:edit", true},
        {"delete_product", R"({"id":1})", "DELETE", "/api/products/1", "product:edit", true},
        {"list_categories", "{}", "", "", "product:view"},
        {"create_category", std::string(kIn), "", "", "product:edit", true},
        {"update_category", R"({"id":1,"input":{}})", "", "", "product:edit", true},
        {"delete_category", R"({"id":1})", "", "", "product:edit", true},
        {"list_warehouses", "{}", "GET", "/api/warehouses", "stock:view"},
        {"create_warehouse", std::string(kIn), "POST", "/api/warehouses", "stock:edit", true},
        {"update_warehouse", R"({"id":1,"input":{}})", "PUT", "/api/warehouses/1", "stock:edit", true},
        {"delete_warehouse", R"({"id":1})", "DELETE", "/api/warehouses/1", "stock:delete", true},
        {"list_product_stock", "{}", "GET", "/api/stock", "stock:view"},
        {"list_low_stock", "{}", "GET", "/api/stock/low", "stock:view"},
        {"reserve_stock", R"({"productId":1,"shopId":1,"qty":1})", "", "", "stock:movement", true},
        {"release_stock", R"({"productId":1,"shopId":1,"qty":1})", "", "", "stock:movement", true},
        {"list_stock_movements", "{}", "GET", "/api/stock-movements", "stock:view"},
        {"create_stock_movement", R"({"input":{"movement_type":"incoming"}})", "POST", "/api/stock-movements",
         "stock:create", true},
        {"create_stock_movement", R"({"input":{"movement_type":"outgoing"}})", "POST", "/api/stock-movements",
         "stock:movement", true},
        // orders
        {"list_orders", "{}", "GET", "/api/orders", "order:view"},
        {"create_order", std::string(kIn), "POST", "/api/orders", "order:create", true},
        {"update_order", R"({"id":1,"input":{}})", "PUT", "/api/orders/1", "order:edit", true},
        {"delete_order", R"({"id":1})", "DELETE", "/api/orders/1", "order:delete", true},
        {"update_order_status", R"({"id":1,"status":"new","comment":""})", "POST", "/api/orders/1/status",
         "order:change_status", true},
        {"list_order_status_history", R"({"orderId":1})", "", "", "order:view"},
        {"refresh_overdue_orders", "{}", "", "", "order:change_status", true},
        {"list_order_items", R"({"orderId":1})", "", "", "order:view"},
        {"set_order_items", R"({"orderId":1,"items":[]})", "", "", "order:edit", true},
        {"list_factory_requests", R"({"orderId":null})", "", "", "order:view"},
        {"create_factory_request", R"({"orderId":1})", "", "", "order:edit", true},
        {"update_factory_request_status", R"({"id":1,"status":"x"})", "", "", "order:edit", true},
        {"delete_factory_request", R"({"id":1})", "", "", "order:edit", true},
        // pipeline
        {"list_leads", "{}", "GET", "/api/leads", "lead:view"},
        {"create_lead", std::string(kIn), "POST", "/api/leads", "lead:create", true},
        {"update_lead", R"({"id":1,"input":{}})", "PUT", "/api/leads/1", "lead:edit", true},
        {"delete_lead", R"({"id":1})", "DELETE", "/api/leads/1", "lead:delete", true},
        {"convert_lead", R"({"id":1,"input":{}})", "POST", "/api/leads/1/convert", "lead:convert", true},
        {"list_lead_interactions", R"({"leadId":1})", "", "", "lead:view"},
        {"create_interaction", std::string(kIn), "", "", "lead:edit", true},
        {"update_interaction", R"({"id":1,"input":{}})", "", "", "lead:edit", true},
        {"complete_interaction", R"({"id":1})", "", "", "lead:edit", true},
        {"delete_interaction", R"({"id":1})", "", "", "lead:edit", true},
        {"list_tasks", "{}", "GET", "/api/tasks", "task:list"},
        {"create_task", std::string(kIn), "POST", "/api/tasks", "task:create", true},
        {"update_task", R"({"id":1,"input":{}})", "PUT", "/api/tasks/1", "task:update", true},
        {"complete_task", R"({"id":1})", "POST", "/api/tasks/1/complete", "task:update", true},
        {"delete_task", R"({"id":1})", "DELETE", "/api/tasks/1", "task:delete", true},
        {"create_deal_stage", std::string(kIn), "POST", "/api/deal-stages", "admin:settings", true},
        {"update_deal_stage", R"({"id":1,"input":{}})", "PUT", "/api/deal-stages/1", "admin:settings", true},
        {"delete_deal_stage", R"({"id":1})", "DELETE", "/api/deal-stages/1", "admin:settings", true},
        // industry: once a profile is selected
        {"apply_profile", R"({"id":"retail/shop"})", "", "", "admin:settings", true},
        {"profiles_update", "{}", "", "", "admin:settings", true},
        // reports
        {"revenue_report", "{}", "GET", "/api/reports/revenue", "report:view"},
        {"top_products_report", "{}", "GET", "/api/reports/top-products", "report:view"},
        {"revenue_trend_report", "{}", "GET", "/api/reports/revenue-trend", "report:view"},
        {"dashboard_summary_report", "{}", "GET", "/api/reports/mobile-summary", "report:view"},
        // custom fields: definitions, and values with the rights of the record they belong to
        {"create_custom_field", std::string(kIn), "POST", "/api/custom-fields", "admin:custom_fields", true},
        {"update_custom_field", R"({"id":1,"input":{}})", "PUT", "/api/custom-fields/1", "admin:custom_fields", true},
        {"delete_custom_field", R"({"id":1})", "DELETE", "/api/custom-fields/1", "admin:custom_fields", true},
        {"get_custom_field_values", of("order"), "GET", "/api/custom-fields/values/order/1", "order:view"},
        {"get_custom_field_values", of("lead"), "GET", "/api/custom-fields/values/lead/1", "lead:view"},
        {"get_custom_field_values", of("product"), "GET", "/api/custom-fields/values/product/1", "product:view"},
        {"get_custom_field_values", of("warehouse"), "GET", "/api/custom-fields/values/warehouse/1", "stock:view"},
        {"set_custom_field_values", values("order"), "PUT", "/api/custom-fields/values/order/1", "order:edit", true},
        {"set_custom_field_values", values("lead"), "PUT", "/api/custom-fields/values/lead/1", "lead:edit", true},
        {"set_custom_field_values", values("product"), "PUT", "/api/custom-fields/values/product/1", "product:edit",
         true},
        {"set_custom_field_values", values("warehouse"), "PUT", "/api/custom-fields/values/warehouse/1",
         "stock:edit", true},
    };
}

std::vector<Ungated> ungated_table() {
    constexpr std::string_view kCard = "clients have no codename: anyone signed in";
    constexpr std::string_view kClientValues = "a client's values: anyone signed in, phone fields masked";
    constexpr std::string_view kOwn = "the owner of the card or client:approve_contact, checked on the card";
    constexpr std::string_view kDirectory = "read by anyone signed in; changed with admin:settings";
    return {
        {"list_clients", "{}", "GET", "/api/clients", true, kCard},
        {"list_clients_first", "{}", "GET", "/api/clients/first", true, kCard},
        {"create_client", std::string(kIn), "POST", "/api/clients", true, kCard},
        {"update_client", R"({"id":1,"input":{}})", "PUT", "/api/clients/1", true, kCard},
        {"delete_client", R"({"id":1})", "DELETE", "/api/clients/1", true, kCard},
        {"find_client_duplicates", "{}", "GET", "/api/clients/duplicates", true, kCard},
        {"search_clients_by_phone", R"({"phone":"1"})", "GET", "/api/clients/search", true, kCard},
        {"get_org_company", "{}", "", "", true, "the requisites the documents print"},
        {"add_attachment",
         R"({"input":{"entity_type":"client","entity_id":1,"source_path":"/nonexistent/a","file_name":"a"}})", "",
         "", true, kCard},
        {"list_attachments", R"({"entityType":"client","entityId":1})", "", "", true, kCard},
        {"add_attachment_bytes",
         R"({"input":{"entity_type":"client","entity_id":1,"file_name":"a","data_base64":"YQ=="}})", "POST",
         "/api/attachments", true, kCard,
         R"({"entity_type":"client","entity_id":1,"file_name":"a","data_base64":"YQ=="})"},
        {"get_custom_field_values", R"({"entityType":"client","entityId":1})", "GET",
         "/api/custom-fields/values/client/1", true, kClientValues},
        {"set_custom_field_values", R"({"entityType":"client","entityId":1,"values":{}})", "PUT",
         "/api/custom-fields/values/client/1", true, kClientValues},
        {"client_contact_access", R"({"clientId":1})", "", "", true, "the viewer's own access to the card"},
        {"decide_client_contact_request", R"({"requestId":1,"approve":true})", "", "", true, kOwn},
        {"cancel_contact_request", R"({"requestId":1})", "", "", true, "the requester's own request"},
        {"list_client_contact_requests", "{}", "", "", true, "the viewer's own requests"},
        {"log_contact_view", R"({"clientId":1})", "", "", true, "the viewer's own disclosure entry"},
        {"grant_client_contact", R"({"clientId":1,"userId":1})", "", "", true, kOwn},
        {"revoke_client_contact", R"({"clientId":1,"userId":1})", "", "", true, kOwn},
        {"list_client_contact_grants", "{}", "", "", true, "all with client:approve_contact, else the own"},
        {"list_collab_sessions", "{}", "", "", true, "the viewer's own sessions"},
        {"end_collab_session", R"({"sessionId":1})", "", "", true, "the organiser and the accepted participants"},
        {"my_contact_access_overview", "{}", "", "", true, "the viewer's own figures"},
        {"refresh_expired_contact_access", "{}", "", "", true, "only ends what has run out"},
        {"list_shops", "{}", "GET", "/api/shops", true, kDirectory},
        {"list_deal_stages", "{}", "GET", "/api/deal-stages", true, kDirectory},
        {"list_profiles", "{}", "", "", false, "the onboarding lists the presets before any choice"},
        {"profile_status", "{}", "", "", true, "read after the sign-in"},
        {"get_profile", "{}", "", "", false, "the frame behind the sign-in draws it"},
        {"legal_documents", "{}", "", "", false, "the licence and privacy texts"},
        {"legal_consent_status", "{}", "", "", true, "the consent is somebody's"},
        {"legal_accept_consent", "{}", "", "", true, "names who gave it"},
        {"list_custom_fields", "{}", "GET", "/api/custom-fields", true, "definitions, not business rows"},
        {"list_backups", "{}", "", "", true, "the copies beside the database; restoring or deleting one is a setting"},
        {"backup_db", R"({"manual":true})", "", "", true, "a copy adds and changes nothing"},
    };
}

// "/api/leads/:id/convert" against "/api/leads/1/convert".
bool matches(std::string_view pattern, std::string_view target) {
    auto segments = [](std::string_view s) {
        std::vector<std::string_view> out;
        for (std::size_t at = 0; at <= s.size();) {
            std::size_t next = s.find('/', at);
            if (next == std::string_view::npos) next = s.size();
            out.push_back(s.substr(at, next - at));
            at = next + 1;
        }
        return out;
    };
    auto p = segments(pattern), t = segments(target);
    if (p.size() != t.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (!p[i].starts_with(':') && p[i] != t[i]) return false;
    return true;
}

class RightsTable : public test::ClientsApp {
protected:
    void SetUp() override {
        ClientsApp::SetUp();
        owner();
        plain_ = make_user("plain");
        watcher_ = make_user("watcher");
        assign(watcher_, count("SELECT id FROM roles WHERE name = 'Наблюдатель'"));
        plain_token_ = token_for("plain", "pw");
        watcher_token_ = token_for("watcher", "pw");
        exec("INSERT INTO attachments (record_uid, entity_type, entity_id, file_name, stored_name, created_at, "
             "updated_at) VALUES ('a-1', 'lead', 1, 'a.txt', 'missing.txt', 't', 't')");
        attachment_ = count("SELECT MAX(id) FROM attachments");
        // The presets serve (no folder), and a profile is already chosen.
        auto store = profiles::init_profiles_store({{}, profiles_.path() / "profiles"},
                                                   profiles_.path() / "profile.json", false);
        ASSERT_TRUE(store) << store.error().display();
        state().profiles = *store;
        (*store)->selection.write()->selected = "retail/shop";
    }
    // What the role grants, read from the seeded catalogue.
    std::set<std::string> observer_grants() {
        std::set<std::string> out;
        auto db = lock_db(state());
        auto st = db->query(
            "SELECT p.codename FROM role_permissions rp JOIN permissions p ON p.id = rp.permission_id "
            "JOIN roles r ON r.id = rp.role_id WHERE r.name = 'Наблюдатель' AND rp.denied = 0");
        EXPECT_TRUE(st);
        while (st && *st->step()) out.insert(st->col_text(0));
        return out;
    }
    // Every business row there is, so a refusal can be shown to write nothing.
    std::int64_t business_rows() {
        return count(
            "SELECT (SELECT COUNT(*) FROM clients) + (SELECT COUNT(*) FROM companies) + (SELECT COUNT(*) FROM contacts)"
            " + (SELECT COUNT(*) FROM shops) + (SELECT COUNT(*) FROM products) + (SELECT COUNT(*) FROM categories)"
            " + (SELECT COUNT(*) FROM warehouses) + (SELECT COUNT(*) FROM stock_movements)"
            " + (SELECT COUNT(*) FROM orders) + (SELECT COUNT(*) FROM factory_requests)"
            " + (SELECT COUNT(*) FROM leads) + (SELECT COUNT(*) FROM interactions) + (SELECT COUNT(*) FROM tasks)"
            " + (SELECT COUNT(*) FROM deal_stages) + (SELECT COUNT(*) FROM custom_fields)"
            " + (SELECT COUNT(*) FROM custom_field_values) + (SELECT COUNT(*) FROM attachments)"
            " + (SELECT COUNT(*) FROM client_contact_requests) + (SELECT COUNT(*) FROM client_contact_grant_scopes)"
            " + (SELECT COUNT(*) FROM audit_log)");
    }
    static std::string refusal_of(const Row& r) {
        return fmt::format("доступ запрещён: {}", r.refusal.empty() ? r.codename : r.refusal);
    }
    // The route gets the command's record (its "input" or "values") as its body, or the other
    // arguments but the path's id.
    test::HttpReply route(const Row& r, const std::string& token) {
        if (r.method != "POST" && r.method != "PUT") return rest(r.method, r.target, token);
        Json args = Json::parse(r.args);
        Json body = args.contains("input") ? args["input"] : args.contains("values") ? args["values"] : args;
        if (!args.contains("input") && !args.contains("values")) body.erase("id");
        return rest(r.method, r.target, token, body.dump());
    }

    test::TempDir profiles_;
    std::int64_t plain_ = 0, watcher_ = 0, attachment_ = 0;
    std::string plain_token_, watcher_token_;
};

TEST_F(RightsTable, EveryCommandAndRouteOfTheBuiltPartsHasARow) {
    ops::Registry parts(users::make_gate());
    clients::register_clients_operations(parts);
    access::register_access_operations(parts);
    access::register_request_operations(parts);
    access::register_grant_operations(parts);
    access::register_collab_operations(parts);
    access::register_scope_operations(parts);
    access::register_overview_operations(parts);
    catalog::register_catalog_operations(parts);
    catalog::register_stock_operations(parts);
    orders::register_orders_operations(parts);
    orders::register_order_lines_operations(parts);
    pipeline::register_lead_operations(parts);
    pipeline::register_task_operations(parts);
    industry::register_profile_operations(parts);
    industry::register_profile_update_operations(parts);
    industry::register_legal_operations(parts);
    reports::register_report_operations(parts);
    customfields::register_custom_field_operations(parts);
    exchange::register_backup_operations(parts);

    const auto rows = rights_table(attachment_);
    const auto open = ungated_table();
    std::set<std::string_view> names;
    for (const auto& r : rows) names.insert(r.command);
    for (const auto& u : open) names.insert(u.command);
    auto has_route = [&](std::string_view method, std::string_view pattern) {
        for (const auto& r : rows)
            if (r.method == method && matches(pattern, r.target)) return true;
        for (const auto& u : open)
            if (u.method == method && matches(pattern, u.target)) return true;
        return false;
    };
    std::size_t seen = 0;
    for (const auto& e : parts.entries()) {
        ++seen;
        if (!e.spec.name.empty()) {
            EXPECT_TRUE(names.contains(e.spec.name)) << e.spec.name << " has no row in the rights table";
        }
        if (e.spec.route) {
            EXPECT_TRUE(has_route(e.spec.route->method, e.spec.route->pattern))
                << e.spec.route->method << " " << e.spec.route->pattern << " has no row in the rights table";
        }
        // A codename the guard checks is the one the table names for it.
        if (!e.spec.codename.empty()) {
            bool named = false;
            for (const auto& r : rows) named = named || (r.command == e.spec.name && r.codename == e.spec.codename);
            EXPECT_TRUE(named) << e.spec.name << " is guarded by " << e.spec.codename << ", not as the table says";
        }
    }
    EXPECT_GT(seen, 100u);
    // And every row names a declared command.
    std::set<std::string_view> declared;
    for (const auto& e : parts.entries()) declared.insert(e.spec.name);
    for (std::string_view n : names) EXPECT_TRUE(declared.contains(n)) << n;
}

TEST_F(RightsTable, AUserWithoutTheCodenameIsRefusedByCommandAndByRoute) {
    sign_in("plain", "pw");
    const std::int64_t before = business_rows();
    for (const Row& r : rights_table(attachment_)) {
        SCOPED_TRACE(fmt::format("{} {}", r.command, r.args));
        auto reply = call(r.command, r.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.message(), refusal_of(r));
        if (r.method.empty()) continue;
        auto answer = route(r, plain_token_);
        EXPECT_EQ(answer.status, 403) << r.method << " " << r.target << ": " << answer.body;
        EXPECT_EQ(error_of(answer), refusal_of(r)) << r.method << " " << r.target;
    }
    EXPECT_EQ(business_rows(), before);
    EXPECT_EQ(profiles::selected_profile_id(*state().profiles), "retail/shop");
}

TEST_F(RightsTable, TheObserverWritesNothingAndReadsWhatItsRoleGrants) {
    const std::set<std::string> grants = observer_grants();
    ASSERT_TRUE(grants.contains("order:view")) << "the role is seeded";
    sign_in("watcher", "pw");
    const std::int64_t before = business_rows();
    for (const Row& r : rights_table(attachment_)) {
        SCOPED_TRACE(fmt::format("{} {}", r.command, r.args));
        // Every write a codename guards is refused to the read-only role.
        const bool refused = r.write || !grants.contains(std::string(r.codename));
        auto reply = call(r.command, r.args);
        if (refused) {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.message(), refusal_of(r));
        } else {
            EXPECT_FALSE(reply.message().starts_with("доступ запрещён")) << reply.message();
        }
        if (r.method.empty()) continue;
        auto answer = route(r, watcher_token_);
        if (refused) {
            EXPECT_EQ(answer.status, 403) << r.method << " " << r.target << ": " << answer.body;
            EXPECT_EQ(error_of(answer), refusal_of(r));
        } else {
            EXPECT_NE(answer.status, 403) << r.method << " " << r.target << ": " << answer.body;
        }
    }
    EXPECT_EQ(business_rows(), before);
}

TEST_F(RightsTable, WaysInWithoutACodenameStillNeedSomebodySignedIn) {
    ok("logout");
    for (const Ungated& u : ungated_table()) {
        SCOPED_TRACE(fmt::format("{} ({})", u.command, u.why));
        if (u.signed_in) {
            EXPECT_EQ(call(u.command, u.args).message(), "требуется авторизация: требуется вход в систему");
        }
        if (!u.method.empty()) {
            bool with_body = u.method == "POST" || u.method == "PUT";
            auto body = with_body ? std::optional<std::string_view>(u.body) : std::nullopt;
            EXPECT_EQ(rest(u.method, u.target, {}, body).status, 401);
        }
    }
    // Nobody signed in is refused a guarded write as well.
    EXPECT_EQ(call("apply_profile", R"({"id":"beauty/salon"})").message(),
              "требуется авторизация: требуется вход в систему");
    EXPECT_EQ(profiles::selected_profile_id(*state().profiles), "retail/shop");
}

TEST_F(RightsTable, AnySignedInUserMakesTheFirstProfileChoiceAndOnlyTheSettingsRightALaterOne) {
    state().profiles->selection.write()->selected.reset();
    ok("logout");
    EXPECT_EQ(call("apply_profile", R"({"id":"beauty/salon"})").message(),
              "требуется авторизация: требуется вход в систему");
    EXPECT_FALSE(profiles::selected_profile_id(*state().profiles));
    // The first run, also of an installation that joined by invite: whoever signs in chooses.
    sign_in("watcher", "pw");
    EXPECT_EQ(ok("apply_profile", R"({"id":"beauty/salon"})")["id"], "beauty/salon");
    EXPECT_EQ(call("apply_profile", R"({"id":"retail/shop"})").message(), "доступ запрещён: admin:settings");
    EXPECT_EQ(call("profiles_update").message(), "доступ запрещён: admin:settings");
    user_with("settler", {"admin:settings"});
    sign_in("settler", "pw");
    EXPECT_EQ(ok("apply_profile", R"({"id":"retail/shop"})")["id"], "retail/shop");
    EXPECT_EQ(profiles::selected_profile_id(*state().profiles), "retail/shop");
}

}  // namespace
