/*
 * Checks, lists and writes the factory requests of orders. Both writes go the same way: the status
 * is checked before a transaction begins, the row is written with a fresh time and the caller's
 * device id, read back on the same connection, and only then committed. The caller therefore gets
 * the row as stored, not a copy of its input.
 */
#include "orders/factory.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "core/time.h"
#include "db/record.h"
#include "orders/store.h"

namespace tarvik::orders {

Result<std::string> check_factory_request_status(std::string_view status) {
    // The trimmed text is what gets compared and returned, so " sent " is stored as "sent", while
    // "Sent" is refused.
    std::string trimmed = trim_white(status);
    if (trimmed.empty()) return std::unexpected(validation_error("статус запроса на завод обязательно"));
    if (std::ranges::find(kFactoryRequestStatuses, trimmed) == kFactoryRequestStatuses.end())
        return std::unexpected(validation_error(fmt::format("недопустимый статус запроса на завод: {} (допустимо: {})",
                                                            trimmed, fmt::join(kFactoryRequestStatuses, ", "))));
    return trimmed;
}

Result<std::optional<FactoryRequest>> get_factory_request(db::Db& db, std::int64_t id) {
    return db::row_by_id<FactoryRequest>(db, id);
}

Result<db::Statement> select_factory_requests(db::Db& db, std::optional<std::int64_t> order_id) {
    const auto& cols = db::columns<FactoryRequest>();
    // The id is bound as a parameter; only the column list from the record's declaration is
    // formatted into the SQL.
    if (order_id)
        return db.query(
            fmt::format("SELECT {} FROM factory_requests WHERE deleted = 0 AND order_id = ?1 ORDER BY id DESC", cols),
            *order_id);
    return db.prepare(fmt::format("SELECT {} FROM factory_requests WHERE deleted = 0 ORDER BY id DESC", cols));
}

Result<FactoryRequest> insert_factory_request(db::Db& db, std::string_view device_id, std::int64_t order_id,
                                              const std::optional<std::string>& status) {
    // Looked up first, so an unknown order is reported as not found even when the status is bad
    // too.
    if (!TRY(get_order(db, order_id)))
        return std::unexpected(not_found(fmt::format("заказ не найден: {}", order_id), "orders", order_id));
    // An empty status is not replaced by the default: it fails the check.
    std::string checked =
        TRY(check_factory_request_status(status ? std::string_view(*status) : kDefaultFactoryRequestStatus));
    auto tx = TRY(db::Transaction::begin(db));
    // ?2 is bound once and used twice, so created_at and updated_utc of a new row are equal; its
    // revision starts at 1.
    TRY(db.execute(
        "INSERT INTO factory_requests (record_uid, updated_utc, revision, device_id, deleted, created_at, order_id, "
        "status) VALUES (?1, ?2, 1, ?3, 0, ?2, ?4, ?5)",
        uuid_v4(), now_rfc3339(), device_id, order_id, checked));
    // Must directly follow the insert on this connection, because another insert would change
    // last_insert_rowid.
    auto stored = TRY(get_factory_request(db, db.last_insert_rowid()));
    if (!stored) return std::unexpected(validation_error("не удалось прочитать созданный запрос на завод"));
    TRY(tx.commit());
    return std::move(*stored);
}

Result<FactoryRequest> set_factory_request_status(db::Db& db, std::string_view device_id, std::int64_t id,
                                                  std::string_view status) {
    std::string checked = TRY(check_factory_request_status(status));
    auto tx = TRY(db::Transaction::begin(db));
    // The WHERE clause does not look at the old status, so setting the same one again still raises
    // the revision and restamps the time and device.
    int changed = TRY(db.execute(
        "UPDATE factory_requests SET status = ?1, updated_utc = ?2, revision = revision + 1, device_id = ?3 "
        "WHERE id = ?4 AND deleted = 0",
        checked, now_rfc3339(), device_id, id));
    // Zero rows means that the id is unknown or the request is deleted; both get the same answer.
    if (changed == 0) return std::unexpected(not_found(fmt::format("запрос на завод не найден: {}", id), "factory_requests", id));
    auto stored = TRY(get_factory_request(db, id));
    if (!stored) return std::unexpected(validation_error("не удалось прочитать запрос на завод"));
    TRY(tx.commit());
    return std::move(*stored);
}

}  // namespace tarvik::orders
