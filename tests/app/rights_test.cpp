// The rights table: every command and route of the built business parts with the codename that
// guards it, tried by command and by route against a signed-in user without any role and
// against the built-in roles "Наблюдатель", "Менеджер по продажам" and "Руководитель", each on
// a fresh installation. Both roads refuse alike, and a refusal writes nothing: no row and no
// file. The table is checked against the operations the parts declare, so a new command or
// route without a row fails here.
#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "access/operations.h"
#include "catalog/operations.h"
#include "clients/clients_app.h"
#include "clients/operations.h"
#include "customfields/operations.h"
#include "docs/operations.h"
#include "docs/routes_operations.h"
#include "exchange/backup_operations.h"
#include "exchange/csv_operations.h"
#include "exchange/journal_operations.h"
#include "industry/operations.h"
#include "notify/notification_operations.h"
#include "notify/operations.h"
#include "orders/operations.h"
#include "pipeline/operations.h"
#include "profiles/store.h"
#include "reports/operations.h"
#include "shell/builtin_commands.h"
#include "users/gate.h"

using namespace tarvik;
using json::Json;

namespace {

// One way in (a command, its route, or both) and the codename that decides it.
struct Row {
    std::string_view command;  // empty: a route alone
    // JSON text with the command's argument names. For a row with a POST or PUT route the body is
    // cut out of this same text by route(), so it has to parse as a JSON object.
    std::string args;          // the command's arguments
    // Compared letter for letter with the declared route's method, so it is written in capitals.
    // POST and PUT also make route() send a body.
    std::string_view method;   // empty: no route
    // Serves twice: it is the path really requested, and matches() holds it against the declared
    // pattern. It therefore needs as many segments as the pattern, with a real value in each ":"
    // place.
    std::string target;        // the route's path, ids filled in
    // Used three ways: looked up in the role's grants, compared with the codename the operation
    // declares, and printed as the expected refusal text unless the row brings a text of its own.
    std::string_view codename;
    // Marks the row as one the observer has to be refused whatever the grants say. It is not
    // derived from the method or the name, so a new changing row must set it by hand, or the
    // observer's check passes it by.
    bool write = false;
    // Replaces the codename whichever of the two rights is missing, because refusal_of() looks at
    // this text first.
    std::string_view refusal = {};  // the text after "доступ запрещён: " where it is not the codename
    // Example: exporting leads names lead:view and then lead:export. A user with neither is told
    // "lead:view", one with lead:view alone is told "lead:export", and one with both is let
    // through.
    std::string_view then = {};     // a second codename the work asks for once the first is held
};

// Ways in that no codename guards, and why.
struct Ungated {
    // Goes into one set of names together with the commands of the rights table, so a command
    // counts as covered when it stands in either.
    std::string_view command;
    std::string args;
    std::string_view method;
    std::string target;
    // Decides only what the command is expected to answer. The route check expects 401 without
    // looking at this flag, which fits because the rows marked false name no route.
    bool signed_in;  // nobody signed in is refused; otherwise open to anybody (declared ops::Open)
    // Read by people: it is printed in the trace of a failing row and takes part in no comparison.
    std::string_view why;
    // Sent for POST and PUT alone. The attachment upload brings its own record here, while the
    // reading rows leave the default and send nothing.
    std::string_view body = "{}";  // the route's body: one its frame reads, which it does before the token
};

// An empty record is enough where the right is what is tested: a user without it is refused before
// the contents matter, and for a holder the test accepts an error about the contents. route()
// unwraps it, so the body becomes {}.
constexpr std::string_view kIn = R"({"input":{}})";

// The ids the rows name: a lead's attachment, a client and a client's attachment (with its file).
struct Ids {
    // Zero until SetUp() has filled them in. The tables are built from them afterwards, inside the
    // tests, so a table built before SetUp() would name records that do not exist.
    std::int64_t attachment = 0, client = 0, client_attachment = 0;
};

// Builds the table afresh on each call, since the ids are known only once the installation is
// prepared. Arguments and targets are owned strings because many are formatted here; the other
// text fields are views of literals and stay valid after the return.
std::vector<Row> rights_table(const Ids& ids) {
    const std::int64_t attachment = ids.attachment;
    // Doubled braces are how fmt writes a single one: an attachment with id 7 gives {"id":7}.
    const std::string att = fmt::format(R"({{"id":{}}})", attachment);
    const std::string client_att = fmt::format(R"({{"id":{}}})", ids.client_attachment);
    // The id as text, since it is pasted both into JSON arguments and onto the end of route paths
    // such as "/api/clients/" + client.
    const std::string client = std::to_string(ids.client);
    // The source path is made up. A user with client:edit may therefore fail over the file, which
    // the test allows; a user without it must get the rights refusal and not a word about the
    // path.
    const std::string client_file = fmt::format(
        R"({{"input":{{"entity_type":"client","entity_id":{},"source_path":"/nonexistent/a","file_name":"a"}}}})",
        ids.client);
    const std::string client_bytes = fmt::format(
        R"({{"input":{{"entity_type":"client","entity_id":{},"file_name":"a.txt","data_base64":"YQ=="}}}})", ids.client);
    // A filled-in record where other rows make do with kIn. It is pasted under "input" for the
    // command, and route() takes the same object out again as the body.
    const std::string client_in = R"({"full_name":"Пётр","phone":"+7 900 111-22-33"})";
    auto export_of = [](std::string_view entity) { return fmt::format(R"({{"entity":"{}"}})", entity); };
    // In a raw string \r\n stays as backslash and letter, and the JSON parser turns it into real
    // line breaks. The text then holds a header line and one client line. The entity decides the
    // right: the same command asks for product:edit on products and lead:import on leads.
    const std::string csv_clients = R"({"entity":"clients","text":"full_name;phone\r\nПётр;+79001112233\r\n"})";
    // Lead 1 is also the id that the attachment row inserted by SetUp() hangs on. The same command
    // appears above with a client and client:edit, so the pair shows that the right follows
    // entity_type.
    const std::string lead_file =
        R"({"input":{"entity_type":"lead","entity_id":1,"source_path":"/nonexistent/a","file_name":"a"}})";
    const std::string lead_bytes =
        R"({"input":{"entity_type":"lead","entity_id":1,"file_name":"a","data_base64":"YQ=="}})";
    // The values are left empty on purpose: the entity type alone is meant to pick the right. For
    // "order" the command gets {"entityType":"order","entityId":1,"values":{}}, while the route
    // gets {} as its body and takes type and id from the path.
    auto values = [](std::string_view type) {
        return fmt::format(R"({{"entityType":"{}","entityId":1,"values":{{}}}})", type);
    };
    // The reading twin of values(), without the "values" member. Its rows go by GET, so the route
    // sends no body at all.
    auto of = [](std::string_view type) { return fmt::format(R"({{"entityType":"{}","entityId":1}})", type); };
    // One command may stand in several rows when its arguments change the right: an incoming stock
    // movement asks for stock:create, an outgoing one for stock:movement. Rows are tried in this
    // order on one installation, and one that is allowed really runs, so later rows meet what
    // earlier ones left behind.
    return {
        // clients: the cards, their values and attachments, companies, contacts, the own
        // organisation, a lead's attachments
        {"create_client", fmt::format(R"({{"input":{}}})", client_in), "POST", "/api/clients", "client:create", true},
        {"update_client", fmt::format(R"({{"id":{},"input":{}}})", client, client_in), "PUT", "/api/clients/" + client,
         "client:edit", true},
        {"delete_client", fmt::format(R"({{"id":{}}})", client), "DELETE", "/api/clients/" + client, "client:delete",
         true},
        {"import_csv", csv_clients, "", "", "client:create", true},
        {"set_custom_field_values", fmt::format(R"({{"entityType":"client","entityId":{},"values":{{}}}})", client),
         "PUT", "/api/custom-fields/values/client/" + client, "client:edit", true},
        {"add_attachment", client_file, "", "", "client:edit", true},
        {"add_attachment_bytes", client_bytes, "", "", "client:edit", true},
        {"delete_attachment", client_att, "", "", "client:edit", true},
        {"set_attachment_sync", fmt::format(R"({{"id":{},"enabled":false}})", ids.client_attachment), "", "",
         "client:edit", true},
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
        // backups: the path is checked only after the right; a copy pushes the oldest out
        {"delete_backup", R"({"path":"/nonexistent/a.db"})", "", "", "admin:settings", true},
        {"restore_backup", R"({"path":"/nonexistent/a.db"})", "", "", "admin:settings", true},
        {"backup_db", R"({"manual":true})", "", "", "admin:settings", true},
        {"list_backups", "{}", "", "", "admin:settings"},
        // exports and imports: an export shows its rows
        {"export_csv", export_of("products"), "", "", "product:view"},
        {"export_csv", export_of("leads"), "", "", "lead:view", false, {}, "lead:export"},
        {"export_csv", export_of("orders"), "", "", "order:view", false, {}, "order:export"},
        {"import_csv", R"({"entity":"products","text":""})", "", "", "product:edit", true},
        {"import_csv", R"({"entity":"leads","text":""})", "", "", "lead:import", true},
        {"xlsx_journal_import", R"({"cfg":{"sheet":"Лист1","dry_run":false}})", "", "", "order:create", true, {},
         "client:create"},
        // documents: each shows an order, the journal all of them, the revenue the report
        {"export_order_blank", R"({"orderId":1})", "GET", "/api/orders/1/blank", "order:view"},
        {"export_delivery_note", R"({"orderId":1})", "GET", "/api/orders/1/delivery-note", "order:view"},
        {"export_invoice", R"({"orderId":1})", "GET", "/api/orders/1/invoice", "order:view"},
        {"export_visit_card", R"({"orderId":1})", "GET", "/api/orders/1/visit-card", "order:view"},
        {"export_work_order", R"({"orderId":1})", "GET", "/api/orders/1/work-order", "order:view"},
        {"export_document", R"({"documentType":"invoice","orderId":1})", "", "", "order:view"},
        {"export_korfa_label", R"({"orderId":1})", "", "", "order:view"},
        {"export_korfa_label_sheet", R"({"orderIds":[1]})", "", "", "order:view"},
        {"export_korfa_delivery_sheet", R"({"orderIds":[1]})", "", "", "order:view"},
        {"export_korfa_driver_list", R"({"orderIds":[1]})", "", "", "order:view"},
        {"export_korfa_packer_list", R"({"orderIds":[1]})", "", "", "order:view"},
        {"export_korfa_sales_journal", "{}", "", "", "order:export"},
        {"export_revenue_pdf", "{}", "GET", "/api/reports/revenue-pdf", "report:view"},
        {"set_pdf_browser_path", R"({"path":null})", "", "", "admin:settings", true},
        // mail and notices: a letter to anyone, the logs of who got what, the reminders
        {"send_email", R"({"req":{"recipient":"a@example.test","subject":"s","body":"b"}})", "", "", "email:send",
         true},
        {"send_test_email", R"({"recipient":"a@example.test"})", "", "", "admin:integrations", true},
        {"verify_email_connection", "{}", "", "", "admin:integrations"},
        {"get_email_settings", "{}", "", "", "admin:integrations"},
        {"set_email_settings", R"({"settings":{}})", "", "", "admin:integrations", true},
        {"list_email_logs", "{}", "", "", "admin:integrations"},
        {"list_notification_logs", "{}", "", "", "admin:integrations"},
        {"run_task_reminders", "{}", "", "", "admin:integrations", true},
        {"get_notify_settings", "{}", "", "", "admin:integrations"},
        {"set_notify_settings", R"({"settings":{}})", "", "", "admin:integrations", true},
        {"test_notify_channel", R"({"channel":"email"})", "", "", "admin:integrations", true},
        {"test_telegram", "{}", "", "", "admin:integrations", true},
        // the installation's look (its own picture) and the device card
        {"set_ui_settings", R"({"settings":{"logo":"data:image/png;base64,iVBORw0KGgo="}})", "", "", "admin:settings",
         true},
        {"set_ui_settings", R"({"settings":{"auto_backup":false}})", "", "", "admin:settings", true},
        {"set_config", R"({"config":{"device_name":"Касса 1"}})", "", "", "admin:sync", true},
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

// Some commands here also stand in rights_table() with other arguments: set_ui_settings is open to
// a signed-in user for a theme but needs admin:settings for the logo, and export_csv is listed
// here for clients alone. When a command gains a guarded case, add a row there and keep this one
// for the case that stays open.
std::vector<Ungated> ungated_table() {
    // These shared reasons are constexpr views of string literals, so the rows may keep pointing
    // at them after this function has returned.
    constexpr std::string_view kCard = "clients are seen by anyone signed in, phones masked";
    constexpr std::string_view kClientValues = "a client's values: read as the client, phone fields masked";
    // No codename can be named in a table for these, because the answer depends on who owns the
    // particular card.
    constexpr std::string_view kOwn = "the owner of the card or client:approve_contact, checked on the card";
    // The changing half of these directories is in rights_table(): create, update and delete for
    // shops and for deal stages, each under admin:settings.
    constexpr std::string_view kDirectory = "read by anyone signed in; changed with admin:settings";
    return {
        {"list_clients", "{}", "GET", "/api/clients", true, kCard},
        {"list_clients_first", "{}", "GET", "/api/clients/first", true, kCard},
        {"find_client_duplicates", "{}", "GET", "/api/clients/duplicates", true, kCard},
        {"search_clients_by_phone", R"({"phone":"1"})", "GET", "/api/clients/search", true, kCard},
        {"get_org_company", "{}", "", "", true, "the requisites the documents print"},
        {"list_attachments", R"({"entityType":"client","entityId":1})", "", "", true, kCard},
        {"add_attachment_bytes",
         R"({"input":{"entity_type":"client","entity_id":1,"file_name":"a","data_base64":"YQ=="}})", "POST",
         "/api/attachments", true, kCard,
         R"({"entity_type":"client","entity_id":1,"file_name":"a","data_base64":"YQ=="})"},
        {"get_custom_field_values", R"({"entityType":"client","entityId":1})", "GET",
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
        {"export_csv", R"({"entity":"clients"})", "", "", true, kCard},
        {"export_csv_template", R"({"entity":"clients"})", "", "", true, "the header line alone"},
        {"xlsx_journal_presets", "{}", "", "", true, "the column layouts a journal may have"},
        {"xlsx_journal_preview", R"({"bytes":[],"presetSlug":"x"})", "", "", true, "reads the file it is given"},
        {"pdf_engine_status", "{}", "", "", true, "whether documents can be printed"},
        {"print_documents", "{}", "", "", true, "which documents the profile offers after an order"},
        {"email_draft_for", R"({"entityType":"order","entityId":1})", "", "", true,
         "the record's own view right, checked on the record"},
        {"health", "{}", "", "", false, "the badge before the sign-in"},
        {"get_config", "{}", "", "", true, "the device card without its keys"},
        {"database_health", "{}", "", "", true, "whoever works with the data is told it is damaged"},
        {"close_splashscreen", "{}", "", "", false, "the window's own"},
        {"get_ui_settings", "{}", "", "", false, "the look before the sign-in"},
        {"set_ui_settings", R"({"settings":{"theme_mode":"dark"}})", "", "", true,
         "the user's own look; the installation's keys need admin:settings"},
    };
}

// "/api/leads/:id/convert" against "/api/leads/1/convert".
bool matches(std::string_view pattern, std::string_view target) {
    // Cuts at each slash and keeps empty pieces, so the leading slash yields an empty first
    // segment: "/api/leads" becomes "", "api", "leads". Pattern and target are cut alike, so the
    // empty piece compares equal. The pieces are views into the argument, which has to outlive
    // them.
    auto segments = [](std::string_view s) {
        std::vector<std::string_view> out;
        // The comparison is <= so that a trailing slash still gives its empty last segment: for
        // "/a/" the start reaches 3, the length, and substr(3, 0) is valid and empty. An empty
        // string gives one empty segment by the same rule.
        for (std::size_t at = 0; at <= s.size();) {
            std::size_t next = s.find('/', at);
            // No further slash: the last segment runs to the end of the string.
            if (next == std::string_view::npos) next = s.size();
            out.push_back(s.substr(at, next - at));
            // Steps over the slash. After the last segment this is size + 1, which is what ends
            // the loop.
            at = next + 1;
        }
        return out;
    };
    auto p = segments(pattern), t = segments(target);
    // Without this "/api/leads/:id" would accept "/api/leads/1/convert", since the loop compares
    // no further than the pattern's length; with a longer pattern it would read past the target's
    // end.
    if (p.size() != t.size()) return false;
    // A ":" segment accepts whatever stands in its place, fixed words included: "/api/clients/:id"
    // also fits "/api/clients/first". Callers compare the method as well, but a row for a fixed
    // path can still stand in for a pattern of the same shape.
    for (std::size_t i = 0; i < p.size(); ++i)
        if (!p[i].starts_with(':') && p[i] != t[i]) return false;
    return true;
}

// Prepares one installation per test with the records the tables name, and offers the tools the
// tests share: users with a role, the grants behind a role, a snapshot of what is stored, and the
// translation of a command row into its route. SetUp() must finish before a table is built, and it
// leaves nobody signed in, so each test signs in whom it needs.
class RightsTable : public test::ClientsApp {
protected:
    void SetUp() override {
        // Comes first because the steps below already use the application and its database.
        ClientsApp::SetUp();
        owner();
        // Written straight into the table, past the commands, so no file comes with it and the
        // stored name points at nothing. Reading or opening it may then fail for a holder of
        // lead:view, which the test tells apart from a refusal by rights.
        exec("INSERT INTO attachments (record_uid, entity_type, entity_id, file_name, stored_name, created_at, "
             "updated_at) VALUES ('a-1', 'lead', 1, 'a.txt', 'missing.txt', 't', 't')");
        // Finds the row just inserted by its highest id, so it has to stay directly after the
        // insert: another attachment added in between would be taken for this one.
        ids_.attachment = count("SELECT MAX(id) FROM attachments");
        // A card with an attachment whose file is there, made by the owner (signed in).
        ids_.client = card("Анна", "+7 900 000-00-01");
        // Goes through the real command, unlike the lead's attachment, so that a file lies in the
        // data folder too. A refused delete_attachment can then be caught removing either the row
        // or the file. It must run before the logout below, and the new id is read from the
        // command's answer.
        ids_.client_attachment =
            ok("add_attachment_bytes",
               fmt::format(R"({{"input":{{"entity_type":"client","entity_id":{},"file_name":"b.txt",)"
                           R"("data_base64":"Yg=="}}}})",
                           ids_.client))["id"]
                .get<std::int64_t>();
        // The owner's session must not linger: a test that forgot to sign in its own user would
        // otherwise run with the owner's rights.
        ok("logout");
        // The presets serve (no folder), and a profile is already chosen.
        auto store = profiles::init_profiles_store({{}, profiles_.path() / "profiles"},
                                                   profiles_.path() / "profile.json", false);
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test goes on to
        // use a store that was not created.
        ASSERT_TRUE(store) << store.error().display();
        // The application and this function share the store from here on: the selection set on the
        // next line is what the tests later read through state().profiles. It has to be set, since
        // without a chosen profile apply_profile is open to whoever is signed in, and its row
        // under admin:settings would not hold.
        state().profiles = *store;
        (*store)->selection.write()->selected = "retail/shop";
    }
    // A user holding the built-in role, or no role at all.
    std::string user_in(const std::string& name, std::optional<std::string_view> role) {
        // Creates the account and returns its token for the routes. The commands do not use that
        // token: a test that calls them must also sign in under the same name with the password
        // "pw".
        std::int64_t u = make_user(name);
        // Without a role nothing is assigned, which is the "no role" user. count() serves here to
        // read a single number, the role's id. The name is pasted into the SQL text, so it must
        // not contain a quote.
        if (role) assign(u, count(fmt::format("SELECT id FROM roles WHERE name = '{}'", *role)));
        return token_for(name, "pw");
    }
    // What the role grants, read from the seeded catalogue.
    std::set<std::string> grants_of(std::string_view role) {
        // The expectations come from the database and not from a second list in this file.
        // Changing what a role is granted therefore needs no edit here, while changing which right
        // guards an operation does.
        std::set<std::string> out;
        // The database stays locked until this function returns, so the whole read sees one state.
        auto db = lock_db(state());
        // A role may carry rows that deny a permission; denied = 0 leaves these out, otherwise a
        // forbidden codename would count as held and the test would expect the wrong answer.
        auto st = db->query(
            "SELECT p.codename FROM role_permissions rp JOIN permissions p ON p.id = rp.permission_id "
            "JOIN roles r ON r.id = rp.role_id WHERE r.name = ?1 AND rp.denied = 0",
            role);
        // A failed query is reported but does not stop the function: the loop checks st again, and
        // the caller gets an empty set.
        EXPECT_TRUE(st);
        while (st && *st->step()) out.insert(st->col_text(0));
        return out;
    }
    // Every business row there is, the logs of mail and notices among them, so a refusal can be
    // shown to write nothing.
    std::int64_t business_rows() {
        // One sum over the tables. It cannot tell one insert plus one delete from no change, which
        // is why written() sets the change counter beside it. The audit and mail logs are counted
        // too, so a refused attempt may not leave an entry there either. A new business table has
        // to be added by hand.
        return count(
            "SELECT (SELECT COUNT(*) FROM clients) + (SELECT COUNT(*) FROM companies)"
            " + (SELECT COUNT(*) FROM contacts)"
            " + (SELECT COUNT(*) FROM shops) + (SELECT COUNT(*) FROM products) + (SELECT COUNT(*) FROM categories)"
            " + (SELECT COUNT(*) FROM warehouses) + (SELECT COUNT(*) FROM stock_movements)"
            " + (SELECT COUNT(*) FROM orders) + (SELECT COUNT(*) FROM factory_requests)"
            " + (SELECT COUNT(*) FROM leads) + (SELECT COUNT(*) FROM interactions) + (SELECT COUNT(*) FROM tasks)"
            " + (SELECT COUNT(*) FROM deal_stages) + (SELECT COUNT(*) FROM custom_fields)"
            " + (SELECT COUNT(*) FROM custom_field_values) + (SELECT COUNT(*) FROM attachments)"
            " + (SELECT COUNT(*) FROM client_contact_requests) + (SELECT COUNT(*) FROM client_contact_grant_scopes)"
            " + (SELECT COUNT(*) FROM audit_log) + (SELECT COUNT(*) FROM email_log)"
            " + (SELECT COUNT(*) FROM notification_log)");
    }
    // What the rows and files of the installation are: the rows, the change counter every insert
    // and update of a shared table moves, and the data folder's files with their sizes and times
    // (copies, exports, attachments, settings), the database's own files aside.
    std::string written() {
        // The first line is the two numbers, such as "12 40"; one line per file follows. Callers
        // compare two such texts for equality and never take them apart.
        std::string out = fmt::format("{} {}", business_rows(),
                                      count("SELECT value FROM sync_change_counter WHERE id = 1"));
        // The folder that holds the database is taken as the data folder, so a file written
        // elsewhere is not seen by this snapshot.
        const auto folder = state().db_path.parent_path();
        // Directory iteration promises no order. The sorted set makes two snapshots of the same
        // folder come out as the same text.
        std::set<std::string> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
            // The prefix also covers the files SQLite keeps beside its database, such as
            // "tarvik.db-wal", which may change without a business write. Folders are skipped as
            // well, so a new but empty one goes unnoticed.
            if (!e.is_regular_file() || e.path().filename().string().starts_with("tarvik.db")) continue;
            // Size and time together catch a file rewritten in place: new contents of the same
            // length still move the time. The path is relative to the folder, which keeps a
            // failure message short.
            files.insert(fmt::format("{} {} {}", e.path().lexically_relative(folder).string(), e.file_size(),
                                     e.last_write_time().time_since_epoch().count()));
        }
        // One file to a line, so that GoogleTest can show a failed comparison as a line-by-line
        // difference.
        for (const auto& f : files) out += "\n" + f;
        return out;
    }
    // The caller passes the codename that is really missing, first or second. It is used only when
    // the row has no wording of its own.
    static std::string refusal_of(const Row& r, std::string_view codename) {
        return fmt::format("доступ запрещён: {}", r.refusal.empty() ? codename : r.refusal);
    }
    static std::string refusal_of(const Row& r) { return refusal_of(r, r.codename); }
    // The route gets the command's record (its "input" or "values") as its body, or the other
    // arguments but the path's id.
    test::HttpReply route(const Row& r, const std::string& token) {
        // GET and DELETE carry their whole request in the path, so they go out without a body and
        // the arguments are not parsed.
        if (r.method != "POST" && r.method != "PUT") return rest(r.method, r.target, token);
        Json args = Json::parse(r.args);
        // "input" is looked for first, then "values", and otherwise the arguments themselves are
        // the body. For {"id":1,"input":{}} the body is {}, since the id is already in the target.
        Json body = args.contains("input") ? args["input"] : args.contains("values") ? args["values"] : args;
        // Applies to rows without a record: {"id":1,"status":"new","comment":""} is sent as
        // {"status":"new","comment":""}, and completing a task, {"id":1}, is sent as {}.
        if (!args.contains("input") && !args.contains("values")) body.erase("id");
        return rest(r.method, r.target, token, body.dump());
    }

    // A folder of its own for the profile store, apart from the data folder that written() walks.
    // GoogleTest builds a new fixture for each test, so no test inherits a choice from another.
    test::TempDir profiles_;
    Ids ids_;
};

// Holds the tables against the declarations in both directions: each declared command, route and
// codename must be found in them, and each command they name must be declared. Nothing is called
// here, so this says that the tables are complete; the tests below say whether they are true.
TEST_F(RightsTable, EveryCommandAndRouteOfTheBuiltPartsHasARow) {
    // A registry filled here by hand, separate from the running application's. A new part must add
    // its register call to this list, or its commands and routes are not compared with the tables
    // at all.
    ops::Registry parts(users::make_gate());
    clients::register_clients_operations(parts);
    access::register_access_operations(parts);
    access::register_request_operations(parts);
    access::register_collab_operations(parts);
    access::register_overview_operations(parts);
    catalog::register_catalog_operations(parts);
    catalog::register_stock_operations(parts);
    orders::register_orders_operations(parts);
    orders::register_lines_operations(parts);
    pipeline::register_lead_operations(parts);
    pipeline::register_task_operations(parts);
    industry::register_profile_operations(parts);
    industry::register_update_operations(parts);
    industry::register_legal_operations(parts);
    reports::register_report_operations(parts);
    customfields::register_custom_field_operations(parts);
    exchange::register_backup_operations(parts);
    exchange::register_csv_operations(parts);
    exchange::register_journal_operations(parts);
    docs::register_docs_operations(parts);
    docs::register_routes_operations(parts);
    notify::register_notify_operations(parts);
    notify::register_notification_operations(parts);
    shell::register_builtin_commands(parts);

    // Kept in a variable because has_route() and the codename check below go through the same rows
    // again for each declared entry.
    const auto rows = rights_table(ids_);
    const auto open = ungated_table();
    // Names from both tables together: at this step it matters only that somebody has decided
    // about the command, not which way.
    std::set<std::string_view> names;
    for (const auto& r : rows) names.insert(r.command);
    for (const auto& u : open) names.insert(u.command);
    // Method and path must meet in one row. A PUT on "/api/shops/:id" is not covered by the DELETE
    // row with the same path.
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
        // An entry may have a route and no command name; such an entry is judged by its route
        // alone.
        if (!e.spec.name.empty()) {
            EXPECT_TRUE(names.contains(e.spec.name)) << e.spec.name << " has no row in the rights table";
        }
        // The other way round, many commands can be reached only as commands and declare no route.
        if (e.spec.route) {
            EXPECT_TRUE(has_route(e.spec.route->method, e.spec.route->pattern))
                << e.spec.route->method << " " << e.spec.route->pattern << " has no row in the rights table";
        }
        // A codename the guard checks is the one the table names for it.
        if (!e.spec.codename.empty()) {
            // One fitting row is enough, as a command may have several with different codenames.
            // Operations that declare no codename skip this block; for them the role test is what
            // checks the right named in the table.
            bool named = false;
            // A route alone is found by its method and path.
            auto same_way = [&](const Row& r) {
                // A named entry is recognised by its name even if it has a route too. An entry
                // without a name is taken to have a route, which the next line reads without
                // asking.
                if (!e.spec.name.empty()) return r.command == e.spec.name;
                return r.method == e.spec.route->method && matches(e.spec.route->pattern, r.target);
            };
            // Only the rights table is searched. An operation that declares a codename but stands
            // solely among the ungated ones fails here, even though its name was found above.
            for (const auto& r : rows) named = named || (same_way(r) && r.codename == e.spec.codename);
            EXPECT_TRUE(named) << e.spec.name << (e.spec.route ? e.spec.route->pattern : "") << " is guarded by "
                               << e.spec.codename << ", not as the table says";
        }
    }
    // The loop proves nothing on an empty registry. This floor, at least 101 entries, makes the
    // test fail if the registrations stop delivering.
    EXPECT_GT(seen, 100u);
    // And every row names a declared command.
    std::set<std::string_view> declared;
    // The reverse check, which finds a row left behind after its command was renamed or removed.
    // It covers names and not targets, so an outdated path shows up only when the route is really
    // called.
    for (const auto& e : parts.entries()) declared.insert(e.spec.name);
    for (std::string_view n : names) EXPECT_TRUE(declared.contains(n)) << n;
}

// The four users, each on an installation of its own: no role, the observer, the seller and the
// head. A row is refused when the user lacks its codename (or the second one it asks for), by
// command and by route alike with the same text, and nothing is written then; the observer is
// refused every write. A row the user holds is not refused by rights (its made-up ids and
// inputs may well be refused otherwise).
class RightsByRole : public RightsTable, public ::testing::WithParamInterface<std::optional<std::string_view>> {};

// Walks the whole table as one user. For each row the expected answer is worked out from the
// grants, then the command and after it the route are tried, with a snapshot before each so that a
// refusal can be shown to have changed nothing.
TEST_P(RightsByRole, EachWayInIsRefusedWithoutItsRightAndARefusalWritesNothing) {
    const std::optional<std::string_view> role = GetParam();
    // Without a role the set is empty, so each row of the table is expected to be refused with its
    // first codename.
    const std::set<std::string> grants = role ? grants_of(*role) : std::set<std::string>{};
    if (role) {
        // A misspelt or missing role would also give an empty set, and the run would then quietly
        // repeat the "no role" case. order:view is a right that all three built-in roles are
        // expected to hold.
        ASSERT_TRUE(grants.contains("order:view")) << "the role is seeded";
    }
    // Comparing an empty optional with a text is simply false, so the user without a role needs no
    // separate test.
    const bool observer = role == "Наблюдатель";
    // The same user enters by two roads: the token is for the routes, and the sign-in on the next
    // line is for the commands. If the two differed, the command and route answers could not be
    // compared.
    const std::string token = user_in("member", role);
    sign_in("member", "pw");
    // The rows share one installation and one session. What an allowed row changes stays for the
    // next ones, which is why allowed rows are checked only for not being refused by rights.
    for (const Row& r : rights_table(ids_)) {
        SCOPED_TRACE(fmt::format("{} {} {}", role.value_or("no role"), r.command, r.args));
        const bool has_first = grants.contains(std::string(r.codename));
        // Most rows ask for a single right; an empty second codename counts as held.
        const bool has_then = r.then.empty() || grants.contains(std::string(r.then));
        // The last part keeps the observer apart: even if the grants covered a changing row, it
        // would still be expected to be refused. A changing role or table therefore cannot
        // silently turn the observer into a writer.
        const bool refused = !has_first || !has_then || (observer && r.write);
        // The first right is asked for first, so the text names the second only when the first is
        // held. With order:view but no order:export, exporting orders must answer "доступ
        // запрещён: order:export". For a row that is not refused the value goes unused.
        const std::string refusal = refusal_of(r, has_first ? r.then : r.codename);
        if (observer && r.write) {
            // Reports the cause itself, a right granted to the observer, beside the answer check
            // below that would show only its effect.
            EXPECT_FALSE(has_first && has_then) << "the observer holds a write";
        }

        // Taken anew for each row, since an allowed row before this one may have added rows or
        // files.
        std::string before = written();
        auto reply = finished(call(r.command, r.args));  // a job to its end: a refusal writes nothing later either
        if (refused) {
            EXPECT_FALSE(reply.ok);
            // The exact text is compared and not just the failure: with made-up ids a command
            // could also fail because the record is missing, and that would hide a right that is
            // never asked for.
            EXPECT_EQ(reply.message(), refusal);
            EXPECT_EQ(written(), before) << "a refused command wrote";
        } else {
            // Success is not required. An empty input or an unknown id may be turned down, as long
            // as the message does not begin like a refusal by rights.
            EXPECT_FALSE(reply.message().starts_with("доступ запрещён")) << reply.message();
        }
        // Commands without a route are done at this point.
        if (r.method.empty()) continue;
        // A second snapshot, because an allowed command may just have written; the route is
        // measured against the state it starts from.
        before = written();
        // The route repeats what the command has already done. After an allowed delete the record
        // may be gone by now, which is no failure here, as any status but 403 passes.
        auto answer = route(r, token);
        if (refused) {
            EXPECT_EQ(answer.status, 403) << r.method << " " << r.target << ": " << answer.body;
            // The status alone would not show which right was missing, so the route's text must
            // equal the one the command gave.
            EXPECT_EQ(error_of(answer), refusal) << r.method << " " << r.target;
            EXPECT_EQ(written(), before) << "a refused route wrote";
        } else {
            EXPECT_NE(answer.status, 403) << r.method << " " << r.target << ": " << answer.body;
        }
    }
    // Holds for each user: a refused apply_profile leaves the choice of SetUp() alone, and an
    // allowed one asks for this same profile.
    EXPECT_EQ(profiles::selected_profile_id(*state().profiles), "retail/shop");
}

// GoogleTest accepts only ASCII letters, digits and underscores in a test name, so the Russian
// role names cannot be used directly. The index follows the order of the values given below.
std::string user_name(const ::testing::TestParamInfo<std::optional<std::string_view>>& info) {
    // Must stay as long as that list and in the same order. A fifth user without a name here would
    // read past the end of the array.
    static constexpr const char* kNames[] = {"NoRole", "Observer", "Seller", "Head"};
    return kNames[info.index];
}

// Each value becomes a test with a fixture, and so an installation, of its own; what the head is
// allowed to delete is not missing for the seller. The first value, nullopt, is the user without a
// role.
INSTANTIATE_TEST_SUITE_P(FourUsers, RightsByRole,
                         ::testing::Values(std::nullopt, std::optional<std::string_view>("Наблюдатель"),
                                           std::optional<std::string_view>("Менеджер по продажам"),
                                           std::optional<std::string_view>("Руководитель")),
                         user_name);

// The counterpart of the role test for the ungated table: it shows that needing no codename does
// not mean needing no sign-in. The commands run without a session and the routes without a token.
TEST_F(RightsTable, WaysInWithoutACodenameStillNeedSomebodySignedIn) {
    ok("logout");
    for (const Ungated& u : ungated_table()) {
        SCOPED_TRACE(fmt::format("{} ({})", u.command, u.why));
        // Commands open to anybody are not called here at all; the test makes no claim about what
        // they answer.
        if (u.signed_in) {
            EXPECT_EQ(call(u.command, u.args).message(), "требуется авторизация: требуется вход в систему");
        }
        if (!u.method.empty()) {
            // Follows the same division as route(): a body for POST and PUT, none for the rest.
            // Without the right body the upload could be turned down for its form before the
            // missing token is noticed, and the status would not be 401.
            bool with_body = u.method == "POST" || u.method == "PUT";
            auto body = with_body ? std::optional<std::string_view>(u.body) : std::nullopt;
            // The empty token stands for nobody. 401 says that the caller is unknown, where the
            // role test expects 403 for a known user who lacks the right.
            EXPECT_EQ(rest(u.method, u.target, {}, body).status, 401);
        }
    }
    // Nobody signed in is refused a guarded write as well.
    EXPECT_EQ(call("apply_profile", R"({"id":"beauty/salon"})").message(),
              "требуется авторизация: требуется вход в систему");
    // The call above asked for another profile, "beauty/salon", so finding the old one shows that
    // the refused choice changed nothing.
    EXPECT_EQ(profiles::selected_profile_id(*state().profiles), "retail/shop");
}

// Follows one choice through its stages: refused while nobody is signed in, open to an observer
// while nothing is chosen, then closed to that same observer and open to a holder of
// admin:settings. The steps build on each other and cannot be reordered.
TEST_F(RightsTable, AnySignedInUserMakesTheFirstProfileChoiceAndOnlyTheSettingsRightALaterOne) {
    // Takes back the choice made in SetUp(), which puts the installation into the state before its
    // first choice.
    state().profiles->selection.write()->selected.reset();
    ok("logout");
    EXPECT_EQ(call("apply_profile", R"({"id":"beauty/salon"})").message(),
              "требуется авторизация: требуется вход в систему");
    // The refused call must not use up the first choice, or the observer below would already need
    // the right.
    EXPECT_FALSE(profiles::selected_profile_id(*state().profiles));
    // The first run, also of an installation that joined by invite: whoever signs in chooses.
    user_in("watcher", "Наблюдатель");
    // Signed in for the commands; the token user_in() returned is not needed, as this test uses no
    // route.
    sign_in("watcher", "pw");
    // The observer is refused writes in the role test, yet succeeds here: what counts for the
    // first choice is that nothing is selected, not which role asks.
    EXPECT_EQ(ok("apply_profile", R"({"id":"beauty/salon"})")["id"], "beauty/salon");
    // Same user, same session, one call later: the choice just made is what closes the door, so
    // having made it gives no right to change it.
    EXPECT_EQ(call("apply_profile", R"({"id":"retail/shop"})").message(), "доступ запрещён: admin:settings");
    EXPECT_EQ(call("profiles_update").message(), "доступ запрещён: admin:settings");
    // This user gets the one codename and no built-in role, which shows that admin:settings by
    // itself is enough for a later choice.
    user_with("settler", {"admin:settings"});
    sign_in("settler", "pw");
    EXPECT_EQ(ok("apply_profile", R"({"id":"retail/shop"})")["id"], "retail/shop");
    // Read from the store as well as from the answer, so the change is shown to have reached the
    // shared selection and replaced "beauty/salon".
    EXPECT_EQ(profiles::selected_profile_id(*state().profiles), "retail/shop");
}

}  // namespace
