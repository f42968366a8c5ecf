/*
 * Builds a letter to a customer from one database row and fixed text, and returns it for editing.
 * email_draft_for picks a branch by entity type; each branch reads a row not marked deleted, takes
 * the address through recipient_of and fills its template. The order and lead branches check the
 * viewer's permission before the query. A missing row or address ends the call with an error, so a
 * returned draft has a non-empty recipient.
 */
#include "notify/email_drafts.h"

#include <cmath>

#include <fmt/format.h>

#include "core/text.h"
#include "users/permissions.h"

namespace tarvik::notify {

namespace {

constexpr std::string_view kClosing = "С уважением, команда Tarvik CRM";

// NULL and an address made of blanks fail alike, since both are empty after the trim. The error
// carries the kind of entity and the customer's name, so the user can tell which card lacks the
// address.
Result<std::string> recipient_of(const std::optional<std::string>& email, std::string_view word,
                                 const std::string& name) {
    std::string r = trim_white(email.value_or(""));
    if (r.empty()) return std::unexpected(validation_error(fmt::format("{} «{}»: не указан e-mail получателя", word, name)));
    return r;
}

}  // namespace

std::string draft_amount(double v) {
    // The bound is strict: 1e15 itself falls through and prints as 1000000000000000.00. Infinity
    // and NaN fail the finite test and take the second format too.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
    return fmt::format("{:.2f}", v);
}

Result<EmailDraft> email_draft_for(db::Db& db, std::optional<std::int64_t> viewer, std::string_view entity_type,
                                   std::int64_t id) {
    if (entity_type == "order") {
        // Asked before the lookup, so a viewer without the right is refused before it could show
        // whether the order exists.
        TRY(users::require_permission(db, viewer, "order:view"));
        // The inner join makes an order whose client is marked deleted count as not found.
        auto st = TRY(db.query("SELECT c.full_name, c.email, o.order_number, o.status, o.total_amount\n"
                               "         FROM orders o JOIN clients c ON c.id = o.client_id\n"
                               "         WHERE o.id = ?1 AND o.deleted = 0 AND c.deleted = 0",
                               id));
        if (!TRY(st.step())) return std::unexpected(not_found(fmt::format("заказ #{} не найден", id), "orders", id));
        std::string name = st.col_text(0);
        std::string recipient = TRY(recipient_of(st.col_opt_text(1), "заказ", name));
        auto number = st.col_opt_text(2);
        // Order 42 with a NULL number is called "#42" in both the subject and the body.
        std::string label = number ? *number : fmt::format("#{}", id);
        std::string body = fmt::format("Здравствуйте, {}!\n\nПо вашему заказу {} обновился статус: {}.\nСумма заказа: {} ₽\n\n{}",
                                       name, label, st.col_text(3), draft_amount(st.col_double(4)), kClosing);
        return EmailDraft{recipient, name, fmt::format("Заказ {} — обновление статуса", label), std::move(body)};
    }
    if (entity_type == "client") {
        auto st = TRY(db.query("SELECT full_name, email FROM clients WHERE id = ?1 AND deleted = 0", id));
        if (!TRY(st.step())) return std::unexpected(not_found(fmt::format("клиент #{} не найден", id), "clients", id));
        std::string name = st.col_text(0);
        std::string recipient = TRY(recipient_of(st.col_opt_text(1), "клиент", name));
        std::string body = fmt::format(
            "Здравствуйте, {}!\n\nМы рады, что вы с нами. Если у вас есть вопросы по заказам — мы всегда на связи.\n\n{}",
            name, kClosing);
        return EmailDraft{recipient, name, fmt::format("Клиент: {}", name), std::move(body)};
    }
    if (entity_type == "lead") {
        TRY(users::require_permission(db, viewer, "lead:view"));
        auto st = TRY(db.query("SELECT full_name, email, source, status, comment, budget\n"
                               "         FROM leads WHERE id = ?1 AND deleted = 0",
                               id));
        if (!TRY(st.step())) return std::unexpected(not_found(fmt::format("лид #{} не найден", id), "leads", id));
        std::string name = st.col_text(0);
        std::string recipient = TRY(recipient_of(st.col_opt_text(1), "лид", name));
        std::string comment = st.col_text(4);
        auto budget = st.col_opt_double(5);
        std::string body = fmt::format("Здравствуйте, {}!\n\nМы получили вашу заявку (источник: {}).\nСтатус: {}.\n", name,
                                       st.col_text(2), st.col_text(3));
        // Each optional line ends in its own newline, so the closing's leading newline leaves one
        // blank line whichever of them are present.
        if (!is_blank(comment)) body += fmt::format("Комментарий: {}\n", comment);
        // NULL, zero and negative budgets are left out rather than shown as an amount.
        if (budget && *budget > 0) body += fmt::format("Бюджет: {} ₽\n", draft_amount(*budget));
        body += fmt::format("\n{}", kClosing);
        return EmailDraft{recipient, name, fmt::format("Лид: {}", name), std::move(body)};
    }
    return std::unexpected(validation_error(fmt::format("неизвестный тип сущности: {}", entity_type)));
}

}  // namespace tarvik::notify
