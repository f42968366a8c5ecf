#pragma once
// SQL of tasks, on their record declaration. Every function takes the connection its caller
// holds; the caller passes this device's id where a write stamps it. A write and its read-back
// form one transaction (a savepoint inside the caller's). Deletion is
// db::soft_delete<Task>.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "pipeline/task_records.h"

namespace tarvik::pipeline {

// Live tasks of one trade point when given, by due date (plain text order, so a bare date
// comes before a time on that day), the later-created first among equal dates: the
// statement, and its rows.
Result<db::Statement> select_tasks(db::Db& db, std::optional<std::int64_t> shop_id);
Result<std::vector<Task>> fetch_tasks(db::Db& db, std::optional<std::int64_t> shop_id);

// Deleted ones included (with `deleted` true); none when no row has the id.
Result<std::optional<Task>> get_task(db::Db& db, std::int64_t id);

// Checks the input and writes it; `acting_user` becomes the creator, whatever the input names.
Result<Task> insert_task(db::Db& db, std::string_view device_id, std::optional<std::int64_t> acting_user,
                         const TaskInput& input);

// Replaces every input column but the creator. A bare date in place of a stored date with a
// time of day keeps that time (the interface edits the date alone). A deleted task is
// changed too and stays deleted.
Result<Task> update_task_row(db::Db& db, std::string_view device_id, std::int64_t id, const TaskInput& input);

// Status "done" and the completion time; a live task only. Completing again moves the time.
Result<Task> complete_task_row(db::Db& db, std::string_view device_id, std::int64_t id);

}  // namespace tarvik::pipeline
