// The texts documents print: amounts, costs, totals, dates, order numbers, label lines, words.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "docs/helpers.h"

using namespace tarvik;
using namespace tarvik::docs;

namespace {

// Fills just the three fields the label functions are tested on. The default label "L" marks the
// cases where nothing usable is left in prefix and number, as in the row with " " and "".
OrderDocument numbered(std::string prefix, std::string number, std::string label = "L") {
    OrderDocument o;
    o.order_prefix = std::move(prefix);
    o.order_number = std::move(number);
    o.label = std::move(label);
    return o;
}

// Only name and quantity vary here; the article stays empty and the price zero, so a test that
// needs articles builds its items by hand.
std::vector<OrderDocumentItem> lines(std::initializer_list<std::pair<const char*, std::int64_t>> l) {
    std::vector<OrderDocumentItem> out;
    for (auto [name, q] : l) out.push_back({name, "", q, 0});
    return out;
}

}  // namespace

TEST(Helpers, MoneyAndCosts) {
    // The dash in the cost column depends on the raw value, not on the rounded one: 0, negatives
    // and NaN give "- р", while 1e-9 is above zero and gives "0 р". Kopecks are dropped after
    // rounding, so 99.999 becomes "100" and not "100.00". The exact half 0.125 rounds up to 0.13.
    struct Case { double x; const char* money; const char* cost; } cases[] = {
        {1500, "1500", "1500 р"}, {1500.5, "1500.50", "1500.50 р"}, {0.125, "0.13", "0.13 р"},
        {-0.375, "-0.38", "- р"}, {99.999, "100", "100 р"}, {-0.0, "0", "- р"}, {1e-9, "0", "0 р"},
        {0.005, "0.01", "0.01 р"}, {0, "0", "- р"}, {-5, "-5", "- р"}, {0.5, "0.50", "0.50 р"},
        {std::nan(""), "0", "- р"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_money(c.x), c.money) << c.x;
        EXPECT_EQ(format_cost(c.x), c.cost) << c.x;
    }
}

TEST(Helpers, TotalAddsLinesAndServicesLessTheDiscountNotBelowZero) {
    OrderDocument o;
    o.items = {{"a", "", 2, 100.0}, {"b", "", 1, 50.25}};
    o.delivery_cost = 300;
    o.discount_amount = 1000;
    // 2 * 100 + 50.25 + 300 of delivery - 1000 is -449.75, which is raised to 0.
    EXPECT_EQ(order_total(o), 0);
    o.discount_amount = 0;
    EXPECT_DOUBLE_EQ(order_total(o), 550.25);
    // A percentage gives the discount from the lines, to the kopeck, whatever amount is stored.
    o.discount_amount = 1;
    o.discount_percent = 50;
    // Half of the lines' 250.25 is 125.125, rounded to 125.13. The 300 of delivery is not part of
    // the base, and the stored amount of 1 is ignored.
    EXPECT_DOUBLE_EQ(document_amounts(o).discount, 125.13);
    // The discount is subtracted after its rounding: 550.25 - 125.13 = 425.12.
    EXPECT_DOUBLE_EQ(order_total(o), 425.12);
    // Without lines the order's own total stands.
    o.items.clear();
    o.total_amount = 2500;
    // Delivery of 300 and the 50 percent are still set, so this also shows that neither is applied
    // on top of the stored total.
    EXPECT_DOUBLE_EQ(order_total(o), 2500);
}

TEST(Helpers, TheDocumentsMoneyFormGroupsThousandsAndKeepsKopecks) {
    // The expected texts use plain spaces for legibility. Rounding comes before grouping and
    // before the sign: 999.999 carries into a new group as "1 000,00", and -0.001 becomes zero
    // without a minus.
    const std::pair<double, const char*> cases[] = {
        {0, "0,00"},           {1500, "1 500,00"},           {1500.5, "1 500,50"},    {999.999, "1 000,00"},
        {1234567.89, "1 234 567,89"}, {-1234.5, "-1 234,50"}, {-0.001, "0,00"},       {std::nan(""), "0,00"},
        {100000, "100 000,00"},
    };
    for (const auto& [x, want] : cases) {
        std::string got = document_money(x);
        // The no-break space is two bytes in UTF-8, hence the length of 2. Each pass removes one,
        // so searching again from the start comes to an end.
        for (auto at = got.find("\xC2\xA0"); at != std::string::npos; at = got.find("\xC2\xA0")) got.replace(at, 2, " ");
        EXPECT_EQ(got, want) << x;
    }
    // The groups are held together by no-break spaces, so an amount never wraps.
    EXPECT_EQ(document_money(1500), "1\u00A0500,00");
    EXPECT_EQ(percent_text(5), "5");
    EXPECT_EQ(percent_text(2.5), "2,5");
}

TEST(Helpers, OrderLabelsAndTheirParts) {
    // A number that already starts with the prefix does not get it twice: "МЦ1" with "МЦ1-15"
    // gives "МЦ1/15", whatever separator stood between. The split is made at the first slash, so
    // "A/15/2" gives "A" and "15/2", and a slash at either end of the text leaves it whole as the
    // number.
    struct Case { const char* p; const char* n; const char* label; const char* prefix; const char* number; } cases[] = {
        {"МЦ1", "МЦ1-15", "МЦ1/15", "МЦ1", "15"},
        {"A", "15", "A/15", "A", "15"},
        {"A", "A/15", "A/15", "A", "15"},
        {"A", "A", "A", "", "A"},
        {"A", "A№ 7", "A/7", "A", "7"},
        {" ", "", "L", "", "L"},
        {"", "/15", "/15", "", "/15"},
        {"", "A/", "A/", "", "A/"},
        {"", "A/15/2", "A/15/2", "A", "15/2"},
        {"B", "", "B", "", "B"},
    };
    for (const auto& c : cases) {
        auto o = numbered(c.p, c.n);
        EXPECT_EQ(order_label(o), c.label) << c.p << " " << c.n;
        auto [prefix, number] = split_order_label(o);
        EXPECT_EQ(prefix, c.prefix) << c.p << " " << c.n;
        EXPECT_EQ(number, c.number) << c.p << " " << c.n;
    }
}

TEST(Helpers, Dates) {
    // The numeric date only rearranges a text of the 4-2-2 shape, so month 13 passes through it,
    // while the day with a month name has no name for 13 and returns the input. Shorter forms such
    // as "2024-5-1" come back unchanged from both.
    struct Case { const char* in; const char* date; const char* day_month; } cases[] = {
        {"2024-05-01 10:20:00", "01.05.2024", "1 мая"},
        {"2024-05-01T10:20:00", "01.05.2024", "1 мая"},
        {"2024-03-05", "05.03.2024", "5 марта"},
        {"2024-01-31", "31.01.2024", "31 января"},
        {"2024-12-01", "01.12.2024", "1 декабря"},
        {"2024-13-05", "05.13.2024", "2024-13-05"},
        {"2024-+3-05", "05.+3.2024", "5 марта"},
        {"2024-5-1", "2024-5-1", "2024-5-1"},
        {"2024-1-31", "2024-1-31", "2024-1-31"},
        {"01.05.2024", "01.05.2024", "01.05.2024"},
        {"  ", "", ""},
        {" 2024-05-01 ", "01.05.2024", "1 мая"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_order_date(c.in), c.date) << c.in;
        EXPECT_EQ(format_day_month(c.in), c.day_month) << c.in;
    }
}

TEST(Helpers, SellerListAndLabelLines) {
    OrderDocument o;
    OrgRequisites c{" Орг ", "", "", "", " Юр. адрес ", "+7 1", ""};
    auto s = seller_requisites(o, c);
    EXPECT_EQ(s.name, "Орг");
    EXPECT_EQ(s.address, "Юр. адрес");
    // The fields are filled from the weakest to the strongest: organisation, section, shop name.
    // Each check of the label's point therefore shows the new field winning over those already
    // set.
    EXPECT_EQ(label_point(o, c), "Орг");
    o.section = " Секция ";
    EXPECT_EQ(label_point(o, c), "Секция");
    o.shop_name = " Точка ";
    EXPECT_EQ(seller_requisites(o, c).name, "Точка");
    EXPECT_EQ(label_point(o, c), "Точка");

    // The count is printed only above one, so 0 and -1 leave the bare name.
    EXPECT_EQ(items_list_text(lines({{"Стол", 1}, {"Стул", 4}, {"Полка", 0}, {"Тумба", -1}}), ", "),
              "Стол, Стул (4 шт.), Полка, Тумба");
    EXPECT_EQ(label_model(lines({})), "—");
    EXPECT_EQ(label_model(lines({{" A ", 1}})), "A");
    EXPECT_EQ(label_model(lines({{"A", 1}, {"B", 1}})), "A · B");
    // The blank name is dropped before counting: A and B are shown, and only C remains for "ещё
    // 1".
    EXPECT_EQ(label_model(lines({{"A", 1}, {"", 1}, {"B", 1}, {"C", 1}})), "A · B и ещё 1");
    std::vector<OrderDocumentItem> skus = {{"", "X1", 1, 0}, {"", " ", 2, 0}, {"", "Y2", 3, 0}, {"", "Z3", -1, 0}};
    EXPECT_EQ(label_article(skus), "X1 +2");
    EXPECT_EQ(label_article(lines({})), "");
    // The line with a blank article is left out of "X1 +2" but still counts here: 1 + 2 + 3 - 1 =
    // 5.
    EXPECT_EQ(label_seats(skus), 5);
}

TEST(Helpers, PluralsAndAmountsInWords) {
    for (unsigned n : {22u, 23u, 24u, 102u}) EXPECT_EQ(plural_form(n, "o", "f", "m"), "f") << n;
    // The last two digits decide before the last one: 11, 12 and 111 take the third form although
    // they end in 1 or 2.
    for (unsigned n : {11u, 12u, 14u, 111u, 112u, 5u, 0u}) EXPECT_EQ(plural_form(n, "o", "f", "m"), "m") << n;
    for (unsigned n : {1u, 21u, 101u}) EXPECT_EQ(plural_form(n, "o", "f", "m"), "o") << n;
    // Thousands are feminine ("Две тысячи") and roubles masculine, so the same digit needs
    // different words. An empty group is skipped, as in 3000000, and the sign is dropped. Kopecks
    // stay as two digits, with a noun that follows their own number: "01 копейка".
    struct Case { double x; const char* want; } cases[] = {
        {0, "Ноль рублей 00 копеек"},
        {1, "Один рубль 00 копеек"},
        {2.5, "Два рубля 50 копеек"},
        {11, "Одиннадцать рублей 00 копеек"},
        {21.01, "Двадцать один рубль 01 копейка"},
        {1234.5, "Одна тысяча двести тридцать четыре рубля 50 копеек"},
        {2001, "Две тысячи один рубль 00 копеек"},
        {3000000, "Три миллиона рублей 00 копеек"},
        {1000000, "Один миллион рублей 00 копеек"},
        {-5, "Пять рублей 00 копеек"},
        {999999999.99, "Девятьсот девяносто девять миллионов девятьсот девяносто девять тысяч девятьсот девяносто "
                       "девять рублей 99 копеек"},
    };
    for (const auto& c : cases) EXPECT_EQ(amount_in_words(c.x), c.want) << c.x;
    // Infinity has no wording to compare with; the call only has to return some text.
    EXPECT_FALSE(amount_in_words(std::numeric_limits<double>::infinity()).empty());
}
