/*
 * Registers the GET routes that answer with a PDF: the order documents, which differ only in path
 * and document type, and the revenue report. An order route passes its id to api_order_document
 * and leaves the access setting at its default. The report declares NoDb, so its handler takes and
 * releases the database itself around each use.
 */
#include "docs/routes_operations.h"

#include "core/record.h"
#include "docs/font.h"
#include "docs/order_document.h"
#include "docs/revenue_pdf.h"
#include "ops/operation.h"
#include "users/permissions.h"

namespace tarvik::docs {

namespace {

// Both ends are optional; the handler passes them on as they came, once to the query and once to
// the drawing.
struct RevenuePdfQuery {
    std::optional<std::string> date_from;
    std::optional<std::string> date_to;
    static constexpr auto fields() {
        using R = RevenuePdfQuery;
        return rec::fields(rec::field("date_from", &R::date_from), rec::field("date_to", &R::date_to));
    }
};

constexpr std::string_view kPdf = "application/pdf";

// The handler keeps document_type as a view, so the caller must pass text that outlives the
// registration, as string literals do.
void add_order_route(ops::Registry& r, std::string_view pattern, std::string_view document_type) {
    // Printed by the browser: on the pool for waits.
    r.add({.name = {},
           .codename = "order:view",
           .route = ops::Route{.method = "GET", .pattern = pattern, .content_type = kPdf},
           .mode = ops::Mode::Wait},
          [document_type](ops::Ctx& c, std::int64_t id) -> Result<ops::Bytes> {
              return ops::Bytes{TRY(api_order_document(c, id, document_type))};
          },
          ops::path_id());
}

}  // namespace

void register_routes_operations(ops::Registry& r) {
    add_order_route(r, "/api/orders/:id/blank", "order_blank");
    add_order_route(r, "/api/orders/:id/invoice", "invoice");
    add_order_route(r, "/api/orders/:id/visit-card", "visit_card");
    add_order_route(r, "/api/orders/:id/work-order", "work_order");
    // The right is checked first; the font is read without the database, and the file written
    // after it is given back.
    r.add({.name = {},
           .route = ops::Route{.method = "GET", .pattern = "/api/reports/revenue-pdf", .content_type = kPdf},
           .access = ops::NoDb,
           .mode = ops::Mode::Wait},
          [](ops::Ctx& c, const RevenuePdfQuery& q) -> Result<ops::Bytes> {
              c.take();
              TRY(users::require_permission(c.db(), c.user, "report:view"));
              c.release();
              auto font = TRY(load_system_font());
              c.take();
              // The Result is opened only in the return below, so release() runs after a failed
              // query too, and the drawing never holds the database.
              auto rows = query_revenue(c.db(), q.date_from, q.date_to);
              c.release();
              return ops::Bytes{write_revenue_pdf(font, TRY(std::move(rows)), q.date_from, q.date_to)};
          },
          ops::query<RevenuePdfQuery>());
}

}  // namespace tarvik::docs
