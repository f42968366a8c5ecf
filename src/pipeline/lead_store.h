#pragma once
// SQL of leads, on their record declaration. Every function takes the connection its caller
// holds; the caller passes this device's id where a write stamps it. A write and its read-back
// form one transaction (a savepoint inside the caller's). Deletion is
// db::soft_delete<Lead>. The CSV exchange calls insert_lead and query_leads as they are.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "pipeline/lead_records.h"

namespace tarvik::pipeline {

// Live leads, newest `created_at` first, of one trade point when given: the statement, and
// its rows.
Result<db::Statement> select_leads(db::Db& db, std::optional<std::int64_t> shop_id);
Result<std::vector<Lead>> query_leads(db::Db& db, std::optional<std::int64_t> shop_id);

// Deleted ones included (with `deleted` true); none when no row has the id.
Result<std::optional<Lead>> get_lead(db::Db& db, std::int64_t id);

// Texts are stored as given; only the presence of name, phone and shop is checked.
Result<Lead> insert_lead(db::Db& db, std::string_view device_id, const LeadInput& input);

// Replaces every input column, absent keys with their defaults. A deleted lead is changed too
// and stays deleted.
Result<Lead> update_lead_row(db::Db& db, std::string_view device_id, std::int64_t id, const LeadInput& input);

}  // namespace tarvik::pipeline
