/*
 * Turns an order id and a document type into PDF bytes. The work has two phases:
 * prepare_order_document picks the template, reads the order and organisation and builds the JSON
 * context on the held connection, then render_pdf releases the database and hands the result to
 * the browser. Lookups for templates and profile names walk from the data folder to the resource
 * folder to what is built in, and a source that cannot be used counts as absent. The context is
 * built in two layers: build_korfa_order_context sets the base values and build_context adds keys
 * without replacing them.
 */
#include "docs/order_document.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/text.h"
#include "docs/document_order.h"
#include "docs/helpers.h"
#include "docs/print_errors.h"
#include "docs/printing.h"
#include "docs/qr.h"
#include "docs/templates.h"
#include "orders/status.h"
#include "ops/operation.h"
#include "profiles/store.h"
#include "state/app_state.h"

namespace tarvik::docs {

namespace fs = std::filesystem;
using json::Json;

namespace {

// A file that cannot be opened or breaks off with a read error gives none, while an empty file
// gives an empty text. Binary mode keeps the bytes as they are on disk.
std::optional<std::string> read_text_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

// Here none means "look in the next place": no folder, no such file, a failed read and bytes that
// are not valid UTF-8 all end the same way, so a damaged template does not stop the document. Both
// family and name become parts of the path unchecked, so the caller has to pass a known family and
// a name that is_document_name accepts.
std::optional<std::string> read_override(const std::optional<fs::path>& dir, std::string_view family,
                                         std::string_view name) {
    if (!dir) return std::nullopt;
    // The error_code form keeps a folder that cannot be examined from throwing; it just counts as
    // having no file.
    std::error_code ec;
    const fs::path p = *dir / "templates" / std::string(family) / (std::string(name) + ".html");
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    auto text = read_text_file(p);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return text;
}

// The "name" of a profile file, when it is a text that is not blank.
std::optional<std::string> name_of_profile_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // A text that does not parse, or whose root is not an object, counts as having no name, so
    // profile_display_name goes on to its next source instead of failing the print.
    Json doc = json::parse_loose(*text);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find("name");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    std::string name = trim_white(it->get_ref<const std::string&>());
    if (name.empty()) return std::nullopt;
    return name;
}

// The id passes through check_profile_id before a file is opened, and a refused id looks the same
// to the caller as a missing file.
std::optional<std::string> read_profile_json(const fs::path& dir, std::string_view id) {
    auto path = profiles::check_profile_id(dir / "profiles", id);
    if (!path) return std::nullopt;
    return read_text_file(*path);
}

// Local time for meta.generated_at. localtime_r fills the tm given to it, so concurrent prints do
// not share a buffer. With a four-digit year the text is 16 characters, well within the 32 bytes.
std::string local_stamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M", &tm);
    return buf;
}

// The document types that prepare_order_document refuses for an order without items. Other types,
// such as "warranty" or "label", go on to print with an empty item list. A new type that makes no
// sense without lines has to be added here by its exact name.
constexpr std::string_view kNeedsLines[] = {"receipt",    "work_act",    "work_order",    "visit_card",
                                            "order_blank", "return_form", "delivery_note", "acceptance_act"};

// A key that is present keeps its value even when that is an empty text or null, so what the base
// context set wins over what build_context would add.
void add_missing(Json& obj, std::string_view key, Json value) {
    if (!obj.contains(key)) obj[std::string(key)] = std::move(value);
}

}  // namespace

// Only the part before the first "/" counts: "services/repair" gives "services", and an id without
// a slash is compared whole. Case matters, and anything unrecognised falls back to "retail". Each
// returned family maps to itself, which is why find_template can take either a family or a profile
// id and may be given the result of an earlier call.
std::string template_family(std::string_view profile_id) {
    std::string id = trim_white(profile_id);
    std::string first = id.substr(0, id.find('/'));
    if (first == "korfa" || first == "furniture_franchise") return "korfa";
    if (first == "beauty") return "beauty";
    if (first == "services") return "services";
    return "retail";
}

bool is_document_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    // Dots, slashes and capitals are refused, so "work_act" passes while "../x" fails at its first
    // character and cannot lead out of the template folder.
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

std::optional<std::string> find_template(std::string_view family_or_profile, std::string_view name,
                                         const std::optional<fs::path>& data_dir,
                                         const std::optional<fs::path>& resource_dir) {
    // This check has to stay ahead of the lookups, because read_override turns the name into a
    // file name without looking at it.
    if (!is_document_name(name)) return std::nullopt;
    const std::string family = template_family(family_or_profile);
    if (auto t = read_override(data_dir, family, name)) return t;
    if (auto t = read_override(resource_dir, family, name)) return t;
    return builtin_template(family, name);
}

Result<profiles::Profile> resolve_profile(profiles::ProfilesStore& store, const std::optional<std::string>& id) {
    return profiles::resolve_profile(store, id);
}

// Returns the first usable name, so a file that exists but has a blank or non-text "name" does not
// end the search. Nothing here fails: the last resort is the trimmed id, which is itself empty for
// a blank id.
std::string profile_display_name(std::string_view profile_id, const std::optional<fs::path>& data_dir,
                                 const std::optional<fs::path>& resource_dir) {
    const std::string id = trim_white(profile_id);
    if (data_dir)
        if (auto n = name_of_profile_text(read_profile_json(*data_dir, id))) return *n;
    // Two layouts of the resource folder are accepted: profiles under its "resources" subfolder
    // first, then profiles directly in it.
    if (resource_dir) {
        if (auto n = name_of_profile_text(read_profile_json(*resource_dir / "resources", id))) return *n;
        if (auto n = name_of_profile_text(read_profile_json(*resource_dir, id))) return *n;
    }
    for (const auto& [pid, text] : profiles::builtin_profile_presets())
        if (pid == id)
            if (auto n = name_of_profile_text(std::string(text))) return *n;
    return id;
}

// Sets the values shared by the order documents. Amounts and dates go in as finished text, so a
// template has no rounding to do, while index, quantity and landscape keep their types. For goods
// of 1000, a discount of 100 and services of 300 with a total of 1200 and a prepayment of 500,
// goods_total is 900 and remaining is 700 before formatting.
Json build_korfa_order_context(const OrderDocument& o, const OrgRequisites& c, const std::optional<std::string>& qr) {
    const SellerRequisites seller = seller_requisites(o, c);
    auto [prefix, number] = split_order_label(o);
    // Every amount printed is a part of one rule (orders/amounts), so the parts add up to the
    // total the order stores; an empty text is a part the order does not have.
    const orders::OrderAmounts a = document_amounts(o);
    // Negative when the client has paid more than the total: a total of 1000 with 1200 prepaid
    // gives -200, which is printed below as zero.
    const double remaining = a.total - o.prepayment;
    // Zero and negative amounts become an empty text rather than a printed zero, so a template can
    // leave the row out.
    auto part = [](double x) { return x > 0 ? document_money(x) : std::string(); };
    Json order = Json::object();
    order["prefix"] = prefix;
    order["number"] = number;
    order["date"] = format_order_date(o.created_at);
    order["warehouse_arrival_date"] = format_day_month(o.warehouse_arrival_date);
    order["delivery_date"] = format_day_month(o.client_shipment_date);
    order["items_sum"] = document_money(a.items);
    // An order without items shows no percentage even if one is stored, since there are no goods
    // to take it from.
    order["discount_percent"] = o.discount_percent > 0 && !o.items.empty() ? percent_text(o.discount_percent) : std::string();
    order["discount_amount"] = part(a.discount);
    order["delivery_cost"] = part(o.delivery_cost);
    order["lifting_cost"] = part(o.lift_cost);
    order["assembly_cost"] = part(o.assembly_cost);
    order["services_total"] = part(a.services);
    // The goods less their discount: what a return form gives back.
    order["goods_total"] = document_money(a.items - a.discount > 0 ? a.items - a.discount : 0);
    order["total"] = document_money(a.total);
    order["prepayment"] = document_money(o.prepayment);
    order["remaining"] = document_money(remaining > 0 ? remaining : 0);
    // The key is present even without an image, as an empty text.
    order["qr_svg"] = qr.value_or("");
    Json items = Json::array();
    std::uint64_t index = 0;
    for (const auto& l : o.items) {
        Json it = Json::object();
        // The increment comes first, so printed lines count from 1.
        it["index"] = ++index;
        it["name"] = l.name;
        it["quantity"] = l.quantity;
        it["price"] = document_money(l.price);
        // The line's sum before the order's discount: 3 pieces at 150 give 450. The discount
        // appears only in the order's own fields.
        it["sum"] = document_money(l.price * static_cast<double>(l.quantity));
        items.push_back(std::move(it));
    }
    Json ctx = Json::object();
    ctx["order"] = std::move(order);
    ctx["shop"] = Json{{"name", seller.name},
                       {"address", seller.address},
                       {"phone", seller.phone},
                       {"section", trim_white(o.section)},
                       {"prefix", trim_white(o.shop_prefix)}};
    ctx["client"] = Json{{"name", trim_white(o.client_name)}, {"phone", trim_white(o.client_phone)}};
    ctx["current_user"] = Json{{"name", trim_white(o.created_by)}};
    ctx["delivery_address"] = trim_white(o.delivery_address);
    ctx["items_list"] = items_list_text(o.items, ", ");
    ctx["items"] = std::move(items);
    // Five lines or more turn the page. build_context makes the same choice for meta.orientation
    // with its own comparison (>= 5), so the two limits have to change together.
    ctx["landscape"] = o.items.size() > 4;
    return ctx;
}

// Extends the base context with the page's assets, the organisation, labels and blocks that an
// order has no data for. Those blocks are filled with empty texts and arrays, so one context shape
// serves the templates of all families.
Json build_context(const OrderDocument& o, const OrgRequisites& c, std::string_view profile_id,
                   std::string_view profile_name, std::string_view family, std::string_view document_type,
                   std::string_view template_text, const std::optional<fs::path>& data_dir) {
    std::optional<std::string> qr;
    // The images are loaded only when the template mentions qr_svg. It is a plain search of the
    // text, so the name has to appear literally in the template for the code to be filled in.
    if (template_text.find("qr_svg") != std::string_view::npos) qr = load_qr_images(o.shop_prefix, data_dir);
    Json ctx = build_korfa_order_context(o, c, qr);
    add_missing(ctx, "common_css", std::string(document_css()));
    add_missing(ctx, "fit_js", std::string(document_fit_script()));
    add_missing(ctx, "meta",
                Json{{"document_type", std::string(document_type)},
                     {"generated_at", local_stamp()},
                     {"orientation", o.items.size() >= 5 ? "landscape" : "portrait"},
                     {"page_size", "A4"},
                     {"profile", std::string(profile_id)},
                     {"profile_name", trim_white(profile_name)},
                     {"cluster", std::string(family)}});
    // These are the organisation's own details, whereas "shop" in the base context comes from
    // seller_requisites and may differ from them.
    add_missing(ctx, "company",
                Json{{"name", trim_white(c.name)},
                     {"inn", trim_white(c.inn)},
                     {"kpp", trim_white(c.kpp)},
                     {"ogrn", trim_white(c.ogrn)},
                     {"legal_address", trim_white(c.legal_address)},
                     {"phone", trim_white(c.phone)},
                     {"email", trim_white(c.email)},
                     // The organisation beside the seller's name, only when the seller is not
                     // the organisation itself (an order without a trade point).
                     {"other_name", Json(trim_white(c.name)) == ctx["shop"]["name"] ? std::string() : trim_white(c.name)}});
    // This reference and the one to items below point into ctx. No new top-level key is added to
    // ctx while they are in use; keep it so when adding fields.
    Json& order = ctx["order"];
    add_missing(order, "label", order_label(o));
    add_missing(order, "item_count", static_cast<std::uint64_t>(o.items.size()));
    add_missing(order, "payment_method", trim_white(o.payment_method));
    add_missing(order, "receipt_number", trim_white(o.receipt_number));
    add_missing(order, "delivery_address", trim_white(o.delivery_address));
    add_missing(order, "status_label", std::string(orders::status_label(trim_white(o.status))));
    add_missing(order, "note", "");
    add_missing(order, "label_model", label_model(o.items));
    add_missing(order, "label_article", label_article(o.items));
    add_missing(order, "label_point", label_point(o, c));
    add_missing(order, "seats", label_seats(o.items));
    Json& items = ctx["items"];
    // items[i] and o.items[i] are the same line because the base context pushes one entry per
    // order line in order. Skipping or sorting lines there would attach the wrong sku and unit
    // here.
    for (std::size_t i = 0; i < items.size(); ++i) {
        Json& it = items[i];
        add_missing(it, "sku", trim_white(o.items[i].sku));
        add_missing(it, "unit", o.items[i].unit);
        for (const char* k : {"time", "address", "client", "phone"}) add_missing(it, k, "");
    }
    // Taken from the same document_amounts as the base context, so the total in words and the
    // total in figures come from one value.
    const orders::OrderAmounts amounts = document_amounts(o);
    add_missing(ctx, "helpers",
                Json{{"total_in_words", amount_in_words(amounts.total)},
                     {"items_sum", document_money(amounts.items)},
                     {"item_count", static_cast<std::uint64_t>(o.items.size())}});
    // An order fills none of the blocks from here on; they are present so that templates which
    // name them find empty values.
    add_missing(ctx, "master", Json{{"name", ""}});
    add_missing(ctx, "service", Json{{"name", ""}});
    add_missing(ctx, "vehicle", Json{{"make", ""}, {"model", ""}, {"vin", ""}, {"plate", ""}, {"mileage", ""}});
    add_missing(ctx, "appointment_time", "");
    add_missing(ctx, "sheet", Json{{"title", ""}, {"subtitle", ""}});
    add_missing(ctx, "labels", Json::array());
    add_missing(ctx, "rows", Json::array());
    add_missing(ctx, "list", Json::array());
    return ctx;
}

// Only looks for a file to run and does not start it, so a true answer does not promise that the
// print will succeed.
bool chromium_available(const AppState& s) { return browser_path(s).has_value(); }

// The browser and the template are checked before anything is read from the database, so a print
// that cannot happen is refused early. Refusals found here become validation errors, while errors
// from the two loads are passed on by TRY unchanged.
Result<PreparedDocument> prepare_order_document(const AppState& s, db::Db& db, const DocumentRequest& req) {
    if (!chromium_available(s)) return std::unexpected(validation_error(kNoChromium));
    const std::string family = template_family(req.profile_id);
    auto tpl = find_template(family, req.document_type, req.data_dir, req.resource_dir);
    if (!tpl)
        return std::unexpected(
                validation_error(fmt::format("Шаблон {} для профиля {} не найден", req.document_type, req.profile_id)));
    const OrderDocument order = TRY(load_order_document(db, req.order_id, req.viewer));
    const OrgRequisites company = TRY(load_org_requisites(db));
    // The returned text is the reason for refusing; none means the details are sufficient.
    if (auto refused = check_order_requisites(order, company)) return std::unexpected(validation_error(*refused));
    for (std::string_view t : kNeedsLines)
        if (t == req.document_type && order.items.empty())
            return std::unexpected(validation_error(fmt::format("У заказа №{} нет позиций", req.order_id)));
    const std::string name = profile_display_name(req.profile_id, req.data_dir, req.resource_dir);
    Json ctx = build_context(order, company, req.profile_id, name, family, req.document_type, *tpl, req.data_dir);
    // The template text is moved out only now, because build_context above still had to search it.
    return PreparedDocument{std::move(*tpl), std::move(ctx), req.document_type};
}

Result<std::string> render_pdf(ops::Ctx& ctx, std::int64_t order_id, std::string_view profile_id,
                               std::string_view document_type, const fs::path& data_dir,
                               const std::optional<fs::path>& resource_dir) {
    // The fields are filled by position, so this list has to follow the order of members in
    // DocumentRequest. The acting user goes last, as the viewer.
    DocumentRequest req{order_id, std::string(profile_id), std::string(document_type), data_dir, resource_dir, ctx.user};
    // This step needs the connection held, and the print below needs the opposite:
    // run_browser_print asserts that the database is not held. That works because PreparedDocument
    // owns its text and context and needs nothing more from the connection.
    auto prepared = prepare_order_document(ctx.state, ctx.db(), req);
    if (!prepared) return std::unexpected(document_error(prepared.error(), document_type));
    // Printing takes seconds: nobody waits for the database meanwhile.
    auto pdf = ctx.unlocked([&] { return render_html_to_pdf(ctx.state, prepared->template_text, prepared->context, prepared->name); });
    // Errors of both phases go through document_error, so the page gets a code for the kinds it
    // can recognise.
    if (!pdf) return std::unexpected(document_error(pdf.error(), document_type));
    return std::move(*pdf);
}

Result<std::string> api_order_document(ops::Ctx& ctx, std::int64_t order_id, std::string_view document_type) {
    auto profile = TRY(docs::resolve_profile(*ctx.state.profiles, std::optional<std::string>{}));
    fs::path data_dir = ctx.state.db_path.parent_path();
    // A database path without a folder part, such as "shop.db", has an empty parent, which here
    // means the current folder.
    if (data_dir.empty()) data_dir = ".";
    return render_pdf(ctx, order_id, profile.id, document_type, data_dir, std::nullopt);
}

}  // namespace tarvik::docs
