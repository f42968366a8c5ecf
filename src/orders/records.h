#pragma once
// The records of orders, their status history and their numbering counters, each declared
// once: the stored ones give their columns, row readers, INSERT and UPDATE (db/record.h) and
// their JSON; the inputs give their readers. Only the id and replication columns are read
// strictly, so rows arriving from other devices with odd values still list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.h"

namespace tarvik::orders {

inline constexpr std::string_view kDefaultOrderStatus = "pending";

// One client's purchase or service at a trade point. The UPDATE of the declaration changes
// only what an edit may change: status, author, creation time and number are written once
// here and moved, where they move at all, by their own statements.
struct Order : rec::Replica<> {
    std::string created_at;
    double total_amount = 0;
    double prepayment = 0;
    std::optional<std::string> warehouse_arrival_date;
    std::optional<std::string> client_shipment_date;  // drives the overdue refresh
    double delivery_cost = 0;
    double lift_cost = 0;
    double assembly_cost = 0;
    std::string status;
    std::string status_updated_at;
    std::int64_t client_id = 0;
    std::optional<std::int64_t> shop_id;
    std::string date_error_message;  // a free note, interpreted by nothing
    double discount_amount = 0;
    double discount_percent = 0;
    std::optional<std::int64_t> created_by_id;
    std::optional<std::int64_t> order_counter;
    std::optional<std::string> order_number;
    std::optional<std::string> order_prefix;
    std::optional<std::string> receipt_number;
    std::optional<std::string> payment_method;
    std::optional<std::string> payment_date;

    static constexpr std::string_view kTable = "orders";
    static constexpr auto fields() {
        using R = Order;
        using namespace rec;
        return rec::fields(
            rec::replicated<R>(),
            field("created_at", &R::created_at, Fixed | Lenient), field("total_amount", &R::total_amount, Lenient),
            field("prepayment", &R::prepayment, Lenient),
            field("warehouse_arrival_date", &R::warehouse_arrival_date, Lenient),
            field("client_shipment_date", &R::client_shipment_date, Lenient),
            field("delivery_cost", &R::delivery_cost, Lenient), field("lift_cost", &R::lift_cost, Lenient),
            field("assembly_cost", &R::assembly_cost, Lenient), field("status", &R::status, Fixed | Lenient),
            field("status_updated_at", &R::status_updated_at, Fixed | Lenient),
            field("client_id", &R::client_id, Lenient), field("shop_id", &R::shop_id, Lenient),
            field("date_error_message", &R::date_error_message, Lenient),
            field("discount_amount", &R::discount_amount, Lenient),
            field("discount_percent", &R::discount_percent, Lenient),
            field("created_by_id", &R::created_by_id, Fixed | Lenient),
            field("order_counter", &R::order_counter, Fixed | Lenient),
            field("order_number", &R::order_number, Fixed | Lenient),
            field("order_prefix", &R::order_prefix, Fixed | Lenient),
            field("receipt_number", &R::receipt_number, Lenient),
            field("payment_method", &R::payment_method, Lenient), field("payment_date", &R::payment_date, Lenient));
    }
};

// What creation and editing take. `status` and `prefix` serve creation only; `created_by_id`
// is read and never used (the acting user takes its place).
struct OrderInput {
    std::int64_t client_id = 0;
    std::optional<std::int64_t> shop_id;
    double total_amount = 0;
    double prepayment = 0;
    std::optional<std::string> warehouse_arrival_date;
    std::optional<std::string> client_shipment_date;
    double delivery_cost = 0;
    double lift_cost = 0;
    double assembly_cost = 0;
    std::string status = std::string(kDefaultOrderStatus);
    double discount_amount = 0;
    double discount_percent = 0;
    std::optional<std::int64_t> created_by_id;
    std::string date_error_message;
    std::optional<std::string> prefix;
    std::optional<std::string> receipt_number;
    std::optional<std::string> payment_method;
    std::optional<std::string> payment_date;

    static constexpr auto fields() {
        using R = OrderInput;
        using rec::field;
        return rec::fields(
            field("client_id", &R::client_id), field("shop_id", &R::shop_id), field("total_amount", &R::total_amount),
            field("prepayment", &R::prepayment), field("warehouse_arrival_date", &R::warehouse_arrival_date),
            field("client_shipment_date", &R::client_shipment_date), field("delivery_cost", &R::delivery_cost),
            field("lift_cost", &R::lift_cost), field("assembly_cost", &R::assembly_cost),
            field("status", &R::status), field("discount_amount", &R::discount_amount),
            field("discount_percent", &R::discount_percent), field("created_by_id", &R::created_by_id),
            field("date_error_message", &R::date_error_message), field("prefix", &R::prefix),
            field("receipt_number", &R::receipt_number), field("payment_method", &R::payment_method),
            field("payment_date", &R::payment_date));
    }
};

// One row of an order's append-only status history; rows are never changed.
struct OrderStatusHistoryEntry : rec::Replica<> {
    std::string status;  // exactly as stored in the order
    std::string changed_at;
    std::string comment;
    std::optional<std::int64_t> changed_by_id;  // written by nothing here
    std::int64_t order_id = 0;

    static constexpr std::string_view kTable = "order_status_history";
    static constexpr auto fields() {
        using R = OrderStatusHistoryEntry;
        using namespace rec;
        return rec::fields(rec::replicated<R>({.revision = rec::None, .deleted = rec::None}),
                           field("status", &R::status, Lenient), field("changed_at", &R::changed_at, Lenient),
                           field("comment", &R::comment, Lenient),
                           field("changed_by_id", &R::changed_by_id, Lenient | ReadOnly),
                           field("order_id", &R::order_id, Lenient));
    }
};

// The body of a status change on the REST road.
struct OrderStatusInput {
    std::string status;
    std::string comment;

    static constexpr auto fields() {
        using R = OrderStatusInput;
        return rec::fields(rec::field("status", &R::status, rec::Required), rec::field("comment", &R::comment));
    }
};

}  // namespace tarvik::orders
