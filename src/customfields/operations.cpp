// Every command and route of custom field definitions and values. The definition writes need
// `admin:custom_fields`; reading definitions needs nobody signed in; values need a user and the
// codename of the record they belong to.
#include "customfields/operations.h"

#include <map>

#include "customfields/store.h"
#include "ops/operation.h"
#include "users/permissions.h"

namespace tarvik::customfields {

namespace {

using ops::Ctx;
using ops::Route;

constexpr std::string_view kAdmin = "admin:custom_fields";
using Values = std::map<std::string, std::string>;

// Values belong to one of the five kinds of record; any other kind would store rows nothing
// ever reads.
Status check_entity(std::string_view entity_type) {
    if (!is_entity_type(entity_type)) return std::unexpected(validation_error("тип сущности обязательно"));
    return {};
}

// A record's values are read and written with the record's own rights; warehouses are the
// stock's. A client's are read by anyone signed in, as the client is, and set with client:edit.
std::string_view view_codename(std::string_view entity_type) {
    if (entity_type == "order") return "order:view";
    if (entity_type == "lead") return "lead:view";
    if (entity_type == "product") return "product:view";
    if (entity_type == "warehouse") return "stock:view";
    return {};
}
std::string_view edit_codename(std::string_view entity_type) {
    if (entity_type == "order") return "order:edit";
    if (entity_type == "lead") return "lead:edit";
    if (entity_type == "product") return "product:edit";
    if (entity_type == "warehouse") return "stock:edit";
    if (entity_type == "client") return "client:edit";
    return {};
}

// The entity type is checked before the codename it decides.
Status require_for(Ctx& c, std::string_view entity_type, std::string_view (*codename_of)(std::string_view)) {
    TRY(check_entity(entity_type));
    std::string_view codename = codename_of(entity_type);
    if (!codename.empty()) TRY(users::require_permission(c.db(), c.user, codename));
    return {};
}

}  // namespace

void register_custom_field_operations(ops::Registry& r) {
    r.add({.name = "list_custom_fields",
           .route = Route{.method = "GET", .pattern = "/api/custom-fields", .results = true},
           .access = ops::ReadOnly},
          [](Ctx& c, const FieldFilter& f) {
              return query_custom_fields(c.db(), f.entity_type ? std::optional<std::string_view>(*f.entity_type)
                                                               : std::nullopt,
                                         true);
          },
          ops::query<FieldFilter>());
    r.add({.name = "create_custom_field",
           .codename = kAdmin,
           .route = Route{.method = "POST", .pattern = "/api/custom-fields", .status = 201, .wrap = "field"}},
          [](Ctx& c, const CustomFieldInput& in) { return insert_custom_field(c.db(), in); },
          ops::body<CustomFieldInput>());
    r.add({.name = "update_custom_field",
           .codename = kAdmin,
           .route = Route{.method = "PUT", .pattern = "/api/custom-fields/:id", .wrap = "field"}},
          [](Ctx& c, std::int64_t id, const CustomFieldInput& in) { return update_custom_field_row(c.db(), id, in); },
          ops::path_id(), ops::body<CustomFieldInput>());
    r.add({.name = "delete_custom_field",
           .codename = kAdmin,
           .route = Route{.method = "DELETE", .pattern = "/api/custom-fields/:id"}},
          [](Ctx& c, std::int64_t id) { return remove_custom_field(c.db(), id); }, ops::path_id());

    r.add({.name = "get_custom_field_values",
           .route = Route{"GET", "/api/custom-fields/values/:entity_type/:entity_id"},
           .access = ops::SignedIn | ops::ReadOnly},
          [](Ctx& c, const std::string& type, std::int64_t id) -> Result<json::SortedJson> {
              TRY(require_for(c, type, view_codename));
              return fetch_custom_field_values_for(c.db(), c.user, type, id);
          },
          ops::path<std::string>("entity_type", "entityType"), ops::path<std::int64_t>("entity_id", "entityId"));
    r.add({.name = "set_custom_field_values",
           .route = Route{"PUT", "/api/custom-fields/values/:entity_type/:entity_id"},
           .access = ops::SignedIn},
          [](Ctx& c, const std::string& type, std::int64_t id, const Values& values) -> Status {
              TRY(require_for(c, type, edit_codename));
              return save_custom_field_values_for(c.db(), c.user, type, id, values);
          },
          ops::path<std::string>("entity_type", "entityType"), ops::path<std::int64_t>("entity_id", "entityId"),
          ops::body<Values>("values"));
}

}  // namespace tarvik::customfields
