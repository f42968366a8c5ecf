#pragma once
// The records of leads, declared once: the stored one gives its columns, row reader, INSERT
// and UPDATE (db/record.h) and its JSON; the input gives its reader. Only the id and
// replication columns are read strictly, so rows arriving from other devices with odd values
// still list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.h"

namespace tarvik::pipeline {

inline constexpr std::string_view kDefaultLeadSource = "direct";
inline constexpr std::string_view kDefaultLeadStatus = "new";

// A prospective customer of one trade point. `source` and `status` are free texts whose
// meaning belongs to the interface; the links to a user and an order are plain ids.
struct Lead : rec::Replica<> {
    std::string full_name;
    std::string phone;
    std::optional<std::string> email;
    std::string source;
    std::string status;
    std::string comment;
    std::optional<double> budget;
    std::optional<std::int64_t> assigned_to_id;
    std::optional<std::int64_t> converted_to_order_id;
    std::int64_t shop_id = 0;
    std::string created_at;
    std::string updated_at;

    static constexpr std::string_view kTable = "leads";
    static constexpr auto fields() {
        using R = Lead;
        using namespace rec;
        return rec::fields(
            rec::replicated<R>(),
            field("full_name", &R::full_name, Lenient), field("phone", &R::phone, Lenient),
            field("email", &R::email, Lenient), field("source", &R::source, Lenient),
            field("status", &R::status, Lenient), field("comment", &R::comment, Lenient),
            field("budget", &R::budget, Lenient), field("assigned_to_id", &R::assigned_to_id, Lenient),
            field("converted_to_order_id", &R::converted_to_order_id, Lenient),
            field("shop_id", &R::shop_id, Lenient), field("created_at", &R::created_at, Fixed | Lenient),
            field("updated_at", &R::updated_at, Lenient));
    }
};

// What a create or an update takes; an update replaces the lead with it, absent keys included.
struct LeadInput {
    std::string full_name;
    std::string phone;
    std::optional<std::string> email;
    std::string source = std::string(kDefaultLeadSource);
    std::string status = std::string(kDefaultLeadStatus);
    std::string comment;
    std::optional<double> budget;
    std::optional<std::int64_t> assigned_to_id;
    std::optional<std::int64_t> converted_to_order_id;
    std::optional<std::int64_t> shop_id;

    static constexpr auto fields() {
        using R = LeadInput;
        using rec::field;
        return rec::fields(field("full_name", &R::full_name), field("phone", &R::phone), field("email", &R::email),
                           field("source", &R::source), field("status", &R::status),
                           field("comment", &R::comment), field("budget", &R::budget),
                           field("assigned_to_id", &R::assigned_to_id),
                           field("converted_to_order_id", &R::converted_to_order_id),
                           field("shop_id", &R::shop_id));
    }
};

}  // namespace tarvik::pipeline
