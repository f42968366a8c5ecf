/*
 * Gathers the operations that the program's parts declare into one registry and derives both the
 * page's command table and the REST routes from it, so a single declaration serves both. The
 * registry and the command table are each built on first use and then shared as const, while a
 * router is made anew on each call. At start, run() asks for the command table before it touches
 * any data, and that builds the registry too.
 */
#include "app/commands.h"

#include <span>

#include "access/operations.h"
#include "api/server.h"
#include "app/job_operations.h"
#include "catalog/operations.h"
#include "clients/operations.h"
#include "customfields/operations.h"
#include "docs/operations.h"
#include "docs/routes_operations.h"
#include "exchange/csv_operations.h"
#include "exchange/journal_operations.h"
#include "exchange/backup_operations.h"
#include "industry/operations.h"
#include "notify/notification_operations.h"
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

std::shared_ptr<const ops::Registry> build_operations() {
    // The gate goes in with the constructor, so it is in place before the first operation is
    // added. An operation that is not added below reaches neither the command table nor the REST
    // router.
    auto r = std::make_shared<ops::Registry>(users::make_gate());
    shell::register_builtin_commands(*r);
    users::register_users_operations(*r);
    clients::register_clients_operations(*r);
    access::register_access_operations(*r);
    access::register_request_operations(*r);
    access::register_collab_operations(*r);
    access::register_overview_operations(*r);
    catalog::register_catalog_operations(*r);
    catalog::register_stock_operations(*r);
    orders::register_orders_operations(*r);
    orders::register_lines_operations(*r);
    pipeline::register_lead_operations(*r);
    pipeline::register_task_operations(*r);
    industry::register_profile_operations(*r);
    industry::register_update_operations(*r);
    industry::register_legal_operations(*r);
    notify::register_notify_operations(*r);
    notify::register_notification_operations(*r);
    reports::register_report_operations(*r);
    customfields::register_custom_field_operations(*r);
    docs::register_docs_operations(*r);
    exchange::register_csv_operations(*r);
    exchange::register_legacy_operations(*r);
    exchange::register_backup_operations(*r);
    sync::register_sync_operations(*r);
    docs::register_routes_operations(*r);
    exchange::register_journal_operations(*r);
    register_job_operations(*r);
    return r;
}

}  // namespace

std::shared_ptr<const ops::Registry> operations() {
    // A local static is initialised by one thread while others wait; if the build throws, it stays
    // uninitialised and the next call tries again.
    static const std::shared_ptr<const ops::Registry> built = build_operations();
    return built;
}

std::shared_ptr<const shell::CommandTable> command_table() {
    static const auto built = std::make_shared<const shell::CommandTable>(operations());
    return built;
}

std::shared_ptr<api::Router> build_api_router() {
    auto router = std::make_shared<api::Router>();
    api::register_health_route(*router);
    // By the time start_background_tasks gets here, run() has built the registry inside its try
    // block, so a contradictory declaration has already ended the start.
    router->add_operations(*operations());
    return router;
}

}  // namespace tarvik::app
