/*
 * Keeps the activity log of leads: listing, creation, editing and flipping the done mark. Creation
 * and editing share the same path: the type is checked and the input copied into a record before
 * the transaction opens, then the record is stamped, written and read back. They differ in where
 * the author and the moment come from. The toggle skips the record and changes the row with a
 * single SQL statement.
 */
#include "pipeline/interaction_store.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/time.h"
#include "db/record.h"
#include "db/stamping.h"

namespace tarvik::pipeline {

namespace {

constexpr std::string_view kInteractionUnreadable = "не удалось прочитать взаимодействие";

// Shared by the edit and the toggle, so both report an absent entry in the same way.
AppError missing(std::int64_t id) { return not_found(fmt::format("взаимодействие не найдено: {}", id), "interactions", id); }

// Returns the trimmed type, so " call " is stored as "call"; text that is only white space is
// refused.
Result<std::string> checked_type(const InteractionInput& in) {
    std::string type = trim_white(in.interaction_type);
    if (type.empty()) return std::unexpected(validation_error("тип взаимодействия обязательно"));
    return type;
}

// The caller's moment trimmed, or none when it gave no text.
std::optional<std::string> given_moment(const InteractionInput& in) {
    if (!in.created_at) return std::nullopt;
    std::string t = trim_white(*in.created_at);
    if (t.empty()) return std::nullopt;
    return t;
}

// Leaves id, author, created_at and the replication fields unset, because creation and editing
// fill them differently; the caller must do so before writing.
Interaction interaction_from(const InteractionInput& in, std::string type) {
    Interaction i;
    i.interaction_type = std::move(type);
    i.description = in.description;
    i.task_id = in.task_id;
    i.order_id = in.order_id;
    i.client_id = in.client_id;
    i.company_id = in.company_id;
    i.duration_minutes = in.duration_minutes;
    i.is_completed = in.is_completed;
    i.lead_id = in.lead_id;
    return i;
}

// A row that cannot be found right after its write is an error, and the caller then returns
// without committing.
Result<Interaction> read_back_interaction(db::Db& db, std::int64_t id) {
    auto i = TRY(get_interaction(db, id));
    if (!i) return std::unexpected(validation_error(kInteractionUnreadable));
    return std::move(*i);
}

}  // namespace

// The id settles ties: of two entries with the same created_at, id 9 comes before id 7, which
// keeps the list order stable between reads.
Result<db::Statement> select_lead_interactions(db::Db& db, std::int64_t lead_id) {
    return db.query(fmt::format("SELECT {} FROM interactions WHERE deleted = 0 AND lead_id = ?1 "
                                "ORDER BY created_at DESC, id DESC",
                                db::columns<Interaction>()),
                    lead_id);
}

Result<std::vector<Interaction>> query_lead_interactions(db::Db& db, std::int64_t lead_id) {
    auto st = TRY(select_lead_interactions(db, lead_id));
    return db::read_rows<Interaction>(st);
}

Result<std::optional<Interaction>> get_interaction(db::Db& db, std::int64_t id) {
    return db::row_by_id<Interaction>(db, id);
}

Result<Interaction> insert_interaction(db::Db& db, std::string_view device_id, std::optional<std::int64_t> author,
                                       const InteractionInput& in) {
    Interaction i = interaction_from(in, TRY(checked_type(in)));
    i.created_by_id = author;
    auto moment = given_moment(in);
    auto tx = TRY(db::Transaction::begin(db));
    db::stamp_new(i, device_id, now_rfc3339());
    // Must follow stamp_new, which has already put the current time into created_at; stamping
    // afterwards would overwrite the caller's moment.
    if (moment) i.created_at = std::move(*moment);
    const std::int64_t id = TRY(db::insert_row(db, i));
    Interaction stored = TRY(read_back_interaction(db, id));
    TRY(tx.commit());
    return stored;
}

Result<Interaction> update_interaction_row(db::Db& db, std::string_view device_id, std::int64_t id,
                                           const InteractionInput& in) {
    Interaction i = interaction_from(in, TRY(checked_type(in)));
    auto moment = given_moment(in);
    auto tx = TRY(db::Transaction::begin(db));
    // The stored row is needed for its created_at, and reading it within the transaction keeps
    // that value and the write together. Deleted entries are found as well, so they can be edited.
    auto stored = TRY(get_interaction(db, id));
    if (!stored) return std::unexpected(missing(id));
    // An edit that names no moment leaves the entry where it stands in the log.
    i.created_at = moment ? std::move(*moment) : stored->created_at;
    // created_by_id is still empty in this record; the field is declared Fixed, and the update
    // leaves the stored author in place.
    db::stamp_change(i, id, device_id, now_rfc3339());
    if (TRY(db::update_from_input<InteractionInput>(db, i)) == 0) return std::unexpected(missing(id));
    Interaction updated = TRY(read_back_interaction(db, id));
    TRY(tx.commit());
    return updated;
}

// Any non-zero mark reads as done, so it turns into 0, never into a negative number.
Result<Interaction> toggle_interaction(db::Db& db, std::string_view device_id, std::int64_t id) {
    auto tx = TRY(db::Transaction::begin(db));
    // The flip happens inside the statement, so no earlier read is needed: 0 becomes 1, while 1, 5
    // or NULL becomes 0. It also raises the revision and stamps the device and time itself, as no
    // record passes through the stamping helpers here.
    const int changed = TRY(db.execute(
        "UPDATE interactions SET is_completed = CASE is_completed WHEN 0 THEN 1 ELSE 0 END, updated_utc = ?1, "
        "revision = revision + 1, device_id = ?2 WHERE id = ?3 AND deleted = 0",
        now_rfc3339(), device_id, id));
    // The WHERE clause skips deleted entries, so toggling one is reported as not found, although
    // update_interaction_row would accept it.
    if (changed == 0) return std::unexpected(missing(id));
    Interaction updated = TRY(read_back_interaction(db, id));
    TRY(tx.commit());
    return updated;
}

}  // namespace tarvik::pipeline
