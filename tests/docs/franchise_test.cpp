// The rules of the franchise sheets and lists that need no database: the selection, the sort
// orders, label paging, the label and list texts, and the shared document texts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "docs/document_order.h"
#include "docs/franchise.h"
#include "docs/helpers.h"

namespace tarvik::docs {
namespace {

// Makes one item per quantity, so {2, 1} is two items and three pieces. The prefix is left empty.
DocumentOrder order(std::string label, std::vector<std::int64_t> quantities = {1}, std::string shipment = "",
                    std::string address = "") {
    DocumentOrder o;
    // Copied here and moved on the next line; the other way round the label would be empty.
    o.label = label;
    o.order_number = std::move(label);
    o.client_shipment_date = std::move(shipment);
    o.delivery_address = std::move(address);
    o.shop_name = "Центр";
    for (std::int64_t q : quantities) o.items.push_back({"Изделие", "", q, 0});
    return o;
}

// "X:2 Y:1 | X:1" for pages of (order label, labels).
std::string pages_text(const std::vector<DocumentOrder>& orders, std::int64_t per_page) {
    std::string out;
    for (const auto& page : label_sheet_pages(orders, per_page)) {
        if (!out.empty()) out += " | ";
        std::string p;
        // A page holds indexes into orders, not the orders themselves, so the vector must be the
        // one that was paged.
        for (const auto& [i, n] : page) p += (p.empty() ? "" : " ") + fmt::format("{}:{}", orders[i].label, n);
        out += p;
    }
    return out;
}

TEST(LabelPaging, AnOrdersLabelsShareAPageWhenTheyFit) {
    struct Case {
        std::vector<DocumentOrder> orders;
        std::int64_t per_page;
        std::string want;
    };
    // An order needs as many labels as its pieces, so {2, 2} gives 4, and a quantity of 0 or -4
    // still gives one. With 8 per page, X:3 leaves 5 places; Y needs 6 and would fit a page whole,
    // so it starts a new one. Z:10 can't fit on any page, so it fills 8 and W joins the remaining
    // 2.
    const Case cases[] = {
        {{order("X", {3}), order("Y", {1})}, 2, "X:2 | X:1 Y:1"},
        {{order("X", {3}), order("Y", {6})}, 8, "X:3 | Y:6"},
        {{order("Z", {10}), order("W", {1})}, 8, "Z:8 | Z:2 W:1"},
        {{order("A", {0}), order("B", {1}), order("C", {-4})}, 2, "A:1 B:1 | C:1"},
        {{order("A", {2, 2}), order("B", {1})}, 8, "A:4 B:1"},
        {{}, 2, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(pages_text(c.orders, c.per_page), c.want);
}

TEST(LabelSheet, ContextMarksEachPageAfterTheFirstAndKeepsTheSeatCount) {
    OrgRequisites org;
    std::vector<DocumentOrder> orders = {order("X", {3}), order("Y", {1})};
    // Without a shop name the label's point falls back to the section, checked on labels[3].
    orders[1].shop_name = "";
    orders[1].section = "Секция 2";
    auto ctx = build_label_sheet_context(orders, org, false);
    EXPECT_EQ(ctx["sheet"]["size"], "L");
    EXPECT_EQ(ctx["sheet"]["per_page"], 2);
    const auto& labels = ctx["sheet"]["labels"];
    // The pages are flattened into one list, here X X, then X Y. ASSERT stops the test before the
    // indexes below could run past a shorter list.
    ASSERT_EQ(labels.size(), 4u);
    std::vector<bool> marks;
    for (const auto& l : labels) marks.push_back(l["new_page"].get<bool>());
    // The break belongs to the third label, the first of page two. The very first label has none.
    EXPECT_EQ(marks, (std::vector<bool>{false, false, true, false}));
    // Seats is the order's full count of 3, though just two of its labels are on this page.
    EXPECT_EQ(labels[0]["seats"], 3);
    EXPECT_EQ(labels[3]["point"], "Секция 2");
    auto small = build_label_sheet_context(orders, org, true);
    EXPECT_EQ(small["sheet"]["size"], "S");
    EXPECT_EQ(small["sheet"]["cols"], 2);
    EXPECT_EQ(small["sheet"]["rows"], 4);
    EXPECT_EQ(small["sheet"]["per_page"], 8);
}

TEST(SelectionAndOrder, IdsNormalisedAndOrdersSortedStably) {
    const std::int64_t mixed[] = {3, 0, -2, 3, 5};
    // Zero and negative ids are dropped, a repeated id counts once, and the given order is kept.
    EXPECT_EQ(*normalize_order_ids(mixed, "наклеек"), (std::vector<std::int64_t>{3, 5}));
    // With nothing left after filtering, the selection is refused just like an empty one. The
    // second argument ends the message.
    const std::int64_t none[] = {0, -1};
    auto refused = normalize_order_ids(none, "наклеек");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Не выбран ни один заказ для печати наклеек");
    EXPECT_FALSE(normalize_order_ids({}, "списка водителя"));

    // Takes the vector by value, so sorting leaves the caller's orders alone.
    auto labels = [](std::vector<DocumentOrder> v, auto cmp) {
        std::ranges::stable_sort(v, cmp);
        std::string out;
        for (const auto& o : v) out += (out.empty() ? "" : ",") + o.label;
        return out;
    };
    // Earlier shipment dates come first and an order without a date goes last, although an empty
    // string would sort first as plain text.
    EXPECT_EQ(labels({order("a", {1}, "2025-03-02"), order("b", {1}), order("c", {1}, "2025-03-01"),
                      order("a", {1}, "2025-03-02")},
                     korfa_sort_cmp2),
              "c,a,a,b");
    // Labels compare as text, so "10" precedes "9".
    EXPECT_EQ(labels({order("10"), order("9")}, korfa_label_cmp), "10,9");
    // Lower-cased addresses decide under the same date: "a..." before "B...".
    EXPECT_EQ(labels({order("1", {1}, "2025-03-01", "Береговая"), order("2", {1}, "2025-03-01", "абрикосовая")},
                     korfa_sort_cmp3),
              "2,1");
}

TEST(DocumentTexts, NumbersDatesMoneyAndRequisites) {
    auto with = [](std::string p, std::string n, std::string label = "7") {
        DocumentOrder o;
        o.order_prefix = std::move(p);
        o.order_number = std::move(n);
        o.label = std::move(label);
        return o;
    };
    // A number that already starts with the prefix loses it together with the separator, so
    // "МЦ1-15" and "МЦ1/№ 15" both become "МЦ1/15". A number equal to the prefix is shown once,
    // and with both empty the order's own label, "7", is used.
    const std::pair<DocumentOrder, std::string> labels[] = {
        {with("", ""), "7"},         {with("", "15"), "15"},          {with("МЦ1", ""), "МЦ1"},
        {with("МЦ1", "МЦ1-15"), "МЦ1/15"}, {with("МЦ1", "МЦ1/№ 15"), "МЦ1/15"}, {with("A", "A"), "A"},
        {with("A", "15"), "A/15"},   {with(" A ", " A/15 "), "A/15"},
    };
    for (const auto& [o, want] : labels) EXPECT_EQ(order_label(o), want) << o.order_prefix << "|" << o.order_number;

    // The time is cut off, and text without two-digit month and day is passed through unchanged
    // apart from blanks.
    const std::pair<std::string, std::string> dates[] = {
        {"2025-03-01 09:15:00", "01.03.2025"}, {"2024-05-01T10:20:00", "01.05.2024"},
        {"2024-5-1", "2024-5-1"},              {"  ", ""},
        {"01.05.2024", "01.05.2024"},
    };
    for (const auto& [in, want] : dates) EXPECT_EQ(document_date(in), want) << in;

    // Rounding comes before the choice of format: 99.999 becomes 100.00, a whole amount, and so
    // loses its decimals. Zero and negative sums show a dash.
    const std::pair<double, std::string> money[] = {
        {0, "- р"}, {-5, "- р"}, {1500, "1500 р"}, {1500.5, "1500.50 р"}, {99.999, "100 р"}, {0.005, "0.01 р"},
    };
    for (const auto& [in, want] : money) EXPECT_EQ(money_text(in), want) << in;

    OrgRequisites org{.name = " ООО Мебель ", .legal_address = "Москва", .phone = "+7 495"};
    DocumentOrder o;
    o.shop_address = " Тверская 1 ";
    // An empty result means the requisites suffice; otherwise it holds the message, as the last
    // check shows.
    EXPECT_FALSE(check_order_requisites(o, org));
    // Fields are filled one by one: the shop's address wins over the legal address, while the
    // missing shop name and phone come from the organisation. Blanks are trimmed.
    SellerRequisites r = seller_requisites(o, org);
    EXPECT_EQ(r.name, "ООО Мебель");
    EXPECT_EQ(r.address, "Тверская 1");
    EXPECT_EQ(r.phone, "+7 495");
    EXPECT_EQ(label_point(o, org), "ООО Мебель");
    // The order still has its shop address here, which alone isn't enough.
    EXPECT_EQ(*check_order_requisites(o, OrgRequisites{}),
              "Не заполнены реквизиты торговой точки или организации (Настройки → Мои реквизиты)");
}

TEST(Lists, DriverAndPackerRowsSummaryAndContact) {
    DocumentOrder a = order("Ц/1", {2, 1}, "2025-03-01 14:30", "ул. А");
    a.client_phone = "+7 900";
    a.shop_name = "Центр";
    a.shop_address = "Тверская 1";
    a.assembly_cost = 500;
    a.items[0].name = " Шкаф ";
    a.items[0].sku = "A1";
    DocumentOrder b = order("Ц/2", {1, 1, 4}, "2025-03-02");
    const std::vector<DocumentOrder> orders = {a, b};

    auto driver = build_korfa_list_context(orders, false, "07.03.2025");
    ASSERT_EQ(driver["rows"].size(), 2u);
    // The driver gets one row per order, with the pieces added up: 2 + 1.
    EXPECT_EQ(driver["rows"][0]["seats"], "3");
    // The time is shown only when the shipment date has one.
    EXPECT_EQ(driver["rows"][0]["deadline"], "01.03.2025 14:30");
    EXPECT_EQ(driver["rows"][1]["deadline"], "02.03.2025");
    EXPECT_EQ(driver["list"]["contact"], "МЦ Центр · Тверская 1");
    EXPECT_EQ(driver["list"]["date"], "07.03.2025");

    auto packer = build_korfa_list_context(orders, true, "07.03.2025");
    // The packer gets one row per item, 2 + 3, and the numbering runs on across orders.
    ASSERT_EQ(packer["rows"].size(), 5u);
    EXPECT_EQ(packer["rows"][4]["number"], "5");
    EXPECT_EQ(packer["rows"][0]["product"], "Шкаф (A1)");
    EXPECT_EQ(packer["rows"][1]["product"], "Изделие");
    EXPECT_EQ(packer["rows"][0]["assembly"], "сборка");
    // The assembly cost belongs to the order, so row 2, the first item of b, shows a dash.
    EXPECT_EQ(packer["rows"][2]["assembly"], "—");
    // Seats are 2 + 1 + 1 + 1 + 4 = 9. Order b has no delivery address but still counts among the
    // 2.
    EXPECT_EQ(packer["list"]["summary"], "Всего: 2 адресов · Мест: 9 · Позиций: 5");

    DocumentOrder bare;
    // The "МЦ " part stays even without a shop name, while an empty address or phone is left out
    // with its separator.
    EXPECT_EQ(korfa_list_contact(bare), "МЦ ");
    bare.shop_phone = "1";
    EXPECT_EQ(korfa_list_contact(bare), "МЦ  · тел.: 1");
    EXPECT_EQ(korfa_deadline(""), "—");
}

TEST(DeliverySheet, TwoCopiesPerOrderWithTheLabelSplitAndCosts) {
    DocumentOrder a = order("МЦ1/123", {1, 3});
    a.order_prefix = "";
    a.items[0].name = "Шкаф";
    a.items[1].name = "Стол";
    a.delivery_cost = 1500.5;
    DocumentOrder b = order("/123");
    // With no prefix set, the sheet splits the label at the slash. "МЦ1/123" gives МЦ1 and 123,
    // but "/123" has nothing before the slash and stays whole as the number.
    b.order_prefix = "";
    auto ctx = build_delivery_sheet_context(std::vector<DocumentOrder>{a, b}, OrgRequisites{}, std::nullopt);
    ASSERT_EQ(ctx["orders"].size(), 4u);
    // Copies of one order are adjacent, so indexes 0 and 1 are a, 2 and 3 are b. The first copy
    // starts a page even at the top of the document, unlike the label sheet.
    EXPECT_EQ(ctx["orders"][0]["new_page"], true);
    EXPECT_EQ(ctx["orders"][1]["new_page"], false);
    EXPECT_EQ(ctx["orders"][0]["prefix"], "МЦ1");
    EXPECT_EQ(ctx["orders"][0]["number"], "123");
    // A quantity of 1 isn't written out; 3 is.
    EXPECT_EQ(ctx["orders"][0]["items_list"], "Шкаф, Стол (3 шт.)");
    // The sheet groups thousands with a no-break space and uses a decimal comma, unlike
    // money_text. A zero cost gives empty text.
    EXPECT_EQ(ctx["orders"][0]["delivery_cost"], "1\u00A0500,50");
    EXPECT_EQ(ctx["orders"][0]["lifting_cost"], "");
    // Counts the item lines, not the 4 pieces.
    EXPECT_EQ(ctx["orders"][0]["item_count"], 2);
    EXPECT_EQ(ctx["orders"][0]["qr_svg"], "");
    EXPECT_EQ(ctx["orders"][2]["prefix"], "");
    EXPECT_EQ(ctx["orders"][2]["number"], "/123");
    EXPECT_EQ(ctx["shop"]["name"], "Центр");
}

}  // namespace
}  // namespace tarvik::docs
