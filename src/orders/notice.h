#pragma once
// The new-order notice: its text, which orders compose; whether and where it goes out is the
// notifier's (state/notifier.h), which the command hands it to without waiting.
#include "db/connection.h"
#include "orders/records.h"
#include "state/notifier.h"

namespace tarvik::orders {

// The notification of a new order; the client's and shop's names are read whether or not
// they are deleted, and a name that cannot be read leaves its line out.
Notification new_order_notification(db::Db& db, const Order& order);

}  // namespace tarvik::orders
