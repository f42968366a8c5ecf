/*
 * Stores tasks: input is checked, copied into a record, stamped, written and read back before the
 * commit. An edit also reads the stored row first, because the new due date may depend on the old
 * one. Completion bypasses the record and changes its few columns with its own UPDATE, so it must
 * advance the replication columns itself.
 */
#include "pipeline/task_store.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/time.h"
#include "db/record.h"
#include "db/stamping.h"

namespace tarvik::pipeline {

namespace {


// The title first, then the due date, then the trade point: one message at a time.
Result<std::int64_t> checked_shop(const TaskInput& in) {
    // Returns the trade point itself, so callers hold a plain id and have no optional left to
    // dereference.
    if (is_blank(in.title)) return std::unexpected(validation_error("заголовок задачи обязательно"));
    if (is_blank(in.due_date)) return std::unexpected(validation_error("дата выполнения обязательно"));
    if (!in.shop_id) return std::unexpected(validation_error("shop_id обязателен"));
    return *in.shop_id;
}

// Leaves created_by_id empty on purpose: creation fills in the acting user, and an edit does not
// write that column.
Task task_from(const TaskInput& in, std::int64_t shop_id) {
    Task t;
    t.title = in.title;
    t.description = in.description;
    t.due_date = in.due_date;
    t.completed_at = in.completed_at;
    t.priority = in.priority;
    t.status = in.status;
    t.client_id = in.client_id;
    t.lead_id = in.lead_id;
    t.order_id = in.order_id;
    t.shop_id = shop_id;
    t.assigned_to_id = in.assigned_to_id;
    return t;
}

// True for an empty string too; plain_date rules that out by checking the length first.
bool digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
// YYYY-MM-DD by its shape alone.
bool plain_date(std::string_view s) {
    // No calendar check: "2024-13-45" passes. The length comes first so that the indexes and
    // substrings stay in range.
    return s.size() == 10 && s[4] == '-' && s[7] == '-' && digits(s.substr(0, 4)) && digits(s.substr(5, 2)) &&
           digits(s.substr(8, 2));
}

// The due date an edit stores: a bare date over a stored date and time keeps that time.
std::string edited_due_date(const std::string& input, const std::string& stored) {
    // The input is stored untouched if it has its own time or another shape, or if the stored
    // value is not a date followed by 'T' or a space. The length test must come before stored[10]
    // is read.
    if (!plain_date(input) || stored.size() <= 10 || !plain_date(std::string_view(stored).substr(0, 10)) ||
        (stored[10] != 'T' && stored[10] != ' '))
        return input;
    // Position 10 is the separator, so it is kept with everything after it: "2024-05-03" over
    // "2024-05-01T09:30:00Z" gives "2024-05-03T09:30:00Z".
    return input + stored.substr(10);
}

Result<Task> read_back_task(db::Db& db, std::int64_t id) {
    auto t = TRY(get_task(db, id));
    if (!t) return std::unexpected(validation_error("не удалось прочитать задачу"));
    return std::move(*t);
}

AppError task_missing(std::int64_t id) { return not_found(fmt::format("задача не найдена: {}", id), "tasks", id); }

}  // namespace

Result<db::Statement> select_tasks(db::Db& db, std::optional<std::int64_t> shop_id) {
    // DESC applies to created_at alone; due dates ascend.
    static const std::string all =
        fmt::format("SELECT {} FROM tasks WHERE deleted = 0 ORDER BY due_date, created_at DESC", db::columns<Task>());
    static const std::string one =
        fmt::format("SELECT {} FROM tasks WHERE deleted = 0 AND shop_id = ?1 ORDER BY due_date, created_at DESC",
                    db::columns<Task>());
    if (shop_id) return db.query(one, *shop_id);
    return db.prepare(all);
}

Result<std::vector<Task>> fetch_tasks(db::Db& db, std::optional<std::int64_t> shop_id) {
    auto st = TRY(select_tasks(db, shop_id));
    return db::read_rows<Task>(st);
}

Result<std::optional<Task>> get_task(db::Db& db, std::int64_t id) { return db::row_by_id<Task>(db, id); }

Result<Task> insert_task(db::Db& db, std::string_view device_id, std::optional<std::int64_t> acting_user,
                         const TaskInput& in) {
    const std::int64_t shop_id = TRY(checked_shop(in));
    Task t = task_from(in, shop_id);
    // Set after the copy, from the caller's identity; the id named in the input is ignored.
    t.created_by_id = acting_user;
    db::stamp_new(t, device_id, now_rfc3339());
    auto tx = TRY(db::Transaction::begin(db));
    const std::int64_t id = TRY(db::insert_row(db, t));
    Task stored = TRY(read_back_task(db, id));
    TRY(tx.commit());
    return stored;
}

Result<Task> update_task_row(db::Db& db, std::string_view device_id, std::int64_t id, const TaskInput& in) {
    const std::int64_t shop_id = TRY(checked_shop(in));
    auto tx = TRY(db::Transaction::begin(db));
    // Read inside the transaction that writes, since edited_due_date needs the stored value.
    // Deleted tasks are found here as well.
    auto before = TRY(get_task(db, id));
    if (!before) return std::unexpected(task_missing(id));
    // completed_at comes from the input alone, whatever the status says: an edit that leaves it
    // out reopens a completed task.
    Task t = task_from(in, shop_id);
    t.due_date = edited_due_date(in.due_date, before->due_date);
    db::stamp_change(t, id, device_id, now_rfc3339());
    if (TRY(db::update_from_input<TaskInput>(db, t)) == 0) return std::unexpected(task_missing(id));
    Task stored = TRY(read_back_task(db, id));
    TRY(tx.commit());
    return stored;
}

Result<Task> complete_task_row(db::Db& db, std::string_view device_id, std::int64_t id) {
    // Taken once, so that completed_at and updated_utc hold the same instant.
    const std::string now = now_rfc3339();
    auto tx = TRY(db::Transaction::begin(db));
    // updated_at stays: it tells of edits, and completion is none.
    const int changed =
        TRY(db.execute("UPDATE tasks SET status = ?1, completed_at = ?2, updated_utc = ?2, revision = revision + 1, "
                       "device_id = ?3 WHERE id = ?4 AND deleted = 0",
                       kDoneTaskStatus, now, device_id, id));
    // Zero covers both an unknown id and a deleted task, as the WHERE clause demands a live row;
    // an edit, by contrast, accepts deleted ones.
    if (changed == 0) return std::unexpected(task_missing(id));
    Task stored = TRY(read_back_task(db, id));
    TRY(tx.commit());
    return stored;
}

}  // namespace tarvik::pipeline
