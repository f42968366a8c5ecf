#pragma once
// SQL of deal stages, on their record declaration (see task_store.h for the conventions).
// Deletion is db::soft_delete<DealStage>.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "pipeline/stage_records.h"

namespace tarvik::pipeline {

// Live stages by sort_order, then name in byte order; with a trade point, only its own (the
// stages for every trade point are not among them).
Result<db::Statement> select_deal_stages(db::Db& db, std::optional<std::int64_t> shop_id);
Result<std::vector<DealStage>> query_deal_stages(db::Db& db, std::optional<std::int64_t> shop_id);

// Deleted ones included; none when no row has the id.
Result<std::optional<DealStage>> get_deal_stage(db::Db& db, std::int64_t id);

Result<DealStage> insert_deal_stage(db::Db& db, std::string_view device_id, const DealStageInput& input);
// Replaces every input column, so a key left out takes its default. A deleted stage is
// changed too and stays deleted.
Result<DealStage> update_deal_stage_row(db::Db& db, std::string_view device_id, std::int64_t id,
                                        const DealStageInput& input);

// "#rrggbb": the only colour form a stage takes, as the interface sets it on the style.
bool is_stage_color(std::string_view color);

}  // namespace tarvik::pipeline
