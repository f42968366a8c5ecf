// The document and printing commands: order documents, the franchise label, the revenue report,
// the franchise sheets, lists and sales journal (each saved in the exports folder, the reply its
// path), the printing browser's state and choice, and the print offer. Every export reads what
// it needs with the database held and gives it back before the browser runs or the file is
// written. Phones are masked for an acting user who may not see them.
#include "docs/operations.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "docs/engine.h"
#include "docs/exports.h"
#include "docs/font.h"
#include "docs/franchise.h"
#include "docs/journal.h"
#include "docs/order_document.h"
#include "docs/print_errors.h"
#include "docs/print_offer.h"
#include "docs/printing.h"
#include "docs/revenue_pdf.h"
#include "docs/templates.h"
#include "ops/job.h"
#include "ops/operation.h"
#include "platform/paths.h"
#include "users/permissions.h"

namespace tarvik::docs {

namespace {

using ops::Ctx;
namespace fs = std::filesystem;

// Every document of an order shows the order, so each needs the right to view orders.
constexpr std::string_view kOrderView = "order:view";

AppError plain(std::string text) { return validation_error(text); }

std::optional<fs::path> data_folder(const AppState& s) {
    fs::path parent = s.db_path.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

std::optional<fs::path> resource_folder() {
    auto dir = platform::executable_dir();
    if (!dir) return std::nullopt;
    return *dir;
}

// Written for the acting user, who alone may download it in serve mode.
Result<std::string> save(const Ctx& c, const std::string& name, const std::string& bytes) {
    return save_user_export(c.state, c.user, name, bytes);
}

// ---- order documents ----------------------------------------------------------------------

Result<std::string> export_order_document(Ctx& c, std::int64_t order_id, const std::string& type,
                                          const std::optional<std::string>& profile) {
    if (!is_document_name(type))
        return std::unexpected(plain("недопустимый тип документа: только латинские строчные буквы, цифры и «_», до 64 знаков"));
    std::string profile_id;
    if (profile)
        profile_id = *profile;
    else
        profile_id = TRY(docs::resolve_profile(*c.state.profiles, std::nullopt)).id;
    const fs::path data = data_folder(c.state).value_or(fs::path("."));
    std::string pdf = TRY(render_pdf(c, order_id, profile_id, type, data, resource_folder()));
    return c.unlocked([&] { return save(c, fmt::format("order_{}_{}.pdf", order_id, type), pdf); });
}

// `copies` of the label: a whole number in the unsigned 32-bit range, or none; it does not
// change the file.
struct CopiesParam {
    using Value = std::optional<std::int64_t>;
    static constexpr std::string_view kKey = "copies";
    Result<Value> command(const ops::Args& a) const {
        auto v = TRY(a.get<std::optional<std::int64_t>>(kKey));
        if (v && (*v < 0 || *v > 4294967295LL))
            return std::unexpected(a.type_error(kKey, fmt::format("{} is outside 0..4294967295", *v)));
        return v;
    }
    Result<Value> rest(const ops::RestRequest&) const { return Value{}; }
};

// ---- the revenue report -------------------------------------------------------------------

Result<std::string> export_revenue(Ctx& c, const std::optional<std::string>& from, const std::optional<std::string>& to) {
    auto rows = query_revenue(c.db(), from, to);
    c.release();
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto font = TRY(load_system_font());
    return save(c, "revenue_report.pdf", write_revenue_pdf(font, *rows, from, to));
}

// ---- the franchise group exports ----------------------------------------------------------

enum class Group { LabelSheet, DeliverySheet, DriverList, PackerList };

struct GroupSpec {
    std::string_view noun;
    std::string_view tpl;
    std::string_view file;
};

GroupSpec group_spec(Group g) {
    switch (g) {
        case Group::LabelSheet: return {"наклеек", "label_sheet", "labels_sheet_{}_{}.pdf"};
        case Group::DeliverySheet: return {"нарядов на доставку", "delivery_sheet", "delivery_sheets_{}_{}.pdf"};
        case Group::DriverList: return {"списка водителя", "driver_list", "driver_list_{}_{}.pdf"};
        case Group::PackerList: break;
    }
    return {"списка сборщика", "packer_list", "packer_list_{}_{}.pdf"};
}

std::string local_today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%d.%m.%Y", &tm);
    return buf;
}

// A finished context printed with a template of the franchise family; a cancel of the job
// stops the browser.
Result<std::string> render_context_pdf(const AppState& s, std::string_view name, const json::Json& context,
                                       const JobControl* job = nullptr) {
    auto tpl = find_template("korfa", name, data_folder(s), resource_folder());
    if (!tpl) return std::unexpected(document_error(fmt::format("Шаблон {} для профиля {} не найден", name, kKorfaProfileId), name));
    if (!browser_path(s)) return std::unexpected(document_error(std::string(kNoChromium), name));
    PrintLimits limits;
    if (job) limits.cancelled = [job] { return job->cancelled(); };
    auto pdf = render_html_to_pdf(s, *tpl, context, name, limits);
    if (!pdf) return std::unexpected(document_error(pdf.error(), name, limits));
    return std::move(*pdf);
}

// A job: the orders are read under the database (one report each), the sheet is printed with it
// given back and saved; a cancel stops the reading or the browser, and nothing is saved.
Result<json::Json> export_group(Ctx& c, Group g, const std::vector<std::int64_t>& order_ids, bool small) {
    const GroupSpec spec = group_spec(g);
    // The selection is read before the database is taken; its refusal waits for the right.
    auto normalized = normalize_order_ids(order_ids, spec.noun);
    c.take();
    TRY(users::require_permission(c.db(), c.user, kOrderView));
    std::vector<std::int64_t> ids = TRY(std::move(normalized));
    c.release();
    auto work = [g, spec, small, ids = std::move(ids)](Ctx& jc, JobControl& job) -> Result<json::Json> {
        // The orders read, then the print and the file: one step more than the orders.
        const std::uint64_t steps = ids.size() + 1;
        std::vector<DocumentOrder> orders;
        json::Json context;
        {
            jc.take();
            db::Db& db = jc.db();
            OrgRequisites org = TRY(load_org_requisites(db));
            orders.reserve(ids.size());
            {
                // Its statements go before the connection is given back.
                DocumentOrderLoader loader(db);
                for (std::int64_t id : ids) {
                    job.progress(orders.size(), steps, "reading");
                    TRY(job.check());
                    auto o = loader.load(id);
                    if (!o) return std::unexpected(document_error(std::move(o.error()), spec.tpl));
                    orders.push_back(std::move(*o));
                }
            }
            TRY(mask_document_phones(db, jc.user, orders));
            jc.release();
            switch (g) {
                case Group::LabelSheet: std::ranges::stable_sort(orders, korfa_label_cmp); break;
                case Group::DeliverySheet: std::ranges::stable_sort(orders, korfa_sort_cmp2); break;
                default: std::ranges::stable_sort(orders, korfa_sort_cmp3); break;
            }
            if (auto refused = check_sheet_orders(orders, org)) return std::unexpected(document_error(*refused, spec.tpl));
            switch (g) {
                case Group::LabelSheet: context = build_label_sheet_context(orders, org, small); break;
                case Group::DeliverySheet: context = build_delivery_sheet_context(orders, org, data_folder(jc.state)); break;
                case Group::DriverList: context = build_korfa_list_context(orders, false, local_today()); break;
                case Group::PackerList: context = build_korfa_list_context(orders, true, local_today()); break;
            }
        }
        job.progress(ids.size(), steps, "printing");
        std::string pdf = TRY(render_context_pdf(jc.state, spec.tpl, context, &job));
        job.progress(steps, steps, "saving");
        TRY(job.check());
        return json::Json(TRY(save(jc, fmt::format(fmt::runtime(spec.file), ids.size(), export_file_stamp()), pdf)));
    };
    return ops::start_job(c, "export_korfa_" + std::string(spec.tpl), std::move(work));
}

// ---- the sales journal --------------------------------------------------------------------

// A job: the orders are read under the database, the workbook written in memory with it given
// back, and the file saved whole (renamed into place) only when no cancel came.
Result<json::Json> export_journal(Ctx& c, std::optional<std::int64_t> shop_id) {
    return ops::start_job(c, "export_korfa_sales_journal", [shop_id](Ctx& jc, JobControl& job) -> Result<json::Json> {
        job.progress(0, 3, "reading");
        jc.take();
        auto orders = load_journal_orders(jc.db(), shop_id, jc.user);
        std::optional<std::string> shop_name;
        if (orders && shop_id) shop_name = journal_shop_name(jc.db(), *shop_id);
        jc.release();
        if (!orders) return std::unexpected(std::move(orders.error()));
        job.progress(1, 3, "writing");
        TRY(job.check());
        auto bytes = TRY(write_sales_journal(*orders, shop_name, local_now_text()));
        job.progress(2, 3, "saving");
        TRY(job.check());
        auto path = TRY(save(jc, fmt::format("tarvik_journal_{}.xlsx", export_file_stamp()), bytes));
        job.progress(3, 3, "saving");
        return json::Json(std::move(path));
    });
}

}  // namespace

void register_docs_operations(ops::Registry& r) {
    // A document waits on the printing browser (or writes a whole file): on the pool for waits,
    // so the page's other commands answer meanwhile.
    constexpr auto kPrints = ops::Mode::Wait;
    // The five commands of a fixed document type, for the selected profile.
    static constexpr std::pair<std::string_view, std::string_view> kFixed[] = {
        {"export_order_blank", "order_blank"}, {"export_delivery_note", "delivery_note"},
        {"export_invoice", "invoice"},         {"export_visit_card", "visit_card"},
        {"export_work_order", "work_order"}};
    for (const auto& [name, type] : kFixed) {
        r.add({.name = name, .codename = kOrderView, .mode = kPrints}, [type](Ctx& c, std::int64_t id) {
            return export_order_document(c, id, std::string(type), std::nullopt);
        }, ops::arg<std::int64_t>("orderId"));
    }
    r.add({.name = "export_document", .codename = kOrderView, .mode = kPrints},
          [](Ctx& c, const std::string& type, std::int64_t id, const std::optional<std::string>& profile) {
              return export_order_document(c, id, type, profile);
          },
          ops::arg<std::string>("documentType"), ops::arg<std::int64_t>("orderId"),
          ops::arg<std::optional<std::string>>("profile"));
    r.add({.name = "export_korfa_label", .codename = kOrderView, .mode = kPrints},
          [](Ctx& c, std::int64_t id, const std::optional<std::int64_t>&) {
              return export_order_document(c, id, "label", std::string(kKorfaProfileId));
          },
          ops::arg<std::int64_t>("orderId"), CopiesParam{});
    // The REST twin of the delivery note: the bytes themselves, nothing saved.
    r.add({.name = {},
           .codename = kOrderView,
           .route = ops::Route{.method = "GET", .pattern = "/api/orders/:id/delivery-note",
                               .content_type = "application/pdf"},
           .mode = kPrints},
          [](Ctx& c, std::int64_t id) -> Result<ops::Bytes> {
              return ops::Bytes{TRY(api_order_document(c, id, "delivery_note"))};
          },
          ops::path_id());
    r.add({.name = "export_revenue_pdf", .codename = "report:view", .mode = kPrints}, export_revenue, ops::arg<std::optional<std::string>>("dateFrom"),
          ops::arg<std::optional<std::string>>("dateTo"));

    r.add({.name = "export_korfa_label_sheet", .access = ops::NoDb, .mode = kPrints},
          [](Ctx& c, const std::vector<std::int64_t>& ids, const std::optional<bool>& small) {
              return export_group(c, Group::LabelSheet, ids, small.value_or(false));
          },
          ops::arg<std::vector<std::int64_t>>("orderIds"), ops::arg<std::optional<bool>>("small"));
    r.add({.name = "export_korfa_delivery_sheet", .access = ops::NoDb, .mode = kPrints},
          [](Ctx& c, const std::vector<std::int64_t>& ids) { return export_group(c, Group::DeliverySheet, ids, false); },
          ops::arg<std::vector<std::int64_t>>("orderIds"));
    r.add({.name = "export_korfa_driver_list", .access = ops::NoDb, .mode = kPrints},
          [](Ctx& c, const std::vector<std::int64_t>& ids) { return export_group(c, Group::DriverList, ids, false); },
          ops::arg<std::vector<std::int64_t>>("orderIds"));
    r.add({.name = "export_korfa_packer_list", .access = ops::NoDb, .mode = kPrints},
          [](Ctx& c, const std::vector<std::int64_t>& ids) { return export_group(c, Group::PackerList, ids, false); },
          ops::arg<std::vector<std::int64_t>>("orderIds"));
    r.add({.name = "export_korfa_sales_journal", .codename = "order:export"}, export_journal, ops::arg<std::optional<std::int64_t>>("shopId"));

    r.add({.name = "pdf_engine_status"}, [](Ctx& c) { return pdf_engine_status(c.state, c.db()); });
    r.add({.name = "set_pdf_browser_path", .codename = "admin:settings"},
          [](Ctx& c, const std::optional<std::string>& path) { return set_pdf_browser_path(c.state, c.db(), path); },
          ops::arg<std::optional<std::string>>("path"));
    r.add({.name = "print_documents", .access = ops::NoDb},
          [](Ctx& c) -> Result<PrintOffer> { return print_documents(c.state); });
}

}  // namespace tarvik::docs
