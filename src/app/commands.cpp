#include "app/commands.h"

#include "access/operations.h"
#include "api/server.h"
#include "app/job_operations.h"
#include "catalog/operations.h"
#include "clients/operations.h"
#include "customfields/operations.h"
#include "exchange/backup_operations.h"
#include "industry/operations.h"
#include "notify/operations.h"
#include "orders/operations.h"
#include "pipeline/operations.h"
#include "reports/operations.h"
#include "shell/builtin_commands.h"
#include "sync/operations.h"
#include "users/gate.h"
#include "users/operations.h"

namespace tarvik::app {

namespace {

// Commands the page may call whose parts are not built yet: they answer that they are not
// available in this version.
constexpr std::string_view kComingCommands[] = {
    // documents and printing
    "export_order_blank", "export_delivery_note", "export_invoice", "export_visit_card", "export_work_order",
    "export_document", "export_revenue_pdf", "pdf_engine_status", "set_pdf_browser_path", "print_documents",
    "export_korfa_sales_journal", "export_korfa_label", "export_korfa_label_sheet", "export_korfa_delivery_sheet",
    "export_korfa_driver_list", "export_korfa_packer_list",
    // data exchange and backups
    "export_csv", "import_csv", "export_csv_template", "xlsx_journal_presets", "xlsx_journal_preview",
    "xlsx_journal_import",
    // notifications
    "get_email_settings", "set_email_settings", "email_draft_for", "send_test_email", "verify_email_connection",
    "list_email_logs", "get_notify_settings", "set_notify_settings", "test_notify_channel", "test_telegram",
    "list_notification_logs", "run_task_reminders",
};

std::shared_ptr<const ops::Registry> build_operations() {
    auto r = std::make_shared<ops::Registry>(users::make_gate());
    shell::register_builtin_operations(*r);
    users::register_users_operations(*r);
    clients::register_clients_operations(*r);
    access::register_access_operations(*r);
    access::register_request_operations(*r);
    access::register_grant_operations(*r);
    access::register_collab_operations(*r);
    access::register_scope_operations(*r);
    access::register_overview_operations(*r);
    catalog::register_catalog_operations(*r);
    catalog::register_stock_operations(*r);
    orders::register_orders_operations(*r);
    orders::register_order_lines_operations(*r);
    pipeline::register_lead_operations(*r);
    pipeline::register_task_operations(*r);
    industry::register_profile_operations(*r);
    industry::register_profile_update_operations(*r);
    industry::register_legal_operations(*r);
    notify::register_notify_operations(*r);
    reports::register_report_operations(*r);
    customfields::register_custom_field_operations(*r);
    exchange::register_backup_operations(*r);
    sync::register_sync_operations(*r);
    sync::register_invite_operations(*r);
    sync::register_relay_operations(*r);
    register_job_operations(*r);
    return r;
}

}  // namespace

std::shared_ptr<const ops::Registry> operations() {
    static const std::shared_ptr<const ops::Registry> built = build_operations();
    return built;
}

std::shared_ptr<const shell::CommandTable> command_table() {
    static const auto built = std::make_shared<const shell::CommandTable>(operations(), kComingCommands);
    return built;
}

std::shared_ptr<api::Router> build_api_router() {
    auto router = std::make_shared<api::Router>();
    api::register_health_route(*router);
    router->add_operations(*operations());
    return router;
}

}  // namespace tarvik::app
