/*
 * Checks the input for a lead, copies it into a stored record, stamps it and writes it, then
 * answers with the row as read back from the table. Both writes take that path, and the check must
 * precede the copy, which dereferences the shop id. Streamed and collected lists share one
 * statement, so their filter and order agree.
 */
#include "pipeline/lead_store.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/time.h"
#include "db/record.h"
#include "db/stamping.h"

namespace tarvik::pipeline {

namespace {

constexpr std::string_view kLeadUnreadable = "не удалось прочитать лид";


// Stops at the first failure: an input lacking both name and phone reports only the name. Texts
// are tested but not trimmed, so surrounding spaces are stored.
Status check_input(const LeadInput& in) {
    if (is_blank(in.full_name)) return std::unexpected(validation_error("имя лида обязательно"));
    if (is_blank(in.phone)) return std::unexpected(validation_error("телефон лида обязательно"));
    if (!in.shop_id) return std::unexpected(validation_error("shop_id обязателен"));
    return {};
}

// Call only after check_input has passed, because shop_id is dereferenced without a test.
Lead lead_from(const LeadInput& in) {
    Lead l;
    l.full_name = in.full_name;
    l.phone = in.phone;
    l.email = in.email;
    l.source = in.source;
    l.status = in.status;
    l.comment = in.comment;
    l.budget = in.budget;
    l.assigned_to_id = in.assigned_to_id;
    l.converted_to_order_id = in.converted_to_order_id;
    l.shop_id = *in.shop_id;
    return l;
}

// get_lead also finds deleted rows, so updating a deleted lead can still answer with its row. An
// absent row becomes an error here instead of an empty result.
Result<Lead> read_back_lead(db::Db& db, std::int64_t id) {
    auto lead = TRY(get_lead(db, id));
    if (!lead) return std::unexpected(validation_error(kLeadUnreadable));
    return std::move(*lead);
}

}  // namespace

Result<db::Statement> select_leads(db::Db& db, std::optional<std::int64_t> shop_id) {
    if (shop_id)
        return db.query(fmt::format("SELECT {} FROM leads WHERE deleted = 0 AND shop_id = ?1 ORDER BY created_at DESC",
                                    db::columns<Lead>()),
                        *shop_id);
    return db.prepare(fmt::format("SELECT {} FROM leads WHERE deleted = 0 ORDER BY created_at DESC", db::columns<Lead>()));
}

Result<std::vector<Lead>> query_leads(db::Db& db, std::optional<std::int64_t> shop_id) {
    auto st = TRY(select_leads(db, shop_id));
    return db::read_rows<Lead>(st);
}

Result<std::optional<Lead>> get_lead(db::Db& db, std::int64_t id) { return db::row_by_id<Lead>(db, id); }

Result<Lead> insert_lead(db::Db& db, std::string_view device_id, const LeadInput& in) {
    TRY(check_input(in));
    Lead l = lead_from(in);
    auto tx = TRY(db::Transaction::begin(db));
    db::stamp_new(l, device_id, now_rfc3339());
    const std::int64_t id = TRY(db::insert_row(db, l));
    Lead stored = TRY(read_back_lead(db, id));
    // Commit comes after the read-back, so a lead that cannot be read returns its error before
    // anything is committed.
    TRY(tx.commit());
    return stored;
}

Result<Lead> update_lead_row(db::Db& db, std::string_view device_id, std::int64_t id, const LeadInput& in) {
    TRY(check_input(in));
    Lead l = lead_from(in);
    auto tx = TRY(db::Transaction::begin(db));
    db::stamp_change(l, id, device_id, now_rfc3339());
    // Zero changed rows means that no lead has this id.
    if (TRY(db::update_from_input<LeadInput>(db, l)) == 0) return std::unexpected(not_found(fmt::format("лид не найден: {}", id), "leads", id));
    Lead stored = TRY(read_back_lead(db, id));
    TRY(tx.commit());
    return stored;
}

}  // namespace tarvik::pipeline
