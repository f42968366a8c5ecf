/*
 * Turns a live, not yet converted lead into an order inside one transaction. The lead is read and
 * checked first, then the order is inserted, and its new id is written back to the lead, which is
 * what stops a second conversion.
 */
#include "pipeline/conversion.h"

#include <fmt/format.h>

#include "orders/store.h"
#include "pipeline/lead_store.h"

namespace tarvik::pipeline {

Result<orders::Order> convert_lead_to_order(db::Db& db, std::string_view device_id, std::int64_t acting_user,
                                            std::int64_t lead_id, const orders::OrderInput& order) {
    // insert_order opens its own transaction as a savepoint within this one, so its order is
    // undone too if the lead's update fails afterwards.
    auto tx = TRY(db::Transaction::begin(db));
    auto lead = TRY(get_lead(db, lead_id));
    if (!lead || lead->deleted) return std::unexpected(not_found(fmt::format("лид не найден: {}", lead_id), "leads", lead_id));
    if (lead->converted_to_order_id)
        return std::unexpected(
            validation_error(fmt::format("лид уже конвертирован в заказ №{}", *lead->converted_to_order_id)));
    orders::Order made = TRY(orders::insert_order(db, device_id, acting_user, order));
    // The lead keeps its own values; a blank source reads as a call, as the lead form offers.
    LeadInput back;
    // A field left out of this copy would go to update_lead_row with its default value instead of
    // the lead's own.
    back.full_name = lead->full_name;
    back.phone = lead->phone;
    back.email = lead->email;
    back.source = lead->source.empty() ? std::string("call") : lead->source;
    back.status = "deal";
    back.comment = lead->comment;
    back.budget = lead->budget;
    back.assigned_to_id = lead->assigned_to_id;
    back.converted_to_order_id = made.id;
    back.shop_id = lead->shop_id;
    TRY(update_lead_row(db, device_id, lead_id, back));
    TRY(tx.commit());
    return made;
}

}  // namespace tarvik::pipeline
