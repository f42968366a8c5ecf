#pragma once
// The `items` argument of the commands that write an order's lines: each element an object by
// name or, like any record argument, an array by position. Only the page's road carries lines.
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "ops/operation.h"
#include "orders/lines_records.h"

namespace tarvik::orders {

inline Result<std::vector<OrderItemInput>> read_order_items(const ops::Args& a, std::string_view key,
                                                            const json::Json& v) {
    if (!v.is_array()) return std::unexpected(a.type_error(key, json::invalid_type(v, "a sequence")));
    std::vector<OrderItemInput> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto item = json::read_record_or_sequence<OrderItemInput>(e);
        if (!item) return std::unexpected(a.type_error(key, item.error()));
        out.push_back(std::move(*item));
    }
    return out;
}

// Required: set_order_items.
struct ItemsParam {
    using Value = std::vector<OrderItemInput>;
    static constexpr std::string_view kKey = "items";
    Result<Value> command(const ops::Args& a) const { return read_order_items(a, kKey, TRY(a.value(kKey))); }
    Result<Value> rest(const ops::RestRequest&) const { return Value{}; }  // no route
};

// Optional: the first lines of a new order, written with it.
struct FirstItemsParam {
    using Value = std::optional<std::vector<OrderItemInput>>;
    static constexpr std::string_view kKey = "items";
    Result<Value> command(const ops::Args& a) const {
        auto v = TRY(a.get<std::optional<json::Json>>(kKey));
        if (!v) return Value{};
        return Value{TRY(read_order_items(a, kKey, *v))};
    }
    Result<Value> rest(const ops::RestRequest&) const { return Value{}; }
};

}  // namespace tarvik::orders
