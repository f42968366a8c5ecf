// Every command and route of leads, and the commands of their activity log. The guard has
// already checked the acting user (a command needs a signed-in one) and the codename; lists
// run on a reader connection and are written row by row while it is held.
#include "clients/records.h"
#include "db/record.h"
#include "db/stamping.h"
#include "ops/operation.h"
#include "orders/lines_param.h"
#include "orders/lines_store.h"
#include "orders/operations.h"
#include "pipeline/conversion.h"
#include "pipeline/interaction_store.h"
#include "pipeline/lead_store.h"
#include "pipeline/operations.h"
#include "users/permissions.h"

namespace tarvik::pipeline {

namespace {

using ops::Ctx;
using ops::Route;

constexpr unsigned kWrite = ops::SignedIn;
constexpr unsigned kList = ops::SignedIn | ops::ReadOnly;

void register_leads(ops::Registry& r) {
    // The shared list filter: its company is not a column of leads and is ignored.
    r.add({.name = "list_leads", .codename = "lead:view", .route = Route{"GET", "/api/leads"}, .access = kList},
          [](Ctx& c, const clients::ListFilter& f) { return db::stream_rows<Lead>(select_leads(c.db(), f.shop_id)); },
          ops::query<clients::ListFilter>());
    r.add({.name = "create_lead",
           .codename = "lead:create",
           .route = Route{"POST", "/api/leads", 201},
           .access = kWrite},
          [](Ctx& c, const LeadInput& in) { return insert_lead(c.db(), c.device_id(), in); },
          ops::body<LeadInput>());
    r.add({.name = "update_lead",
           .codename = "lead:edit",
           .route = Route{"PUT", "/api/leads/:id"},
           .access = kWrite},
          [](Ctx& c, std::int64_t id, const LeadInput& in) { return update_lead_row(c.db(), c.device_id(), id, in); },
          ops::path_id(), ops::body<LeadInput>());
    r.add({.name = "delete_lead",
           .codename = "lead:delete",
           .route = Route{"DELETE", "/api/leads/:id"},
           .access = kWrite},
          [](Ctx& c, std::int64_t id) { return db::soft_delete<Lead>(c.db(), id, c.device_id()); },
          ops::path_id());
    // One step: the guard asks for the conversion's codename and the work for the rest before
    // anything is written, and the order and the lead's write-back go in together.
    r.add({.name = "convert_lead",
           .codename = "lead:convert",
           .route = Route{"POST", "/api/leads/:id/convert", 201},
           .access = kWrite},
          [](Ctx& c, std::int64_t id, const orders::OrderInput& in,
             const std::optional<std::vector<orders::OrderItemInput>>& items) -> Result<orders::Order> {
              TRY(users::require_permission(c.db(), c.user, "order:create"));
              TRY(users::require_permission(c.db(), c.user, "lead:edit"));
              orders::Order order;
              {
                  auto tx = TRY(db::Transaction::begin(c.db()));
                  order = TRY(convert_lead_to_order(c.db(), c.device_id(), c.user.value_or(0), id, in));
                  order = TRY(orders::write_first_items(c.db(), c.device_id(), std::move(order), items));
                  TRY(tx.commit());
              }
              if (c.road == ops::Road::Command) orders::announce_new_order(c, order);
              return order;
          },
          ops::path_id(), ops::body<orders::OrderInput>(), orders::FirstItemsParam{});
}

// Commands only: a lead's log is read with the lead's view codename and written with its edit
// codename.
void register_interactions(ops::Registry& r) {
    r.add({.name = "list_lead_interactions", .codename = "lead:view", .access = kList},
          [](Ctx& c, std::int64_t lead_id) {
              return db::stream_rows<Interaction>(select_lead_interactions(c.db(), lead_id));
          },
          ops::arg<std::int64_t>("leadId"));
    r.add({.name = "create_interaction", .codename = "lead:edit", .access = kWrite},
          [](Ctx& c, const InteractionInput& in) { return insert_interaction(c.db(), c.device_id(), c.user, in); },
          ops::body<InteractionInput>());
    r.add({.name = "update_interaction", .codename = "lead:edit", .access = kWrite},
          [](Ctx& c, std::int64_t id, const InteractionInput& in) {
              return update_interaction_row(c.db(), c.device_id(), id, in);
          },
          ops::arg<std::int64_t>("id"), ops::body<InteractionInput>());
    r.add({.name = "complete_interaction", .codename = "lead:edit", .access = kWrite},
          [](Ctx& c, std::int64_t id) { return toggle_interaction(c.db(), c.device_id(), id); },
          ops::arg<std::int64_t>("id"));
    r.add({.name = "delete_interaction", .codename = "lead:edit", .access = kWrite},
          [](Ctx& c, std::int64_t id) { return db::soft_delete<Interaction>(c.db(), id, c.device_id()); },
          ops::arg<std::int64_t>("id"));
}

}  // namespace

void register_lead_operations(ops::Registry& r) {
    register_leads(r);
    register_interactions(r);
}

}  // namespace tarvik::pipeline
