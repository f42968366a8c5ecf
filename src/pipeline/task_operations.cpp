// Every command and route of tasks and deal stages. The guard has already checked the acting
// user (a command needs a signed-in one) and the codename; lists run on a reader connection
// and are written row by row while it is held.
#include "clients/records.h"
#include "db/record.h"
#include "db/stamping.h"
#include "ops/operation.h"
#include "pipeline/operations.h"
#include "pipeline/stage_store.h"
#include "pipeline/task_store.h"

namespace tarvik::pipeline {

namespace {

using ops::Ctx;
using ops::Route;

constexpr unsigned kTaskWrite = ops::SignedIn;
constexpr unsigned kTaskList = ops::SignedIn | ops::ReadOnly;
constexpr std::string_view kSettings = "admin:settings";

void register_tasks(ops::Registry& r) {
    r.add(
        {.name = "list_tasks", .codename = "task:list", .route = Route{"GET", "/api/tasks"}, .access = kTaskList},
        [](Ctx& c, const clients::ListFilter& f) { return db::stream_rows<Task>(select_tasks(c.db(), f.shop_id)); },
        ops::query<clients::ListFilter>());
    r.add(
        {.name = "create_task", .codename = "task:create", .route = Route{"POST", "/api/tasks", 201}, .access = kTaskWrite},
        [](Ctx& c, const TaskInput& in) { return insert_task(c.db(), c.device_id(), c.user, in); },
        ops::body<TaskInput>());
    r.add(
        {.name = "update_task", .codename = "task:update", .route = Route{"PUT", "/api/tasks/:id"}, .access = kTaskWrite},
        [](Ctx& c, std::int64_t id, const TaskInput& in) { return update_task_row(c.db(), c.device_id(), id, in); },
        ops::path_id(), ops::body<TaskInput>());
    r.add(
        {.name = "complete_task",
         .codename = "task:update",
         .route = Route{"POST", "/api/tasks/:id/complete"},
         .access = kTaskWrite},
        [](Ctx& c, std::int64_t id) { return complete_task_row(c.db(), c.device_id(), id); }, ops::path_id());
    r.add(
        {.name = "delete_task",
         .codename = "task:delete",
         .route = Route{"DELETE", "/api/tasks/:id"},
         .access = kTaskWrite},
        [](Ctx& c, std::int64_t id) { return db::soft_delete<Task>(c.db(), id, c.device_id()); }, ops::path_id());
}

// The stage directory has no codename of its own: any signed-in user (any token) reads it, and
// changing it, a setting of the sales funnel, needs the settings' codename.
void register_deal_stages(ops::Registry& r) {
    r.add(
        {.name = "list_deal_stages", .route = Route{"GET", "/api/deal-stages"}, .access = kTaskList},
        [](Ctx& c, const clients::ListFilter& f) {
            return db::stream_rows<DealStage>(select_deal_stages(c.db(), f.shop_id));
        },
        ops::query<clients::ListFilter>());
    r.add(
        {.name = "create_deal_stage",
         .codename = kSettings,
         .route = Route{"POST", "/api/deal-stages", 201},
         .access = kTaskWrite},
        [](Ctx& c, const DealStageInput& in) { return insert_deal_stage(c.db(), c.device_id(), in); },
        ops::body<DealStageInput>());
    r.add(
        {.name = "update_deal_stage",
         .codename = kSettings,
         .route = Route{"PUT", "/api/deal-stages/:id"},
         .access = kTaskWrite},
        [](Ctx& c, std::int64_t id, const DealStageInput& in) {
            return update_deal_stage_row(c.db(), c.device_id(), id, in);
        },
        ops::path_id(), ops::body<DealStageInput>());
    r.add(
        {.name = "delete_deal_stage",
         .codename = kSettings,
         .route = Route{"DELETE", "/api/deal-stages/:id"},
         .access = kTaskWrite},
        [](Ctx& c, std::int64_t id) { return db::soft_delete<DealStage>(c.db(), id, c.device_id()); },
        ops::path_id());
}

}  // namespace

void register_task_operations(ops::Registry& r) {
    register_tasks(r);
    register_deal_stages(r);
}

}  // namespace tarvik::pipeline
