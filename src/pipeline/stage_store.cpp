/*
 * Keeps the directory of deal stages: input is checked, copied into a record, stamped, written and
 * read back, with the write and the read-back in one transaction. The colour test is shared with
 * callers outside, while the other checks stay private to the writes. Lists come from one
 * statement builder, whether the caller streams the rows or collects them.
 */
#include "pipeline/stage_store.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/time.h"
#include "db/record.h"
#include "db/stamping.h"

namespace tarvik::pipeline {

namespace {

// The name is trimmed only for the test and stored as given. An input without a colour passes,
// because its default, "#000000", has the required form. Probability and sort order are not
// checked.
Status check_input(const DealStageInput& in) {
    if (trim_white(in.name).empty()) return std::unexpected(validation_error("название стадии обязательно"));
    if (!is_stage_color(in.color)) return std::unexpected(validation_error("цвет стадии в виде #rrggbb обязательно"));
    return {};
}

// An empty shop_id is carried over as it is: here it is a valid value, a stage for every trade
// point.
DealStage stage_from(const DealStageInput& in) {
    DealStage s;
    s.name = in.name;
    s.sort_order = in.sort_order;
    s.probability = in.probability;
    s.color = in.color;
    s.shop_id = in.shop_id;
    return s;
}

Result<DealStage> read_back_stage(db::Db& db, std::int64_t id) {
    auto s = TRY(get_deal_stage(db, id));
    if (!s) return std::unexpected(validation_error("не удалось прочитать стадию"));
    return std::move(*s);
}

}  // namespace

// The length is tested first, so c[0] and substr(1) are valid even for an empty string. "#1a2B3c"
// passes in mixed case; "#fff" fails with 4 characters instead of 7.
bool is_stage_color(std::string_view c) {
    if (c.size() != 7 || c[0] != '#') return false;
    for (char ch : c.substr(1))
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) return false;
    return true;
}

Result<db::Statement> select_deal_stages(db::Db& db, std::optional<std::int64_t> shop_id) {
    // Both texts depend only on the record's columns, so each is built once, on the first call,
    // and reused.
    static const std::string all =
        fmt::format("SELECT {} FROM deal_stages WHERE deleted = 0 ORDER BY sort_order, name", db::columns<DealStage>());
    static const std::string one =
        fmt::format("SELECT {} FROM deal_stages WHERE deleted = 0 AND shop_id = ?1 ORDER BY sort_order, name",
                    db::columns<DealStage>());
    // In SQL a null shop_id never equals the bound value, which is why stages for every trade
    // point drop out of this list.
    if (shop_id) return db.query(one, *shop_id);
    return db.prepare(all);
}

Result<std::vector<DealStage>> query_deal_stages(db::Db& db, std::optional<std::int64_t> shop_id) {
    auto st = TRY(select_deal_stages(db, shop_id));
    return db::read_rows<DealStage>(st);
}

Result<std::optional<DealStage>> get_deal_stage(db::Db& db, std::int64_t id) {
    return db::row_by_id<DealStage>(db, id);
}

Result<DealStage> insert_deal_stage(db::Db& db, std::string_view device_id, const DealStageInput& in) {
    TRY(check_input(in));
    DealStage s = stage_from(in);
    db::stamp_new(s, device_id, now_rfc3339());
    auto tx = TRY(db::Transaction::begin(db));
    const std::int64_t id = TRY(db::insert_row(db, s));
    DealStage stored = TRY(read_back_stage(db, id));
    TRY(tx.commit());
    return stored;
}

Result<DealStage> update_deal_stage_row(db::Db& db, std::string_view device_id, std::int64_t id,
                                        const DealStageInput& in) {
    TRY(check_input(in));
    DealStage s = stage_from(in);
    db::stamp_change(s, id, device_id, now_rfc3339());
    auto tx = TRY(db::Transaction::begin(db));
    // No row with this id: the function returns before the commit.
    if (TRY(db::update_from_input<DealStageInput>(db, s)) == 0)
        return std::unexpected(not_found(fmt::format("стадия воронки не найдена: {}", id), "deal_stages", id));
    DealStage stored = TRY(read_back_stage(db, id));
    TRY(tx.commit());
    return stored;
}

}  // namespace tarvik::pipeline
