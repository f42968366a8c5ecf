#pragma once
// The definitions of custom fields and the values records hold for them, on the connection
// the caller holds. No rights are checked here: the operations do.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "customfields/records.h"
#include "db/connection.h"

namespace tarvik::customfields {

bool is_valid_field_name(std::string_view name);
// The uniqueness failure of (entity type, field name) becomes the message users see.
AppError map_custom_field_conflict(AppError e);

Result<std::vector<CustomField>> query_custom_fields(db::Db& db, std::optional<std::string_view> entity_type,
                                                     bool include_inactive);
Result<std::optional<CustomField>> get_custom_field(db::Db& db, std::int64_t id);
Result<CustomField> insert_custom_field(db::Db& db, const CustomFieldInput& in);
Result<CustomField> update_custom_field_row(db::Db& db, std::int64_t id, const CustomFieldInput& in);
Status remove_custom_field(db::Db& db, std::int64_t id);

// ---- values ---------------------------------------------------------------------------------

// The values of one record, one member per definition of its entity type, members in
// ascending order at both levels: {"floor": {"label": .., "type": .., "value": ..}}.
Result<json::SortedJson> fetch_custom_field_values(db::Db& db, std::string_view entity_type, std::int64_t entity_id);
// Checks every value against its definition, then writes them all in one transaction: a set
// with one bad value stores nothing.
Status save_custom_field_values(db::Db& db, std::string_view entity_type, std::int64_t entity_id,
                                const std::map<std::string, std::string>& values);

// The same two as one viewer meets them: a client's phone fields are masked as the card's own
// phone is, and a save that sends back the very mask this viewer was shown keeps the stored
// number.
Result<json::SortedJson> fetch_custom_field_values_for(db::Db& db, std::optional<std::int64_t> viewer,
                                                       std::string_view entity_type, std::int64_t entity_id);
Status save_custom_field_values_for(db::Db& db, std::optional<std::int64_t> viewer, std::string_view entity_type,
                                    std::int64_t entity_id, std::map<std::string, std::string> values);

// The check of one trimmed, non-empty value by its field's type and pattern; the message, or
// nothing when it passes.
std::optional<AppError> check_value(const CustomField& f, std::string_view trimmed);

}  // namespace tarvik::customfields
