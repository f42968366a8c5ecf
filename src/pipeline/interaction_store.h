#pragma once
// SQL of a lead's activity log, on its record declaration. Every function takes the connection
// its caller holds; the caller passes this device's id where a write stamps it. A write and its
// read-back form one transaction (a savepoint inside the caller's). Deletion is
// db::soft_delete<Interaction>.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "pipeline/interaction_records.h"

namespace tarvik::pipeline {

// The live entries of one lead, newest `created_at` first, then newest id: the statement, and
// its rows.
Result<db::Statement> select_lead_interactions(db::Db& db, std::int64_t lead_id);
Result<std::vector<Interaction>> query_lead_interactions(db::Db& db, std::int64_t lead_id);

// Deleted ones included (with `deleted` true); none when no row has the id.
Result<std::optional<Interaction>> get_interaction(db::Db& db, std::int64_t id);

// The type is stored trimmed; a blank `created_at` takes the current time. `author` (the
// acting user) becomes `created_by_id`, whatever the input names.
Result<Interaction> insert_interaction(db::Db& db, std::string_view device_id, std::optional<std::int64_t> author,
                                       const InteractionInput& input);

// Replaces the input's fields but the author, which stays; a blank `created_at` keeps the
// stored one. A deleted entry is changed too and stays deleted.
Result<Interaction> update_interaction_row(db::Db& db, std::string_view device_id, std::int64_t id,
                                           const InteractionInput& input);

// Flips the done mark of a live entry.
Result<Interaction> toggle_interaction(db::Db& db, std::string_view device_id, std::int64_t id);

}  // namespace tarvik::pipeline
