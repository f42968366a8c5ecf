/*
 * Attaches machine-readable codes to failed documents by recognising the wording of the error. The
 * text overload does the matching, and the AppError overload borrows its code and parameters, so a
 * changed message constant changes the code users get.
 */
#include "docs/print_errors.h"

#include <chrono>

#include "docs/order_document.h"

namespace tarvik::docs {

// The texts are this part's own (docs/printing, docs/order_document, docs/operations), so
// their beginnings tell the failures apart.
AppError document_error(std::string text, std::string_view document, const PrintLimits& limits) {
    const std::string_view t = text;
    const auto has = [&](std::string_view part) { return t.find(part) != std::string_view::npos; };
    AppError e = validation_error(t);
    // This test and the timeout test search the whole text and come before the kRenderFailed one,
    // since print_html_to_pdf puts that prefix in front of both messages.
    if (t == kNoChromium || has(kNoBrowserToPrint)) return std::move(e).with(err::print_no_browser);
    if (has(kPrintTimedOut)) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limits.print).count();
        return std::move(e).with(err::print_timeout, {{"seconds", static_cast<std::int64_t>(secs)}});
    }
    if (t.starts_with(kTemplateMissing)) return std::move(e).with(err::print_template_missing, {{"document", document}});
    if (t.starts_with(kRequisitesMissing)) return std::move(e).with(err::print_requisites_missing);
    // Both ends are compared because the order number stands between them.
    if (t.starts_with(kOrderWithoutLines) && t.ends_with(kOrderWithoutLinesEnd)) return std::move(e).with(err::print_no_items);
    // "Заказ №… не найден": the order went while the document was asked for.
    if (t.starts_with(kOrderMissing) && t.ends_with(kOrderMissingEnd))
        return std::move(e).with(err::record_not_found, {{"record", "orders"}});
    if (t.starts_with(kRenderFailed)) return std::move(e).with(err::print_failed);
    // An unrecognised text stays a plain validation error without a code.
    return e;
}

AppError document_error(AppError e, std::string_view document, const PrintLimits& limits) {
    // A code set closer to the failure is kept.
    if (!e.code.empty()) return e;
    AppError coded = document_error(e.message, document, limits);
    e.code = coded.code;
    e.params = std::move(coded.params);
    return e;
}

}  // namespace tarvik::docs
