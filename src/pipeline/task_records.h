#pragma once
// The records of tasks, declared once: the stored one gives its columns, row reader, INSERT
// and UPDATE (db/record.h) and its JSON; the input gives its reader. Only the id and
// replication columns are read strictly, so rows arriving from other devices with odd values
// still list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.h"

namespace tarvik::pipeline {

inline constexpr std::string_view kDoneTaskStatus = "done";

// A dated to-do of one trade point. Priority and status are free words: the interface uses
// low/medium/high and open/done, and the back end keeps any other word as it came. A task is
// open exactly while `completed_at` is null (the reminders look at nothing else).
struct Task : rec::Replica<> {
    std::string title;
    std::string description;
    std::string due_date;
    std::optional<std::string> completed_at;
    std::string priority;
    std::string status;
    std::optional<std::int64_t> client_id;
    std::optional<std::int64_t> created_by_id;  // the acting user at creation, never the input's
    std::optional<std::int64_t> lead_id;
    std::optional<std::int64_t> order_id;
    std::int64_t shop_id = 0;
    std::optional<std::int64_t> assigned_to_id;
    std::string created_at;
    std::string updated_at;

    static constexpr std::string_view kTable = "tasks";
    static constexpr auto fields() {
        using R = Task;
        using namespace rec;
        return rec::fields(
            rec::replicated<R>(),
            field("title", &R::title, Lenient), field("description", &R::description, Lenient),
            field("due_date", &R::due_date, Lenient), field("completed_at", &R::completed_at, Lenient),
            field("priority", &R::priority, Lenient), field("status", &R::status, Lenient),
            field("client_id", &R::client_id, Lenient), field("created_by_id", &R::created_by_id, Fixed | Lenient),
            field("lead_id", &R::lead_id, Lenient), field("order_id", &R::order_id, Lenient),
            field("shop_id", &R::shop_id, Lenient), field("assigned_to_id", &R::assigned_to_id, Lenient),
            field("created_at", &R::created_at, Fixed | Lenient), field("updated_at", &R::updated_at, Lenient));
    }
};

// What creation and editing take. `created_by_id` is read and never used: the acting user
// takes its place at creation, and an edit keeps the creator.
struct TaskInput {
    std::string title;
    std::string description;
    std::string due_date;
    std::optional<std::string> completed_at;
    std::string priority = "medium";
    std::string status = "open";
    std::optional<std::int64_t> client_id;
    std::optional<std::int64_t> created_by_id;
    std::optional<std::int64_t> lead_id;
    std::optional<std::int64_t> order_id;
    std::optional<std::int64_t> shop_id;
    std::optional<std::int64_t> assigned_to_id;

    static constexpr auto fields() {
        using R = TaskInput;
        using rec::field;
        return rec::fields(field("title", &R::title), field("description", &R::description),
                           field("due_date", &R::due_date), field("completed_at", &R::completed_at),
                           field("priority", &R::priority), field("status", &R::status),
                           field("client_id", &R::client_id), field("created_by_id", &R::created_by_id),
                           field("lead_id", &R::lead_id), field("order_id", &R::order_id),
                           field("shop_id", &R::shop_id), field("assigned_to_id", &R::assigned_to_id));
    }
};

}  // namespace tarvik::pipeline
