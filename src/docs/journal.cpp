/*
 * Builds the sales journal workbook and returns its bytes. `build_sales_journal_xlsx` loads the
 * orders with phones masked for the viewer, finds the shop's name and hands both to
 * `write_sales_journal`, which fills two sheets with the same orders in different layouts. `Book`
 * owns the workbook and its temporary folder, while a `SheetWriter` per sheet remembers the first
 * write error, which is checked once that sheet is filled. The file has to be closed before it is
 * read back, and read before `Book` removes the folder.
 */
#include "docs/journal.h"

#include <stdlib.h>
#include <xlsxwriter.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"
#include "core/time.h"
#include "docs/helpers.h"

namespace tarvik::docs {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMonthsLower[12] = {"январь", "февраль", "март",     "апрель",  "май",    "июнь",
                                               "июль",   "август",  "сентябрь", "октябрь", "ноябрь", "декабрь"};
constexpr std::string_view kMonthsUpper[12] = {"ЯНВАРЬ", "ФЕВРАЛЬ", "МАРТ",     "АПРЕЛЬ",  "МАЙ",    "ИЮНЬ",
                                               "ИЮЛЬ",   "АВГУСТ",  "СЕНТЯБРЬ", "ОКТЯБРЬ", "НОЯБРЬ", "ДЕКАБРЬ"};

// Shows day and month without the year; the `@` part leaves a text value as it is.
constexpr const char* kDateFormat = "d/m;@";
constexpr const char* kNumberFormat = "#,##0";
// The part after the semicolon is for negative values; `balance` returns none.
constexpr const char* kBalanceFormat = "#,##0.00[$₽-419];-#,##0.00[$₽-419]";

// A failure of the workbook writer, with the sheet it happened on.
struct SheetFault {
    std::string text;
};

std::string writer_text(lxw_error e) { return lxw_strerror(e); }

// The whole text must be a number: an empty text, trailing characters or a value too large for
// `int` give nothing.
std::optional<int> whole_number(std::string_view digits) {
    int v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

bool ascii_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The spreadsheet's day number of a leading year, month and day (positions 1-4, 6-7, 9-10).
std::optional<double> date_serial(std::string_view text) {
    // Anything after the tenth byte, such as a time, is ignored.
    if (text.size() < 10) return std::nullopt;
    const auto y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
    // Checked first because `whole_number` would also take a minus sign; after this, the
    // dereferences below can't fail.
    if (!ascii_digits(y) || !ascii_digits(m) || !ascii_digits(d)) return std::nullopt;
    using namespace std::chrono;
    const year_month_day ymd{year{*whole_number(y)}, month{static_cast<unsigned>(*whole_number(m))},
                             day{static_cast<unsigned>(*whole_number(d))}};
    // Refuses days that don't exist, such as 2024-02-30, which then reach the sheet as text.
    if (!ymd.ok()) return std::nullopt;
    // Spreadsheets count a 29 February 1900 that never was, so starting from 30 December 1899
    // gives their numbers for dates from March 1900 on. 2024-05-01 becomes 45413.
    constexpr sys_days kEpoch = sys_days{year{1899} / December / 30};
    return static_cast<double>((sys_days{ymd} - kEpoch).count());
}

// The receipt column falls back to the payment method when there is no receipt number.
std::string receipt_or_payment_method(const DocumentOrder& o) {
    std::string receipt = trim_white(o.receipt_number);
    return receipt.empty() ? trim_white(o.payment_method) : receipt;
}

// An overpaid order shows 0, not a negative balance.
double balance(const DocumentOrder& o) {
    const double rest = o.total_amount - o.prepayment;
    return rest > 0 ? rest : 0;
}

std::string first_word(std::string_view text) {
    std::string t = trim_white(text);
    auto end = t.find_first_of(" \t\r\n\v\f");
    // With no white space found, `end` is `npos` and the whole text is returned.
    return t.substr(0, end);
}

// The sheets of one workbook and what writing them needs; the workbook is freed with it.
class Book {
public:
    // Takes ownership of both the workbook, which may be null, and the folder, which is deleted
    // with everything in it.
    Book(lxw_workbook* wb, fs::path dir) : wb_(wb), dir_(std::move(dir)) {}
    // A copy would free the workbook twice.
    Book(const Book&) = delete;
    Book& operator=(const Book&) = delete;
    // Runs on every return path, so an early error leaves no files behind. The `error_code` form
    // is used so that a failed removal doesn't throw from a destructor.
    ~Book() {
        if (wb_) lxw_workbook_free(wb_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    lxw_workbook* wb() const { return wb_; }
    // Closes the workbook (writing its file) and reads the bytes back.
    // The fault is the writer's words, or the reading's as it shows them.
    Result<std::string> finish(const fs::path& file) {
        // `workbook_close` frees the workbook even when it fails, so the pointer is cleared first
        // to keep the destructor from freeing it again.
        lxw_error e = workbook_close(std::exchange(wb_, nullptr));
        if (e != LXW_NO_ERROR) return std::unexpected(validation_error(writer_text(e)));
        auto bytes = read_whole_file(file);
        if (!bytes) return std::unexpected(validation_error(bytes.error().display()));
        return std::move(*bytes);
    }

private:
    lxw_workbook* wb_;
    fs::path dir_;
};

// The defaults are the common body cell: Arial 10, centred, thin borders. Each format below states
// only what differs.
struct Style {
    double size = 10;
    bool bold = false;
    bool wrap = false;
    bool white_fill = false;
    const char* number = nullptr;
    std::uint8_t align = LXW_ALIGN_CENTER;
    std::uint8_t top_bottom = LXW_BORDER_THIN;
    std::uint8_t sides = LXW_BORDER_THIN;
    std::optional<lxw_color_t> color;
};

// The format belongs to the workbook and is freed with it, so the pointer must not be used after
// `finish`.
lxw_format* make_format(lxw_workbook* wb, const Style& s) {
    lxw_format* f = workbook_add_format(wb);
    format_set_font_name(f, "Arial");
    format_set_font_size(f, s.size);
    if (s.bold) format_set_bold(f);
    if (s.color) format_set_font_color(f, *s.color);
    format_set_align(f, s.align);
    // Horizontal and vertical alignment are held separately, so the second call doesn't undo the
    // first.
    format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
    if (s.wrap) format_set_text_wrap(f);
    format_set_bottom(f, s.top_bottom);
    format_set_top(f, s.top_bottom);
    format_set_left(f, s.sides);
    format_set_right(f, s.sides);
    if (s.white_fill) {
        format_set_pattern(f, LXW_PATTERN_SOLID);
        // In a solid fill the foreground colour is the one that shows.
        format_set_fg_color(f, 0xFFFFFF);
    }
    if (s.number) format_set_num_format(f, s.number);
    return f;
}

// A style from its defaults with the given changes.
template <class F>
Style style(F change) {
    Style s;
    change(s);
    return s;
}

// Writes the cells of one sheet; the first failure is kept and the rest skipped.
class SheetWriter {
public:
    SheetWriter(lxw_worksheet* ws, std::string prefix) : ws_(ws), prefix_(std::move(prefix)) {}

    // Later errors don't replace the first, which names the sheet through `prefix_`.
    void check(lxw_error e) {
        if (e != LXW_NO_ERROR && !fault_) fault_ = fmt::format("{}: {}", prefix_, writer_text(e));
    }
    void text(lxw_row_t r, lxw_col_t c, const std::string& v, lxw_format* f) {
        // The library refuses a string over 32767 characters, so one overlong cell stops the sheet
        // and with it the journal.
        if (!fault_) check(worksheet_write_string(ws_, r, c, v.c_str(), f));
    }
    // Nothing at all for an empty text, so the cell keeps no format either.
    void text_if_any(lxw_row_t r, lxw_col_t c, std::string_view v, lxw_format* f) {
        std::string t = trim_white(v);
        if (!t.empty()) text(r, c, t, f);
    }
    void number(lxw_row_t r, lxw_col_t c, double v, lxw_format* f) {
        if (!fault_) check(worksheet_write_number(ws_, r, c, v, f));
    }
    // A readable date is stored as a number so that the spreadsheet can sort it and apply the date
    // format. Other text is kept as typed, in the text format, and a blank value writes no cell.
    void date_or_text(lxw_row_t r, lxw_col_t c, std::string_view v, lxw_format* date, lxw_format* text_fmt) {
        std::string t = trim_white(v);
        if (t.empty()) return;
        if (auto serial = date_serial(t))
            number(r, c, *serial, date);
        else
            text(r, c, t, text_fmt);
    }
    void merged(lxw_row_t r, lxw_col_t c1, lxw_col_t c2, const std::string& v, lxw_format* f) {
        // Unlike `text_if_any`, this writes the cells even for an empty text, so the pair keeps
        // its borders.
        if (!fault_) check(worksheet_merge_range(ws_, r, c1, r, c2, v.c_str(), f));
    }
    void width(lxw_col_t c, double w) {
        // The width is in character units, whereas `height` takes pixels.
        if (!fault_) check(worksheet_set_column(ws_, c, c, w, nullptr));
    }
    void height(lxw_row_t r, std::uint32_t px) {
        if (!fault_) check(worksheet_set_row_pixels(ws_, r, px, nullptr));
    }
    const std::optional<std::string>& fault() const { return fault_; }

private:
    lxw_worksheet* ws_;
    std::string prefix_;
    std::optional<std::string> fault_;
};

struct TitleDate {
    int year = 1970;
    int month_index = 0;
};

// The sheets are named after the last order in the list, not the current date, so the list's order
// matters. `now` is used only when there are no orders or the last creation date is shorter than
// 10 bytes.
TitleDate title_date(std::span<const DocumentOrder> orders, std::string_view now) {
    std::string_view text = now;
    if (!orders.empty() && orders.back().created_at.size() >= 10) text = orders.back().created_at;
    TitleDate t;
    if (text.size() >= 4)
        if (auto y = whole_number(text.substr(0, 4))) t.year = *y;
    // "2024-05" gives index 4. The month is capped at 12 so the index stays within the month
    // tables, and an unreadable one leaves January.
    if (text.size() >= 7)
        if (auto m = whole_number(text.substr(5, 2)); m && *m > 0) t.month_index = std::min(*m, 12) - 1;
    return t;
}

constexpr double kSheet1Widths[13] = {9.91918085674889, 9.91918085674889, 12.7508102637182, 9.91918085674889,
                                      6.78234588495651, 4.88328903716869, 9.91918085674889, 9.91918085674889,
                                      9.91918085674889, 9.91918085674889, 9.91918085674889, 9.91918085674889,
                                      9.91918085674889};
constexpr double kSheet2Widths[12] = {7.98226123419924, 32.1951176271669, 22.7494464459623, 19.2904608712701,
                                      10.1108650870944, 50.2882446251252, 18.8913531890447, 10.643015881152,
                                      12.9046567558968, 15.2993569824272, 20.3547678727031, 22.6163870941767};

}  // namespace

// Makes a name the spreadsheet accepts: the forbidden characters are dropped, and an empty result
// gets a default name.
std::string journal_sheet_name(std::string_view name) {
    std::string kept;
    kept.reserve(name.size());
    for (char c : name)
        if (std::string_view("*/:?[\\]").find(c) == std::string_view::npos) kept.push_back(c);
    std::string t = trim_white(kept);
    if (t.empty()) return "Лист";
    // The first 31 characters, not bytes.
    std::size_t chars = 0, i = 0;
    // The limit counts characters, and Cyrillic letters take two bytes each, so a byte cut would
    // shorten names too early or split a letter.
    while (i < t.size() && chars < 31) {
        const auto b = static_cast<unsigned char>(t[i]);
        // The lead byte tells the length of the UTF-8 sequence.
        i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        ++chars;
    }
    // A sequence broken off at the end could carry `i` past the text, hence the `min`.
    return t.substr(0, std::min(i, t.size()));
}

Result<std::vector<DocumentOrder>> load_journal_orders(db::Db& db, std::optional<std::int64_t> shop_id,
                                                       std::optional<std::int64_t> viewer) {
    // `TRY` returns a loading error to the caller unchanged, while a masking error below gets the
    // journal's name in front.
    std::vector<DocumentOrder> orders = TRY(DocumentOrderLoader(db).load_all(shop_id));
    // If masking fails, the journal is refused rather than returned with the phones unmasked.
    if (auto masked = mask_document_phones(db, viewer, orders); !masked)
        return std::unexpected(validation_error(fmt::format("Журнал продаж: {}", masked.error().display())));
    return orders;
}

// A failed query and an unknown shop both give nothing, and a null name gives an empty text. None
// of these stops the journal, since the caller has other sources for the word in the sheet name.
std::optional<std::string> journal_shop_name(db::Db& db, std::int64_t shop_id) {
    auto st = db.query("SELECT COALESCE(name, '') FROM shops WHERE id = ?1", shop_id);
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->col_text(0);
}

Result<std::string> write_sales_journal(std::span<const DocumentOrder> orders,
                                        const std::optional<std::string>& shop_name, std::string_view now) {
    auto unbuilt = [](std::string_view why) {
        return std::unexpected(validation_error(fmt::format("Не удалось собрать XLSX «Журнал продаж»: {}", why)));
    };
    const TitleDate when = title_date(orders, now);
    std::string word;
    // The word comes from the given shop, else from the last order's shop, else the fixed default.
    // Only the first word is taken to keep the name short.
    if (shop_name && !is_blank(*shop_name)) word = text_upper(first_word(*shop_name));
    if (word.empty() && !orders.empty()) word = text_upper(first_word(orders.back().shop_name));
    if (word.empty()) word = "КОРФА";
    // Gives names such as "май2024" for this sheet and "МАЙ КОРФА 2024 Корфа-1" for the other. In
    // September the second has room for a word of nine letters; a longer one costs it characters
    // at the end.
    const std::string name1 = journal_sheet_name(fmt::format("{}{}", kMonthsLower[when.month_index], when.year));
    const std::string name2 =
        journal_sheet_name(fmt::format("{} {} {} Корфа-1", kMonthsUpper[when.month_index], word, when.year));

    // The writer of this version only writes files: a private folder holds the file and the
    // writer's own temporary files until the bytes are read back.
    std::string pattern = (fs::temp_directory_path() / "tarvik-journal-XXXXXX").string();
    // `mkdtemp` replaces the X's in `pattern` with the real folder name, so `pattern` is read as a
    // path only after this call.
    if (!::mkdtemp(pattern.data())) return unbuilt(std::error_code(errno, std::generic_category()).message());
    const fs::path dir = pattern;
    const fs::path file = dir / "journal.xlsx";
    lxw_workbook_options options{};
    options.tmpdir = pattern.data();
    lxw_workbook* raw = workbook_new_opt(file.c_str(), &options);
    // Made before the null check so that the folder is removed even when the workbook could not be
    // created.
    Book book(raw, dir);
    if (!raw) return unbuilt("не удалось создать книгу");
    // Borrowed from `book`; not valid after `finish`.
    lxw_workbook* wb = book.wb();

    auto sheet_name_fault = [](const std::string& n) {
        return std::unexpected(
                validation_error(fmt::format("Журнал продаж: не удалось задать имя листа: недопустимое имя «{}»", n)));
    };

    // The texts both sheets write, made once per order.
    std::vector<std::string> items(orders.size()), receipts(orders.size());
    for (std::size_t i = 0; i < orders.size(); ++i) {
        // One product per line in the cell, which shows as lines only in a format with wrapping,
        // as `t1` and `w2` have.
        if (!orders[i].items.empty()) items[i] = items_list_text(orders[i].items, "\n");
        receipts[i] = receipt_or_payment_method(orders[i]);
    }

    // Sheet 1: the accounting layout.
    lxw_worksheet* ws1 = workbook_add_worksheet(wb, name1.c_str());
    // The library returns null for a sheet name it refuses, so the message quotes the name.
    if (!ws1) return sheet_name_fault(name1);
    SheetWriter s1(ws1, "Журнал продаж (лист 1)");
    for (lxw_col_t c = 0; c < 13; ++c) s1.width(c, kSheet1Widths[c]);
    s1.height(0, 35);
    lxw_format* h1 = make_format(wb, style([](Style& s) { s.bold = true, s.top_bottom = LXW_BORDER_MEDIUM, s.sides = LXW_BORDER_DOTTED; }));
    lxw_format* pay_header = make_format(wb, style([](Style& s) {
        s.size = 8, s.align = LXW_ALIGN_LEFT, s.top_bottom = LXW_BORDER_MEDIUM, s.sides = LXW_BORDER_DOTTED;
        s.number = kDateFormat;
    }));
    lxw_format* t1 = make_format(wb, style([](Style& s) { s.wrap = true, s.white_fill = true; }));
    lxw_format* n1 = make_format(wb, style([](Style& s) { s.white_fill = true, s.number = kNumberFormat; }));
    lxw_format* d1 = make_format(wb, style([](Style& s) { s.white_fill = true, s.number = kDateFormat; }));
    {
        static const std::string kHeads[] = {"№ п/п", "дата ", "Ф.И.О.", "номер тов. чека"};
        for (lxw_col_t c = 0; c < 4; ++c) s1.text(0, c, kHeads[c], h1);
        // The order number spans columns 4 and 5, so the headings after it start at column 6. The
        // rows below merge the same pair.
        s1.merged(0, 4, 5, "№ заказа", h1);
        static const std::string kRest[] = {"наименование", "общая  сумма", "скидка5%", "П/оплата", "доплата", "Срок"};
        for (lxw_col_t c = 0; c < 6; ++c) s1.text(0, static_cast<lxw_col_t>(6 + c), kRest[c], h1);
        s1.text(0, 12, "дата допл", pay_header);
    }
    // Row 0 holds the headings, so order `i` goes to row `i + 1`. The loop ends at the first
    // fault, since later writes would be skipped anyway.
    for (std::size_t i = 0; i < orders.size() && !s1.fault(); ++i) {
        const DocumentOrder& o = orders[i];
        const auto r = static_cast<lxw_row_t>(i + 1);
        s1.number(r, 0, static_cast<double>(i + 1), n1);
        s1.date_or_text(r, 1, o.created_at, d1, t1);
        s1.text_if_any(r, 2, o.client_name, t1);
        s1.text_if_any(r, 3, receipts[i], t1);
        s1.merged(r, 4, 5, trim_white(o.label), t1);
        // An order without lines leaves this cell unwritten.
        if (!o.items.empty()) s1.text(r, 6, items[i], t1);
        s1.number(r, 7, o.total_amount, n1);
        // This layout shows the discount as a percentage; the second sheet shows it as an amount.
        s1.number(r, 8, o.discount_percent, n1);
        s1.number(r, 9, o.prepayment, n1);
        s1.number(r, 10, balance(o), n1);
        // The term here is the warehouse arrival date alone, unlike the second sheet, which
        // prefers the shipment date.
        s1.date_or_text(r, 11, o.warehouse_arrival_date, d1, t1);
        s1.date_or_text(r, 12, o.payment_date, d1, t1);
    }
    if (s1.fault()) return std::unexpected(validation_error(*s1.fault()));

    // Sheet 2: the shop layout, the one the file opens on.
    worksheet_hide(ws1);
    // Added second, so it stands after the hidden sheet in the workbook.
    lxw_worksheet* ws2 = workbook_add_worksheet(wb, name2.c_str());
    if (!ws2) return sheet_name_fault(name2);
    SheetWriter s2(ws2, "Журнал продаж (лист 2)");
    for (lxw_col_t c = 0; c < 12; ++c) s2.width(c, kSheet2Widths[c]);
    s2.height(0, 81);
    lxw_format* h2 = make_format(wb, style([](Style& s) { s.size = 11, s.bold = true; }));
    lxw_format* t2 = make_format(wb, style([](Style& s) { s.size = 11; }));
    lxw_format* w2 = make_format(wb, style([](Style& s) { s.size = 11, s.wrap = true; }));
    lxw_format* n2 = make_format(wb, style([](Style& s) { s.size = 11, s.number = kNumberFormat; }));
    lxw_format* d2 = make_format(wb, style([](Style& s) { s.size = 11, s.number = kDateFormat; }));
    // The only coloured format: the balance still to pay is in red, with kopecks and the rouble
    // sign.
    lxw_format* b2 = make_format(wb, style([](Style& s) { s.size = 11, s.color = 0xFF0000, s.number = kBalanceFormat; }));
    {
        static const std::string kHeads[] = {"дата ",        "Ф.И.О.",       "Телефон клиента", "номер тов. чека",
                                             "№ заказа",     "наименование", "общая  сумма",    "скидка",
                                             "П/Оплата",     "доплата",      "Срок поставки",   "Адрес доставки "};
        for (lxw_col_t c = 0; c < 12; ++c) s2.text(0, c, kHeads[c], h2);
    }
    for (std::size_t i = 0; i < orders.size() && !s2.fault(); ++i) {
        const DocumentOrder& o = orders[i];
        const auto r = static_cast<lxw_row_t>(i + 1);
        // The height is set for each row, as it applies to one row at a time.
        s2.height(r, 81);
        s2.date_or_text(r, 0, o.created_at, d2, t2);
        s2.text_if_any(r, 1, o.client_name, w2);
        s2.text_if_any(r, 2, o.client_phone, w2);
        s2.text_if_any(r, 3, receipts[i], w2);
        s2.text_if_any(r, 4, o.label, w2);
        if (!o.items.empty()) s2.text(r, 5, items[i], w2);
        s2.number(r, 6, o.total_amount, n2);
        s2.number(r, 7, o.discount_amount, n2);
        s2.number(r, 8, o.prepayment, n2);
        s2.number(r, 9, balance(o), b2);
        const std::string shipment = trim_white(o.client_shipment_date);
        // The date of shipment to the client comes first; the warehouse date stands in when it is
        // blank.
        s2.date_or_text(r, 10, shipment.empty() ? o.warehouse_arrival_date : shipment, d2, t2);
        s2.text_if_any(r, 11, o.delivery_address, t2);
    }
    if (s2.fault()) return std::unexpected(validation_error(*s2.fault()));
    // The first sheet is active by default, and a hidden sheet can't be the one the file opens on.
    worksheet_activate(ws2);

    // `finish` closes the workbook, so no cell or format may be touched from here on. The bytes
    // are in memory by the time `book` deletes the folder on return.
    auto bytes = book.finish(file);
    if (!bytes) return unbuilt(bytes.error().message);
    return std::move(*bytes);
}

Result<std::string> build_sales_journal_xlsx(db::Db& db, std::optional<std::int64_t> shop_id,
                                             std::optional<std::int64_t> viewer) {
    auto orders = TRY(load_journal_orders(db, shop_id, viewer));
    std::optional<std::string> shop_name;
    // Without a shop id the name stays empty, and the sheet name takes its word from the last
    // order.
    if (shop_id) shop_name = journal_shop_name(db, *shop_id);
    return write_sales_journal(orders, shop_name, local_now_text());
}

}  // namespace tarvik::docs
