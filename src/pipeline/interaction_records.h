#pragma once
// The records of a lead's activity log, declared once: the stored one gives its columns, row
// reader, INSERT and UPDATE (db/record.h) and its JSON; the input gives its reader. Only the id
// and replication columns are read strictly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.h"

namespace tarvik::pipeline {

// One entry of a lead's log: a call, a meeting, a comment or an e-mail. The links to a task,
// an order, a client and a company are stored and returned, never followed. The author is
// written once, at creation, from the acting user.
struct Interaction : rec::Replica<> {
    std::string interaction_type;
    std::string description;
    std::string created_at;  // when the activity happened
    std::optional<std::int64_t> created_by_id;
    std::optional<std::int64_t> task_id;
    std::optional<std::int64_t> order_id;
    std::optional<std::int64_t> client_id;
    std::optional<std::int64_t> company_id;
    std::optional<std::int64_t> duration_minutes;
    bool is_completed = false;
    std::optional<std::int64_t> lead_id;

    static constexpr std::string_view kTable = "interactions";
    static constexpr auto fields() {
        using R = Interaction;
        using namespace rec;
        return rec::fields(
            rec::replicated<R>(),
            field("interaction_type", &R::interaction_type, Lenient),
            field("description", &R::description, Lenient), field("created_at", &R::created_at, Lenient),
            field("created_by_id", &R::created_by_id, Fixed | Lenient), field("task_id", &R::task_id, Lenient),
            field("order_id", &R::order_id, Lenient), field("client_id", &R::client_id, Lenient),
            field("company_id", &R::company_id, Lenient),
            field("duration_minutes", &R::duration_minutes, Lenient), field("is_completed", &R::is_completed),
            field("lead_id", &R::lead_id, Lenient));
    }
};

// What a create or an update takes. `created_by_id` is read so that a caller sending it is
// not refused, but the author always comes from the acting user.
struct InteractionInput {
    std::string interaction_type;
    std::string description;
    std::optional<std::string> created_at;
    std::optional<std::int64_t> created_by_id;
    std::optional<std::int64_t> task_id;
    std::optional<std::int64_t> order_id;
    std::optional<std::int64_t> client_id;
    std::optional<std::int64_t> company_id;
    std::optional<std::int64_t> duration_minutes;
    bool is_completed = false;
    std::optional<std::int64_t> lead_id;

    static constexpr auto fields() {
        using R = InteractionInput;
        using rec::field;
        return rec::fields(field("interaction_type", &R::interaction_type), field("description", &R::description),
                           field("created_at", &R::created_at), field("created_by_id", &R::created_by_id),
                           field("task_id", &R::task_id), field("order_id", &R::order_id),
                           field("client_id", &R::client_id), field("company_id", &R::company_id),
                           field("duration_minutes", &R::duration_minutes),
                           field("is_completed", &R::is_completed), field("lead_id", &R::lead_id));
    }
};

}  // namespace tarvik::pipeline
