// Every command and route of custom field definitions and values. The definition writes need
// `admin:custom_fields`; reading definitions needs nobody signed in, values need a user.
#include "customfields/operations.h"

#include <map>

#include "customfields/store.h"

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
              TRY(check_entity(type));
              return fetch_custom_field_values(c.db(), type, id);
          },
          ops::path<std::string>("entity_type", "entityType"), ops::path<std::int64_t>("entity_id", "entityId"));
    r.add({.name = "set_custom_field_values",
           .route = Route{"PUT", "/api/custom-fields/values/:entity_type/:entity_id"},
           .access = ops::SignedIn},
          [](Ctx& c, const std::string& type, std::int64_t id, const Values& values) -> Status {
              TRY(check_entity(type));
              return save_custom_field_values(c.db(), type, id, values);
          },
          ops::path<std::string>("entity_type", "entityType"), ops::path<std::int64_t>("entity_id", "entityId"),
          ops::body<Values>("values"));
}

}  // namespace tarvik::customfields
