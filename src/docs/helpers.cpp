/*
 * Turns an order's amounts, dates, numbers and lines into the Russian text that documents print.
 * Nothing is kept between calls, so they may come in any order, and the larger texts are built
 * from the smaller ones. Totals go through `document_amounts`, the split label through
 * `order_label`, the seller checks through `seller_requisites`, and the amount in words through
 * `number_words` and `plural_form`. Blank fields are judged after `trim_white`, and money is
 * rounded to whole kopecks before it is split into parts.
 */
#include "docs/helpers.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"

namespace tarvik::docs {

namespace {

// The word tables are indexed by the digit itself, so the empty entry at 0 keeps the positions
// right and must stay.
constexpr std::string_view kHundreds[] = {"", "сто", "двести", "триста", "четыреста",
                                          "пятьсот", "шестьсот", "семьсот", "восемьсот", "девятьсот"};
// Entries 0 and 1 are empty because 10 to 19 come from `kTeens`, which is indexed by the number
// minus 10.
constexpr std::string_view kTens[] = {"", "", "двадцать", "тридцать", "сорок",
                                      "пятьдесят", "шестьдесят", "семьдесят", "восемьдесят", "девяносто"};
constexpr std::string_view kTeens[] = {"десять", "одиннадцать", "двенадцать", "тринадцать", "четырнадцать",
                                       "пятнадцать", "шестнадцать", "семнадцать", "восемнадцать", "девятнадцать"};
constexpr std::string_view kUnitsM[] = {"", "один", "два", "три", "четыре", "пять", "шесть", "семь", "восемь", "девять"};
// The feminine forms differ only at 1 and 2; they go with "тысяча".
constexpr std::string_view kUnitsF[] = {"", "одна", "две", "три", "четыре", "пять", "шесть", "семь", "восемь", "девять"};
// Genitive case, as a date needs it ("5 марта"); the index is the month minus one.
constexpr std::string_view kMonths[] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                                        "июля",   "августа", "сентября", "октября", "ноября", "декабря"};

// The date part (up to the first "T" or space) split at "-", when its first three pieces are
// 4, 2 and 2 bytes long.
bool date_pieces(std::string_view t, std::string_view (&out)[3]) {
    // The pieces are views into the caller's text, so that string must outlive `out`.
    t = t.substr(0, t.find_first_of("T "));
    for (int i = 0; i < 3; ++i) {
        auto dash = t.find('-');
        // The first two pieces must end at a dash, while the third may run to the end of the text.
        if (dash == std::string_view::npos && i < 2) return false;
        out[i] = t.substr(0, dash);
        t = dash == std::string_view::npos ? std::string_view{} : t.substr(dash + 1);
    }
    return out[0].size() == 4 && out[1].size() == 2 && out[2].size() == 2;
}

// Casting a double outside the integer's range is undefined, so the ends are clamped first. The
// bound is 2^63, which a double holds exactly, hence `>=` rather than `>`. NaN becomes 0.
std::int64_t saturate(double r) {
    if (std::isnan(r)) return 0;
    if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

}  // namespace

std::string format_money(double x) {
    const double r = std::round(x * 100) / 100;
    // After rounding, a fraction that is not zero is about 0.01 or more, so the tiny tolerance
    // only picks out whole amounts. 1500.004 rounds to 1500 and prints without decimals, while
    // 1500.5 prints as "1500.50".
    if (std::isnan(r) || std::fabs(r - std::trunc(r)) < std::numeric_limits<double>::epsilon())
        return std::to_string(saturate(r));
    return fmt::format("{:.2f}", r);
}

std::string format_cost(double x) {
    // Written as a negation so that NaN also takes this branch.
    if (!(x > 0)) return "- р";
    return format_money(x) + " р";
}

std::string document_money(double x) {
    if (!std::isfinite(x)) x = 0;
    const double cents = std::round(std::fabs(x) * 100);
    // The sign is decided after rounding, so -0.001 prints as "0,00" without a minus.
    const bool negative = x < 0 && cents > 0;
    // Amounts are bounded far below 2^63 kopecks; anything larger is clamped.
    const std::uint64_t k = cents >= 9.2e18 ? 9'200'000'000'000'000'000ull : static_cast<std::uint64_t>(cents);
    const std::string whole = std::to_string(k / 100);
    std::string out = negative ? "-" : "";
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A separator goes in wherever the digits left are a multiple of three. For "1234567" that
        // is before index 1 (six left) and index 4 (three left).
        if (i > 0 && (whole.size() - i) % 3 == 0) out += "\xC2\xA0";  // U+00A0
        out += whole[i];
    }
    return fmt::format("{},{:02}", out, k % 100);
}

// 2.5 becomes "2.50", then "2,50", then "2,5". Zeros are cut only when there is a fraction, so
// "10" stays whole, and a fraction is never "00" here, so no bare comma is left at the end.
std::string percent_text(double x) {
    std::string t = format_money(x);
    if (auto dot = t.find('.'); dot != std::string::npos) {
        t[dot] = ',';
        while (t.ends_with('0')) t.pop_back();
    }
    return t;
}

// `has_lines` is passed separately because a sum of 0 alone can't tell an order without lines from
// one whose lines cost nothing.
orders::OrderAmounts document_amounts(const OrderDocument& o) {
    double items = 0;
    for (const auto& l : o.items) items += static_cast<double>(l.quantity) * l.price;
    return orders::order_amounts({.items = items,
                                  .has_lines = !o.items.empty(),
                                  .delivery = o.delivery_cost,
                                  .lift = o.lift_cost,
                                  .assembly = o.assembly_cost,
                                  .discount_amount = o.discount_amount,
                                  .discount_percent = o.discount_percent,
                                  .stored_total = o.total_amount});
}

double order_total(const OrderDocument& o) { return document_amounts(o).total; }

// With both parts blank the stored label is used; with one blank, the other stands alone.
std::string order_label(const OrderDocument& o) {
    const std::string p = trim_white(o.order_prefix), n = trim_white(o.order_number);
    if (p.empty() && n.empty()) return o.label;
    if (p.empty()) return n;
    if (n.empty()) return p;
    if (n.starts_with(p)) {
        std::string_view rest = std::string_view(n).substr(p.size());
        // Strips whatever joins the repeated prefix to the number, in any mix: prefix "К" and
        // number "К-№ 15" leave "15", which gives "К/15". "№" takes several bytes, so it is
        // matched and removed as a whole string.
        while (!rest.empty()) {
            if (rest.starts_with("№")) {
                rest.remove_prefix(std::string_view("№").size());
            } else if (std::string_view("/\\-. ").find(rest.front()) != std::string_view::npos) {
                rest.remove_prefix(1);
            } else {
                break;
            }
        }
        std::string r = trim_white(rest);
        // The number held nothing but the prefix and separators, so it is printed as it was
        // entered.
        if (r.empty()) return n;
        return fmt::format("{}/{}", p, r);
    }
    return fmt::format("{}/{}", p, n);
}

// Cuts at the first slash only, so "К/15/2" gives "К" and "15/2". If there is no slash or either
// side is blank, the whole label is returned as the number with an empty prefix.
std::pair<std::string, std::string> split_order_label(const OrderDocument& o) {
    std::string label = order_label(o);
    auto slash = label.find('/');
    if (slash != std::string::npos) {
        std::string before = trim_white(std::string_view(label).substr(0, slash));
        std::string after = trim_white(std::string_view(label).substr(slash + 1));
        if (!before.empty() && !after.empty()) return {before, after};
    }
    return {std::string(), label};
}

std::string format_order_date(std::string_view text) {
    std::string t = trim_white(text);
    if (t.empty()) return t;
    std::string_view d[3];
    if (date_pieces(t, d)) return fmt::format("{}.{}.{}", d[2], d[1], d[0]);
    // A text that is not in the expected form is printed trimmed but otherwise unchanged, so
    // free-form dates survive.
    return t;
}

std::string format_day_month(std::string_view text) {
    std::string t = trim_white(text);
    if (t.empty()) return t;
    std::string_view d[3];
    if (!date_pieces(t, d)) return t;
    int month = -1;
    // `date_pieces` has made sure of two bytes here, so both indexes are valid.
    const std::string_view m = d[1];
    if (m[0] == '+' && m[1] >= '0' && m[1] <= '9')
        month = m[1] - '0';
    else if (m[0] >= '0' && m[0] <= '9' && m[1] >= '0' && m[1] <= '9')
        month = (m[0] - '0') * 10 + (m[1] - '0');
    // Also catches a month that could not be read, which is still -1, and keeps the index into
    // `kMonths` in range.
    if (month < 1 || month > 12) return t;
    std::string_view day = d[2];
    while (!day.empty() && day.front() == '0') day.remove_prefix(1);
    return fmt::format("{} {}", day, kMonths[month - 1]);
}

std::string first_non_blank(std::string_view a, std::string_view b) {
    std::string t = trim_white(a);
    return t.empty() ? trim_white(b) : t;
}

// Each field falls back on its own, so a trade point with a name but no phone is printed with the
// organisation's phone.
SellerRequisites seller_requisites(const OrderDocument& o, const OrgRequisites& org) {
    return {first_non_blank(o.shop_name, org.name), first_non_blank(o.shop_address, org.legal_address),
            first_non_blank(o.shop_phone, org.phone)};
}

std::optional<std::string> check_order_requisites(const OrderDocument& o, const OrgRequisites& org) {
    if (seller_requisites(o, org).name.empty())
        return "Не заполнены реквизиты торговой точки или организации (Настройки → Мои реквизиты)";
    return std::nullopt;
}

std::string items_list_text(std::span<const OrderDocumentItem> lines, std::string_view sep) {
    std::string out;
    bool first = true;
    for (const auto& l : lines) {
        if (!first) out += sep;
        first = false;
        // A quantity of 1 or less prints the bare name; 2 prints as "Стол (2 шт.)".
        if (l.quantity < 2)
            out += l.name;
        else
            out += fmt::format("{} ({} шт.)", l.name, l.quantity);
    }
    return out;
}

// Names at most two lines and counts the others: four named lines give two names and "и ещё 2".
// Lines with a blank name are neither shown nor counted, and quantities play no part.
std::string label_model(std::span<const OrderDocumentItem> lines) {
    std::vector<std::string> names;
    for (const auto& l : lines)
        if (std::string n = trim_white(l.name); !n.empty()) names.push_back(std::move(n));
    if (names.empty()) return "—";
    if (names.size() == 1) return names[0];
    if (names.size() == 2) return fmt::format("{} · {}", names[0], names[1]);
    return fmt::format("{} · {} и ещё {}", names[0], names[1], names.size() - 2);
}

// Three lines with articles give the first one and "+2". Equal articles are counted separately.
std::string label_article(std::span<const OrderDocumentItem> lines) {
    std::vector<std::string> skus;
    for (const auto& l : lines)
        if (std::string s = trim_white(l.sku); !s.empty()) skus.push_back(std::move(s));
    if (skus.empty()) return {};
    if (skus.size() == 1) return skus[0];
    return fmt::format("{} +{}", skus[0], skus.size() - 1);
}

std::string label_point(const OrderDocument& o, const OrgRequisites& org) {
    if (std::string s = trim_white(o.shop_name); !s.empty()) return s;
    if (std::string s = trim_white(o.section); !s.empty()) return s;
    // The shop name is blank by now, so this yields the organisation's name, or an empty text.
    return seller_requisites(o, org).name;
}

std::int64_t label_seats(std::span<const OrderDocumentItem> lines) {
    std::int64_t n = 0;
    for (const auto& l : lines) n += l.quantity;
    return n;
}

std::string plural_form(std::uint64_t n, std::string_view one, std::string_view few, std::string_view many) {
    const auto h = n % 100, t = n % 10;
    // 11 to 14 must be tested before the last digit: 11 and 112 take `many`, while 21 takes `one`
    // and 22 takes `few`.
    if (h >= 11 && h <= 14) return std::string(many);
    if (t == 1) return std::string(one);
    if (t >= 2 && t <= 4) return std::string(few);
    return std::string(many);
}

// Gives the words of the last three digits, and an empty list for 0, so the caller writes "ноль"
// itself. The views point into the static tables and stay valid. 342 gives "триста", "сорок" and
// "два" or "две".
std::vector<std::string_view> number_words(unsigned n, bool feminine) {
    std::vector<std::string_view> w;
    n %= 1000;
    if (n >= 100) w.push_back(kHundreds[n / 100]);
    const unsigned t = n % 100;
    if (t >= 10 && t <= 19) {
        w.push_back(kTeens[t - 10]);
        return w;
    }
    if (t >= 20) w.push_back(kTens[t / 10]);
    if (n % 10) w.push_back(feminine ? kUnitsF[n % 10] : kUnitsM[n % 10]);
    return w;
}

// Works on the absolute value, so the sign is not written. For 1234.5 there are 123450 kopecks,
// split into 1234 roubles and 50 kopecks, and the roubles into 1 thousand and 234.
std::string amount_in_words(double x) {
    const double scaled = std::round(std::fabs(x) * 100);
    std::uint64_t k = 0;
    if (!std::isnan(scaled))
        k = scaled >= 1.8446744073709552e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(scaled);
    const std::uint64_t roubles = k / 100, kopecks = k % 100;
    std::vector<std::string> words;
    if (roubles == 0) {
        words.emplace_back("ноль");
    } else {
        const std::uint64_t millions = roubles / 1'000'000, thousands = (roubles / 1000) % 1000, rest = roubles % 1000;
        // Above 999 million the millions count is written by its last three digits' words and
        // the thousands of millions are not named: amounts that large are not printed on orders.
        if (millions) {
            for (auto s : number_words(static_cast<unsigned>(millions % 1000), false)) words.emplace_back(s);
            words.push_back(plural_form(millions, "миллион", "миллиона", "миллионов"));
        }
        if (thousands) {
            // "Тысяча" is feminine, hence "одна" and "две"; millions and roubles take the
            // masculine forms.
            for (auto s : number_words(static_cast<unsigned>(thousands), true)) words.emplace_back(s);
            words.push_back(plural_form(thousands, "тысяча", "тысячи", "тысяч"));
        }
        if (rest)
            for (auto s : number_words(static_cast<unsigned>(rest), false)) words.emplace_back(s);
    }
    std::string text;
    for (const auto& w : words) {
        if (!text.empty()) text += ' ';
        text += w;
    }
    // Upper case of the first letter: every word starts with a lower-case Cyrillic letter
    // (U+0430..U+044F, two bytes D0 B0..D1 8F).
    if (text.size() >= 2) {
        unsigned char a = static_cast<unsigned char>(text[0]), b = static_cast<unsigned char>(text[1]);
        unsigned cp = ((a & 0x1F) << 6) | (b & 0x3F);
        if (cp >= 0x430 && cp <= 0x44F) {
            // Capitals lie 0x20 below the small letters. Both bytes are rebuilt because the lead
            // byte may change too: "с" is D1 81, but "С" is D0 A1.
            cp -= 0x20;
            text[0] = static_cast<char>(0xC0 | (cp >> 6));
            text[1] = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Kopecks stay in digits, padded to two, and the rouble form follows the whole number: 1234
    // ends in 4, so "рубля".
    return fmt::format("{} {} {:02} {}", text, plural_form(roubles, "рубль", "рубля", "рублей"), kopecks,
                       plural_form(kopecks, "копейка", "копейки", "копеек"));
}

}  // namespace tarvik::docs
