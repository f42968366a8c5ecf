#pragma once
// Ready-to-edit e-mails to the customer behind one order, client or lead, from fixed Russian
// templates. Nothing is sent or written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"
#include "db/connection.h"

namespace tarvik::notify {

struct EmailDraft {
    std::string recipient;
    std::optional<std::string> recipient_label;
    std::string subject;
    std::string body;

    static constexpr auto fields() {
        using R = EmailDraft;
        using rec::field;
        return rec::fields(field("recipient", &R::recipient), field("recipientLabel", &R::recipient_label),
                           field("subject", &R::subject), field("body", &R::body));
    }
};

// 15000 for a whole value below 10^15, else two decimals with a point (1234.50).
std::string draft_amount(double v);

// `entity_type` "order", "client" or "lead", exactly; an order's draft needs "order:view" of the
// viewer, a lead's "lead:view".
Result<EmailDraft> email_draft_for(db::Db& db, std::optional<std::int64_t> viewer, std::string_view entity_type,
                                   std::int64_t id);

}  // namespace tarvik::notify
