/*
 * Opens a spreadsheet held in memory and turns a named sheet into rows of text, under size limits.
 * open_journal_workbook picks a reader by the leading bytes, then by the parts in the archive. For
 * xlsx, open_xlsx maps sheet names to parts; read_sheet then pulls parts through Zip, works out a
 * text per cell and feeds SheetBuilder, whose finish makes the SheetRows. Cell texts are views
 * into TextArena blocks, so the arenas must travel with the cells. An archive is read from the
 * caller's bytes without a copy, so those bytes must outlive the workbook.
 */
#include "exchange/workbook.h"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>
#include <unordered_map>

#include "exchange/workbook_internal.h"

namespace tarvik::exchange {

namespace detail {

namespace {
constexpr std::size_t kMiB = 1u << 20;
// Zero-based rows must stay below 1048576 and columns below 16384. A range is then at most 2^34
// cells, so the product taken in SheetBuilder::count cannot overflow 64 bits.
constexpr std::uint64_t kMaxSheetRows = 1u << 20, kMaxSheetColumns = 1u << 14;
}

// The zero passed to zip_source_buffer_create leaves the buffer with the caller: libzip neither
// copies nor frees it, so bytes must stay alive and unchanged as long as the Zip does.
Result<std::unique_ptr<Zip>> Zip::open(std::span<const std::uint8_t> bytes, const WorkbookLimits& limits) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (!src) {
        std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        return std::unexpected(validation_error(text));
    }
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!z) {
        std::string text = zip_error_strerror(&err);
        // A failed open leaves the source with the caller, while a successful one hands it to the
        // archive. Hence it is freed here and nowhere on the success path.
        zip_source_free(src);
        zip_error_fini(&err);
        return std::unexpected(validation_error(fmt::format("не архив книги ({})", text)));
    }
    zip_error_fini(&err);
    // The handle goes into its owner before the entry count is checked, so the refusal below
    // closes the archive through the destructor.
    std::unique_ptr<Zip> out(new Zip());
    out->zip_ = z;
    out->limits_ = limits;
    zip_int64_t n = zip_get_num_entries(z, 0);
    if (n < 0 || static_cast<std::uint64_t>(n) > limits.archive_entries)
        return std::unexpected(
            validation_error(fmt::format("в архиве больше {} частей — это не книга журнала", limits.archive_entries)));
    return out;
}

// zip_discard closes without trying to write anything back, which suits an archive opened
// read-only, and releases the source along with it.
Zip::~Zip() {
    if (zip_) zip_discard(zip_);
}

bool Zip::has(std::string_view name) const {
    return zip_name_locate(zip_, std::string(name).c_str(), 0) >= 0;
}

// A part that is absent comes back as an empty optional, one that cannot be unpacked as an error.
// Callers rely on the difference: xlsx shared strings and styles may be absent, the workbook part
// may not.
Result<std::optional<std::string>> Zip::read(std::string_view name) const {
    std::string key(name);
    zip_int64_t idx = zip_name_locate(zip_, key.c_str(), 0);
    if (idx < 0) return std::optional<std::string>{};
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, static_cast<zip_uint64_t>(idx), 0, &st) != 0)
        return std::unexpected(validation_error(fmt::format("часть «{}» не читается", key)));
    // The cap is the smaller of the per-part limit and what is left of the whole archive's budget.
    // With a part limit of 100, a budget of 250 and 200 already unpacked, it is 50. The inner min
    // keeps the unsigned subtraction from wrapping once the budget is spent.
    const std::size_t cap = std::min(limits_.part_bytes, limits_.unpacked_bytes - std::min(unpacked_, limits_.unpacked_bytes));
    auto too_big = [&] {
        return std::unexpected(validation_error(
            fmt::format("часть «{}» распаковывается больше чем в {} МБ — файл отклонён", key, cap / kMiB)));
    };
    if ((st.valid & ZIP_STAT_SIZE) && st.size > cap) return too_big();
    // The ratio is checked only for parts declared above 1 MiB, since small repetitive XML can
    // pack very tightly. The max with 1 keeps a declared packed size of zero from dividing by
    // zero.
    if ((st.valid & ZIP_STAT_SIZE) && (st.valid & ZIP_STAT_COMP_SIZE) && st.size > kMiB &&
        st.size / std::max<zip_uint64_t>(st.comp_size, 1) > limits_.packing_ratio)
        return std::unexpected(validation_error(
            fmt::format("часть «{}» сжата сильнее чем в {} раз — похоже на zip-бомбу, файл отклонён", key,
                        limits_.packing_ratio)));
    zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(idx), 0);
    if (!f) return std::unexpected(validation_error(fmt::format("часть «{}»: {}", key, zip_strerror(zip_))));
    // Inflated straight into the part's text, at its declared size when there is one.
    std::string out((st.valid & ZIP_STAT_SIZE) ? static_cast<std::size_t>(st.size) : 0, '\0');
    // have counts the bytes really written; out.size() is just the room available. The two meet
    // when the declared size is reached, or at once when none was declared.
    std::size_t have = 0;
    for (;;) {
        // The declared size is the packer's word only: the real output is counted too.
        if (have == out.size()) {
            // A full buffer does not mean the part has ended, so one byte is read aside. Zero
            // means the end, and a correctly declared part finishes without its buffer ever
            // growing.
            char probe;
            zip_int64_t more = zip_fread(f, &probe, 1);
            if (more < 0) {
                std::string text = zip_file_strerror(f);
                zip_fclose(f);
                return std::unexpected(validation_error(fmt::format("часть «{}»: {}", key, text)));
            }
            if (more == 0) break;
            // A byte beyond the cap proves the part too large. Past this check have is below cap,
            // so the resize that follows adds at least one byte and the probe has a place to go.
            if (have >= cap) {
                zip_fclose(f);
                return too_big();
            }
            // Growth doubles, with a step of at least 64 KiB: with no declared size the room goes
            // 0, 64 KiB, 128 KiB, 256 KiB, until the cap cuts it off.
            out.resize(std::min(cap, std::max(2 * have, have + 64 * 1024)));
            out[have++] = probe;
            continue;
        }
        zip_int64_t got = zip_fread(f, out.data() + have, out.size() - have);
        if (got < 0) {
            std::string text = zip_file_strerror(f);
            zip_fclose(f);
            return std::unexpected(validation_error(fmt::format("часть «{}»: {}", key, text)));
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    zip_fclose(f);
    // Drops the room that was not filled, as when the part turned out shorter than declared.
    out.resize(have);
    // The budget is charged with real output and is shared by all reads of this archive, so
    // reading the same part twice is charged twice.
    unpacked_ += out.size();
    return std::optional<std::string>{std::move(out)};
}

// Admits a cell and widens the bounding range to take it in. Refused cells leave the range and the
// count untouched. The count includes cells with no text and repeated cells, so it can exceed the
// number kept.
bool SheetBuilder::count(std::uint64_t row, std::uint64_t col) {
    // A cell past the largest sheet spreadsheet programs make, or one that would stretch the
    // range past the cell limit, is refused before it is kept.
    if (count_ >= max_cells_ || row >= kMaxSheetRows || col >= kMaxSheetColumns) return false;
    if (count_ == 0) {
        first_row_ = last_row_ = row;
        min_col_ = max_col_ = col;
    } else {
        // The range is tried before it is stored. Cells at (0, 0) and (999, 999) are two cells but
        // span 1000 by 1000, and so are refused under a limit of 999999.
        std::uint64_t rows = std::max(last_row_, row) - std::min(first_row_, row) + 1;
        std::uint64_t cols = std::max(max_col_, col) - std::min(min_col_, col) + 1;
        if (rows * cols > max_cells_) return false;
        first_row_ = std::min(first_row_, row);
        last_row_ = std::max(last_row_, row);
        min_col_ = std::min(min_col_, col);
        max_col_ = std::max(max_col_, col);
    }
    ++count_;
    return true;
}

// Copies the text into the builder's own arena, so the caller's buffer may be reused at once. An
// empty text widens the range but stores no cell.
bool SheetBuilder::add(std::uint64_t row, std::uint64_t col, std::string_view text) {
    if (!count(row, col)) return false;
    if (!text.empty())
        cells_.push_back({static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col), own_->keep(text)});
    return true;
}

// Stores the view as given, without copying. The characters must belong to an arena the builder
// has been told to hold, or the finished rows would point at freed memory.
bool SheetBuilder::add_held(std::uint64_t row, std::uint64_t col, std::string_view text) {
    if (!count(row, col)) return false;
    if (!text.empty()) cells_.push_back({static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col), text});
    return true;
}

// Takes a cell past the wanted rows into the range without storing it, and records that something
// was left out.
bool SheetBuilder::measure(std::uint64_t row, std::uint64_t col) {
    if (!count(row, col)) return false;
    cut_ = true;
    return true;
}

AppError too_many_cells(std::size_t max_cells) {
    return validation_error(fmt::format("на листе больше {} ячеек — файл отклонён", max_cells));
}

// Turns the collected cells into rows whose first row and column are the first ones used: with
// cells only in C5 and D7 the result is 3 rows by 2 columns, and C5 becomes (0, 0). The builder is
// then ready to collect again, with a fresh range and arena.
Result<SheetRows> SheetBuilder::finish() {
    if (count_ == 0) return SheetRows{};
    const std::uint64_t height = last_row_ - first_row_ + 1, width = max_col_ - min_col_ + 1;
    if (height * width > max_cells_) return std::unexpected(too_many_cells(max_cells_));
    // Rows that came before the first one kept may have pushed earlier kept rows past the limit.
    if (row_limit_ < height) {
        // The limit counts from the first row used, which may be found late. With a limit of 10, a
        // cell kept at row 20 is dropped once row 5 appears, because 20 - 5 = 15 is not below 10.
        auto past = [&](const SheetRows::Cell& c) { return c.row - first_row_ >= row_limit_; };
        cut_ = cut_ || std::any_of(cells_.begin(), cells_.end(), past);
        std::erase_if(cells_, past);
    }
    // Shifting comes after the limit is applied, since that test still needs the file's own row
    // numbers.
    for (auto& c : cells_) {
        c.row -= static_cast<std::uint32_t>(first_row_);
        c.col -= static_cast<std::uint32_t>(min_col_);
    }
    // Files mostly give their cells in order: they are sorted only when they did not. The last
    // value of a cell given twice wins, as the file reads from top to bottom.
    auto before = [](const auto& a, const auto& b) { return std::tie(a.row, a.col) < std::tie(b.row, b.col); };
    if (!std::is_sorted(cells_.begin(), cells_.end(), before)) std::stable_sort(cells_.begin(), cells_.end(), before);
    // Walking backwards makes unique keep the last of equal cells, which is why the sort above has
    // to be stable. For A1=x, A1=y, B1=z the survivors gather at the back as y, z, and base()
    // marks where they begin.
    auto dup = std::unique(cells_.rbegin(), cells_.rend(),
                           [](const auto& a, const auto& b) { return a.row == b.row && a.col == b.col; });
    cells_.erase(cells_.begin(), dup.base());
    count_ = 0;
    SheetRows out(static_cast<std::size_t>(height), static_cast<std::size_t>(width), std::move(cells_),
                  std::move(texts_));
    cells_.clear();
    // The old arena now belongs to the returned rows, so a new one is started; writing on into the
    // old one would tie later texts to their lifetime.
    own_ = std::make_shared<TextArena>();
    texts_.assign(1, own_);
    return out;
}

// Turns a relationship target into an archive entry name. A leading slash makes it relative to the
// archive root; otherwise base_dir, which must end in a slash, is put in front.
std::string resolve_part(std::string_view base_dir, std::string_view target) {
    std::string path;
    if (!target.empty() && target.front() == '/')
        path = std::string(target.substr(1));
    else
        path = std::string(base_dir) + std::string(target);
    // Fold "." and ".." so the name matches the archive's entry.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string piece = path.substr(start, slash - start);
        // With base "xl/" and target "../xl/styles.xml" the pieces are xl, .., xl, styles.xml, and
        // the result is "xl/styles.xml". A ".." at the root has nothing to remove and is passed
        // over.
        if (piece == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        start = slash + 1;
    }
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

// Gives (Id, Target) pairs in file order. When types is given it gets one entry per pair, so both
// lists share indexes. XML that does not parse gives an empty list, not an error.
std::vector<std::pair<std::string, std::string>> read_rels(std::string_view xml, std::vector<std::string>* types) {
    std::vector<std::pair<std::string, std::string>> out;
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size())) return out;
    for (auto rel : doc.document_element().children()) {
        if (std::string_view(rel.name()).ends_with("Relationship")) {
            out.emplace_back(rel.attribute("Id").value(), rel.attribute("Target").value());
            if (types) types->push_back(rel.attribute("Type").value());
        }
    }
    return out;
}

// The view points into the document's own storage and is good only while that document lives.
std::string_view local_name(const pugi::xml_node& n) {
    std::string_view name = n.name();
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

namespace {

// "AB12" -> column 27 (0-based) and row 11; false when malformed.
bool parse_ref(std::string_view ref, std::uint64_t& row, std::uint64_t& col) {
    std::size_t i = 0;
    std::uint64_t c = 0;
    while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
        c = c * 26 + static_cast<std::uint64_t>((ref[i] | 0x20) - 'a' + 1);
        // This bound and the one on the row number stop long input before the arithmetic can
        // overflow. They are looser than the sheet limits, which SheetBuilder::count applies.
        if (c > (1u << 20)) return false;
        ++i;
    }
    // Letters alone or digits alone are no reference. row and col are written only on success, so
    // a caller's defaults survive a malformed one.
    if (i == 0 || i == ref.size()) return false;
    std::uint64_t r = 0;
    for (; i < ref.size(); ++i) {
        if (ref[i] < '0' || ref[i] > '9') return false;
        r = r * 10 + static_cast<std::uint64_t>(ref[i] - '0');
        if (r > (1u << 24)) return false;
    }
    if (r == 0) return false;
    row = r - 1;
    col = c - 1;
    return true;
}

// Whether an element's name, less any namespace prefix, is `want`: the unprefixed name that
// spreadsheet programs write is told without measuring the name first.
bool named(const char* name, std::string_view want) {
    std::size_t i = 0;
    while (i < want.size() && name[i] == want[i]) ++i;
    if (i == want.size() && name[i] == 0) return true;
    const char* colon = std::strchr(name, ':');
    return colon && want == colon + 1;
}

// A number cell's text straight from the file, when the file already writes the value in the
// form number_text gives: a plain decimal, no sign but "-" on a value not zero, no leading zero
// but a lone one, no trailing zero after the point, no exponent, at most 15 significant digits
// and at most 10 zeros after "0.". No other decimal that short reads as the same double, so it
// is the shortest one that reads back, and a fraction this short never reads as a whole number.
// Else an empty view, and the value goes through a double.
std::string_view plain_number(std::string_view raw, char (&buf)[kNumberSize]) {
    // Traced through: "-12.50" is refused for its trailing zero; "12.5" has three significant
    // digits and becomes "12,5"; "0.00012" has three zeros after the point and two significant
    // digits, and passes.
    std::size_t i = raw.starts_with('-') ? 1 : 0;
    const std::size_t int_at = i;
    while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') ++i;
    const std::size_t int_digits = i - int_at;
    if (int_digits == 0 || (int_digits > 1 && raw[int_at] == '0')) return {};
    const bool int_zero = raw[int_at] == '0';
    std::size_t significant = int_zero ? 0 : int_digits;
    if (i < raw.size()) {
        if (raw[i] != '.') return {};
        const std::size_t frac_at = ++i;
        while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') ++i;
        if (i != raw.size() || i == frac_at || raw[i - 1] == '0') return {};
        std::size_t zeros = 0;
        // The scan needs no bounds check: the fraction is not empty and its last digit was just
        // found not to be zero, so it stops there at the latest.
        if (int_zero)
            while (raw[frac_at + zeros] == '0') ++zeros;
        if (zeros > 10) return {};
        significant += i - frac_at - zeros;
    } else if (int_zero && int_at == 1) {
        return {};  // "-0"
    }
    if (significant > 15) return {};
    // The longest form let through is "-0." with 10 zeros and 15 digits, 28 characters, which buf
    // must have room for. The result is a view into buf and lasts no longer than it.
    std::memcpy(buf, raw.data(), raw.size());
    std::replace(buf, buf + raw.size(), '.', ',');
    return {buf, raw.size()};
}

// The text of a shared or inline string item: its own text, or its runs' texts; phonetic
// readings are not part of it.
std::string string_item_text(const pugi::xml_node& si) {
    std::string out;
    for (auto child : si.children()) {
        auto name = local_name(child);
        if (name == "t")
            out += child.text().get();
        else if (name == "r")
            for (auto t : child.children())
                if (local_name(t) == "t") out += t.text().get();
    }
    return out;
}

// A cell's value and a string item's text are kept in their element rather than in a node of
// their own: a sheet of a million cells then builds half the nodes.
constexpr unsigned kSheetParse = pugi::parse_default | pugi::parse_embed_pcdata;

// An xlsx book after open_xlsx has filled it in. names and parts run in step, one entry per listed
// sheet. The shared strings and styles are unpacked anew at each read_sheet, so repeated reads
// draw on the archive's unpacking budget.
class XlsxWorkbook final : public Workbook {
public:
    std::unique_ptr<Zip> zip;
    WorkbookLimits limits;
    std::vector<std::string> names;
    std::vector<std::string> parts;  // of each sheet, in the same order
    bool date1904 = false;
    std::string shared_part, styles_part;

    const std::vector<std::string>& sheet_names() const override { return names; }

    Result<SheetRows> read_sheet(std::string_view name, std::size_t row_limit, bool& cut) const override {
        auto it = std::find(names.begin(), names.end(), name);
        if (it == names.end()) return std::unexpected(validation_error("в книге нет листа с таким именем"));
        const std::string& part = parts[static_cast<std::size_t>(it - names.begin())];
        // Shared strings and styles are read before the sheet because its cells refer to both by
        // index.
        auto shared = TRY(read_shared());
        const auto& shared_texts = shared.texts;
        auto date_styles = TRY(read_date_styles());
        auto xml = TRY(zip->read(part));
        if (!xml) return std::unexpected(validation_error(fmt::format("в архиве нет части «{}»", part)));
        pugi::xml_document doc;
        // Parsing in place makes names and values point into xml, which must stay alive and
        // unmoved until the last cell is read.
        auto parsed = doc.load_buffer_inplace(xml->data(), xml->size(), kSheetParse);
        if (!parsed) return std::unexpected(validation_error(fmt::format("лист не разобран: {}", parsed.description())));
        SheetBuilder sheet(limits.cells, row_limit);
        // Cells of shared texts point into the table rather than holding copies.
        sheet.hold(shared.arena);
        // A kept cell takes at least "<c><v>1</v></c>" of the part; its declared range may lie.
        sheet.expect(xml->size() / 16);
        // Without a sheetData element the node stays null, the row loop does not run, and the
        // sheet comes out empty.
        pugi::xml_node data;
        for (auto n : doc.document_element().children())
            if (local_name(n) == "sheetData") data = n;
        std::uint64_t next_row = 0;
        for (pugi::xml_node row = data.first_child(); row; row = row.next_sibling()) {
            if (!named(row.name(), "row")) continue;
            // Row numbers are optional in the file. A row without a usable one follows the row
            // before it, and the file's one-based numbers become zero-based here.
            std::uint64_t r = next_row;
            if (auto ra = row.attribute("r")) {
                auto v = ra.as_ullong();
                if (v >= 1) r = v - 1;
            }
            next_row = r + 1;
            std::uint64_t next_col = 0;
            for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
                if (!named(c.name(), "c")) continue;
                // The position starts as the one after the previous cell and is replaced by the
                // cell's own reference when that parses. After C1, a cell with no reference lands
                // in column 3, that is D. The reference may also override the row's number.
                std::uint64_t cr = r, cc = next_col;
                // The cell's three attributes in one walk of its list.
                std::string_view type;
                pugi::xml_attribute style_attr;
                for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
                    const char* an = a.name();
                    // The attributes wanted have one-letter names. Testing the first character for
                    // zero comes first, so the second is never read past an empty name.
                    if (an[0] == 0 || an[1] != 0) continue;
                    if (an[0] == 'r') {
                        std::uint64_t pr = 0, pc = 0;
                        if (parse_ref(a.value(), pr, pc)) {
                            cr = pr;
                            cc = pc;
                        }
                    } else if (an[0] == 't') {
                        type = a.value();
                    } else if (an[0] == 's') {
                        style_attr = a;
                    }
                }
                next_col = cc + 1;
                pugi::xml_node v, is;
                for (pugi::xml_node k = c.first_child(); k; k = k.next_sibling()) {
                    const char* kn = k.name();
                    if (named(kn, "v")) v = k;
                    else if (named(kn, "is")) is = k;
                }
                if (!sheet.keeps(cr)) {
                    // Past the rows wanted: only whether the cell has a value counts, for the range.
                    if (!(type == "inlineStr" ? is : v)) continue;
                    // A refusal here fails the whole read: the size limit covers rows that are not
                    // kept as well.
                    if (!sheet.measure(cr, cc)) return std::unexpected(too_many_cells(limits.cells));
                    continue;
                }
                // Texts are made in buffers here and copied once, into the sheet's arena.
                bool ok;
                if (type == "inlineStr") {
                    if (!is) continue;
                    ok = sheet.add(cr, cc, string_item_text(is));
                } else if (!v) {
                    // A cell with formatting but no value is skipped altogether and does not
                    // stretch the range, though it still moves next_col on.
                    continue;
                } else if (type == "s") {
                    // A value with no text reads as the largest index, fails the bounds check and
                    // becomes an empty cell, as does an index past the table. The shared text is
                    // already in a held arena, so it is not copied.
                    auto idx = v.text().as_ullong(UINT64_MAX);
                    ok = sheet.add_held(cr, cc, idx < shared_texts.size() ? shared_texts[idx] : std::string_view());
                } else {
                    // text stays empty for error cells and for numbers that cannot be read or
                    // shown; such cells count toward the range but are not stored.
                    std::string_view text;
                    // text may point into these two buffers, which end with this block, so the
                    // cell must go through add, which copies, and not through add_held.
                    char date[kSerialDateSize], number[kNumberSize];
                    if (type == "str" || type == "d") {
                        text = v.child_value();
                    } else if (type == "b") {
                        text = std::string_view(v.child_value()) == "1" ? "да" : "нет";
                    } else if (type != "e") {
                        std::string_view raw = v.child_value();
                        auto style = style_attr.as_uint(0);
                        bool is_date = style < date_styles.size() && date_styles[style];
                        // A number already in final form skips the double entirely. A date always
                        // needs the double, since its raw value is a day count.
                        if (!is_date) text = plain_number(raw, number);
                        double x = 0;
                        // from_chars ignores the locale, so the point in the file is read as a
                        // decimal point on any system.
                        if (text.empty() && std::from_chars(raw.data(), raw.data() + raw.size(), x).ec == std::errc()) {
                            if (!is_date)
                                text = number_chars(x, number);
                            else if (serial_date_chars(x, date1904, date))
                                text = std::string_view(date, kSerialDateSize);
                        }
                    }
                    ok = sheet.add(cr, cc, text);
                }
                if (!ok) return std::unexpected(too_many_cells(limits.cells));
            }
        }
        auto rows = sheet.finish();
        // Read after finish, which may itself drop rows and set the flag.
        cut = sheet.cut();
        return rows;
    }

private:
    // The views in texts point into arena, so the arena must be passed on wherever a view is kept.
    struct SharedTexts {
        std::shared_ptr<TextArena> arena = std::make_shared<TextArena>();
        std::vector<std::string_view> texts;
    };

    // A book without the part gives an empty table, since one with only numbers or inline strings
    // needs none.
    Result<SharedTexts> read_shared() const {
        SharedTexts out;
        auto xml = TRY(zip->read(shared_part));
        if (!xml) return out;
        pugi::xml_document doc;
        if (!doc.load_buffer_inplace(xml->data(), xml->size(), kSheetParse))
            return std::unexpected(validation_error("таблица строк книги не разобрана"));
        for (auto si : doc.document_element().children())
            if (local_name(si) == "si") {
                if (out.texts.size() >= limits.cells) return std::unexpected(too_many_cells(limits.cells));
                // Items with no text are added too: cells refer to them by position, and a skipped
                // one would shift all that follow.
                out.texts.push_back(out.arena->keep(string_item_text(si)));
            }
        return out;
    }

    // Per cell style, whether its number format shows a date.
    Result<std::vector<bool>> read_date_styles() const {
        std::vector<bool> out;
        auto xml = TRY(zip->read(styles_part));
        if (!xml) return out;
        pugi::xml_document doc;
        // Styles that do not parse are not fatal: no style then counts as a date, and date cells
        // come out as plain numbers.
        if (!doc.load_buffer_inplace(xml->data(), xml->size())) return out;
        std::unordered_map<unsigned, bool> custom;
        auto root = doc.document_element();
        // Formats are gathered in a pass of their own, so the result does not depend on whether
        // numFmts stands before cellXfs.
        for (auto sec : root.children()) {
            if (local_name(sec) == "numFmts") {
                for (auto f : sec.children())
                    custom[f.attribute("numFmtId").as_uint()] = is_date_format_code(f.attribute("formatCode").value());
            }
        }
        for (auto sec : root.children()) {
            if (local_name(sec) != "cellXfs") continue;
            for (auto xf : sec.children()) {
                if (local_name(xf) != "xf") continue;
                unsigned id = xf.attribute("numFmtId").as_uint();
                auto c = custom.find(id);
                // A format defined in the book takes precedence over the built-in meaning of its
                // id. The order of out must match the xf elements, because a cell's s attribute is
                // an index into it.
                out.push_back(c != custom.end() ? c->second : is_date_format_id(id));
            }
        }
        return out;
    }
};

}  // namespace

// Takes over the archive and builds the sheet list without unpacking any sheet. A missing
// relationships part is tolerated here; a missing or broken workbook part is an error.
Result<std::unique_ptr<Workbook>> open_xlsx(std::unique_ptr<Zip> zip, const WorkbookLimits& limits) {
    auto wb = std::make_unique<XlsxWorkbook>();
    auto xml = TRY(zip->read("xl/workbook.xml"));
    if (!xml) return std::unexpected(validation_error("в архиве нет xl/workbook.xml"));
    auto rels_xml = TRY(zip->read("xl/_rels/workbook.xml.rels"));
    std::vector<std::string> types;
    auto rels = rels_xml ? read_rels(*rels_xml, &types) : decltype(read_rels("")){};
    // The usual names stand in when the relationships do not name these parts. Matching the end of
    // the type accepts different namespace prefixes before it.
    wb->shared_part = "xl/sharedStrings.xml";
    wb->styles_part = "xl/styles.xml";
    for (std::size_t i = 0; i < rels.size(); ++i) {
        if (types[i].ends_with("/sharedStrings")) wb->shared_part = resolve_part("xl/", rels[i].second);
        if (types[i].ends_with("/styles")) wb->styles_part = resolve_part("xl/", rels[i].second);
    }
    pugi::xml_document doc;
    auto parsed = doc.load_buffer_inplace(xml->data(), xml->size());
    if (!parsed) return std::unexpected(validation_error(fmt::format("xl/workbook.xml: {}", parsed.description())));
    for (auto sec : doc.document_element().children()) {
        auto name = local_name(sec);
        if (name == "workbookPr") {
            std::string_view d = sec.attribute("date1904").value();
            wb->date1904 = d == "1" || d == "true";
        } else if (name == "sheets") {
            for (auto sh : sec.children()) {
                if (local_name(sh) != "sheet") continue;
                std::string rid;
                // Any prefix bound to the relationship namespace is accepted, such as r:id,
                // because the name is matched from the colon on.
                for (auto a : sh.attributes())
                    if (std::string_view(a.name()).ends_with(":id")) rid = a.value();
                std::string part;
                for (const auto& [id, target] : rels)
                    if (id == rid) part = resolve_part("xl/", target);
                // A sheet whose id matches no relationship is still listed, with an empty part,
                // which keeps names and parts in step; reading that sheet then reports the missing
                // part.
                wb->names.push_back(sh.attribute("name").value());
                wb->parts.push_back(part);
            }
        }
    }
    wb->zip = std::move(zip);
    wb->limits = limits;
    return std::unique_ptr<Workbook>(std::move(wb));
}

}  // namespace detail

// The binary search needs the cells sorted by row, which finish ensures and push_back keeps by
// appending at the current height. A row with no stored cells gives an empty span.
std::span<const SheetRows::Cell> SheetRows::cells_of(std::size_t r) const {
    auto lo = std::lower_bound(cells_.begin(), cells_.end(), r, [](const Cell& c, std::size_t row) { return c.row < row; });
    auto hi = lo;
    while (hi != cells_.end() && hi->row == r) ++hi;
    return {lo, hi};
}

// Builds a full row of width_ strings, with empty ones where no cell is stored. Each stored column
// must be below width_. For a walk over many cells, cells_of avoids these copies.
std::vector<std::string> SheetRows::operator[](std::size_t r) const {
    std::vector<std::string> out(width_);
    for (const auto& c : cells_of(r)) out[c.col] = c.text;
    return out;
}

// Blocks are never resized or moved, so a view returned earlier stays good while the arena lives.
// When a text does not fit, the rest of the current block is abandoned.
std::string_view TextArena::keep(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > left_) {
        // Blocks grow with the texts, so a few cells cost a few bytes and a large sheet few blocks.
        std::size_t size = std::max(text.size(), next_block_);
        next_block_ = std::min<std::size_t>(next_block_ * 2, 1u << 20);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        at_ = blocks_.back().get();
        left_ = size;
    }
    std::memcpy(at_, text.data(), text.size());
    std::string_view kept(at_, text.size());
    at_ += text.size();
    left_ -= text.size();
    return kept;
}

void SheetRows::push_back(const std::vector<std::string>& row) {
    // An arena of the row's own: those the rows already hold may be shared with copies.
    auto texts = std::make_shared<TextArena>();
    // An empty string stores no cell but still counts toward the width, and the height grows even
    // for an empty row.
    for (std::size_t c = 0; c < row.size(); ++c)
        if (!row[c].empty())
            cells_.push_back({static_cast<std::uint32_t>(height_), static_cast<std::uint32_t>(c), texts->keep(row[c])});
    texts_.push_back(std::move(texts));
    width_ = std::max(width_, row.size());
    ++height_;
}

// Cells are compared by position and text, not by where the text is stored. Size matters too: an
// extra blank row makes two sheets unequal.
bool SheetRows::operator==(const SheetRows& o) const {
    return height_ == o.height_ && width_ == o.width_ &&
           std::equal(cells_.begin(), cells_.end(), o.cells_.begin(), o.cells_.end(), [](const Cell& a, const Cell& b) {
               return a.row == b.row && a.col == b.col && a.text == b.text;
           });
}

namespace detail {

// The result may be a literal or a view into buf, so callers must use the view and not buf itself.
// buf has to hold the longest fixed form, which for the smallest doubles runs past 300 characters.
// NaN and infinity give an empty view.
std::string_view number_chars(double value, char (&buf)[kNumberSize]) {
    if (!std::isfinite(value)) return {};
    if (value == std::trunc(value)) {
        // Negative zero compares equal to zero, so it is written without a sign.
        if (value == 0) return "0";
        // Integers a double holds exactly have the same digits as an integer type.
        if (std::abs(value) < 9007199254740992.0) {
            auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value));
            return {buf, r.ptr};
        }
        // Zero decimals write the exact integer the double holds, without an exponent: 1e23 comes
        // out as 99999999999999991611392.
        auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
        return {buf, r.ptr};
    }
    // The shortest digits that read back to the same double, again without an exponent: 0.1
    // becomes "0,1" and not a long tail of digits.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::replace(buf, r.ptr, '.', ',');
    return {buf, r.ptr};
}

}  // namespace detail

std::string number_text(double value) {
    char buf[detail::kNumberSize];
    return std::string(detail::number_chars(value, buf));
}

namespace detail {

bool serial_date_chars(double serial, bool date1904, char (&out)[kSerialDateSize]) {
    using namespace std::chrono;
    if (!std::isfinite(serial)) return false;
    // Serials that count from 1904 are moved onto the 1900 scale: 0 becomes 1462, which is
    // 1904-01-01.
    if (date1904) serial += 1462;
    // Spreadsheets count a 29 February 1900 that never existed, as serial 60. From 61 on, counting
    // from 1899-12-30 is right; earlier serials need one day more, so that 1 becomes 1900-01-01.
    if (serial < 60) serial += 1;
    // Rounding to milliseconds absorbs the double's noise; otherwise a time meant as 12:00:00
    // could fall just short and print as 11:59:59.
    double ms = std::round(serial * 86'400'000.0);
    // Years 0 to 9999 are what the stamp's four digits can write.
    if (ms < -693'959.0 * 86'400'000.0 || ms > 2'958'465.0 * 86'400'000.0) return false;
    // Serial 45292.5 gives 2024-01-01 12:00:00. The range check above has to come before the cast,
    // as converting a double too large for the integer is undefined.
    auto t = sys_days{1899y / 12 / 30} + milliseconds(static_cast<std::int64_t>(ms));
    // floor, not a truncating cast: instants before 1970 are negative, and rounding toward zero
    // would pick the next day and leave a negative time of day.
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss<milliseconds> tod{t - day};
    // Written digit by digit: a journal has a date in every row.
    std::memcpy(out, "0000-00-00 00:00:00", kSerialDateSize);
    // Fills a field from its last digit back, leading zeros included: put(5, 3, 2) writes "03" at
    // positions 5 and 6.
    auto put = [&](std::size_t at, unsigned v, int digits) {
        for (int i = digits - 1; i >= 0; --i, v /= 10) out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    };
    put(0, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
    put(5, static_cast<unsigned>(ymd.month()), 2);
    put(8, static_cast<unsigned>(ymd.day()), 2);
    put(11, static_cast<unsigned>(tod.hours().count()), 2);
    put(14, static_cast<unsigned>(tod.minutes().count()), 2);
    put(17, static_cast<unsigned>(tod.seconds().count()), 2);
    return true;
}

}  // namespace detail

std::string serial_date_text(double serial, bool date1904) {
    char out[detail::kSerialDateSize];
    return detail::serial_date_chars(serial, date1904, out) ? std::string(out, sizeof out) : std::string();
}

// Covers built-in formats, which a book uses by id without giving a code. 14 is a date, 44 is not.
// read_date_styles asks here only when the book defines no format of its own under the id.
bool is_date_format_id(unsigned id) {
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// Looks for a date or time letter outside quotes, escapes and brackets. "dd.mm.yyyy" is decided at
// its first letter; "General" and a quoted "d" before a 0 have no such letter and give false.
bool is_date_format_code(std::string_view code) {
    // Only the first section (positive numbers) decides.
    bool in_quote = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        if (in_quote) {
            if (c == '"') in_quote = false;
            continue;
        }
        switch (c) {
            case '"':
                in_quote = true;
                break;
            case '\\':
            case '_':
            case '*':
                ++i;  // the next character stands for itself (or for its width)
                break;
            case '[': {
                auto end = code.find(']', i);
                // A bracket that is never closed ends the scan as not a date.
                if (end == std::string_view::npos) return false;
                std::string_view inner = code.substr(i + 1, end - i - 1);
                // [h], [mm], [ss]: elapsed time; [Red], [$-419], [>100]: no date.
                if (!inner.empty() && (inner[0] == 'h' || inner[0] == 'H' || inner[0] == 'm' || inner[0] == 'M' ||
                                       inner[0] == 's' || inner[0] == 'S'))
                    return true;
                // Jumps past the bracket's content, so the d in [Red] is not taken for a day.
                i = end;
                break;
            }
            case ';':
                return false;
            default:
                // Setting this bit folds ASCII capitals to lower case; no character other than the
                // letter itself in either case ends up as one of these five.
                switch (c | 0x20) {
                    case 'd':
                    case 'm':
                    case 'y':
                    case 'h':
                    case 's':
                        return true;
                    default:
                        break;
                }
        }
    }
    return false;
}

Result<std::unique_ptr<Workbook>> open_journal_workbook(std::span<const std::uint8_t> bytes,
                                                        const WorkbookLimits& limits) {
    // The choice of reader sits in a lambda so that every failure in it passes through one place,
    // where the common prefix is added.
    auto opened = [&]() -> Result<std::unique_ptr<Workbook>> {
        // The size is checked first, before any parser sees the bytes.
        if (bytes.size() > limits.input_bytes)
            return std::unexpected(validation_error(
                fmt::format("файл больше {} МБ — такой журнал не принимается", limits.input_bytes >> 20)));
        static constexpr std::uint8_t kCfb[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        if (bytes.size() >= 8 && std::equal(kCfb, kCfb + 8, bytes.begin())) return detail::open_xls(bytes, limits);
        // The length test comes first so that the two leading bytes exist; PK begins a zip
        // archive, the container of the three formats tried next.
        if (bytes.size() < 4 || bytes[0] != 'P' || bytes[1] != 'K')
            return std::unexpected(validation_error("формат файла не распознан (ожидается xlsx, xls, xlsb или ods)"));
        auto zip = TRY(detail::Zip::open(bytes, limits));
        // The main part present decides the format. These look-ups unpack nothing, and the archive
        // is handed on to the chosen reader, so it is not opened twice.
        if (zip->has("xl/workbook.xml")) return detail::open_xlsx(std::move(zip), limits);
        if (zip->has("xl/workbook.bin")) return detail::open_xlsb(std::move(zip), limits);
        if (zip->has("content.xml")) return detail::open_ods(std::move(zip), limits);
        if (zip->has("EncryptionInfo"))
            return std::unexpected(validation_error("книга защищена паролем"));
        return std::unexpected(validation_error("архив не похож на книгу xlsx, xlsb или ods"));
    }();
    if (!opened) return std::unexpected(validation_error(fmt::format("не удалось открыть книгу .xlsx: {}", opened.error().display())));
    return opened;
}

// The workbook is closed on return. Rows made by SheetBuilder survive that, since they carry the
// arenas their texts point into.
Result<SheetRows> read_journal_sheet(std::span<const std::uint8_t> bytes, std::string_view sheet,
                                     const WorkbookLimits& limits) {
    auto wb = TRY(open_journal_workbook(bytes, limits));
    auto rows = wb->read_sheet(sheet);
    // The sheet's name is added only to reading errors; a failure to open the book is passed on as
    // it is.
    if (!rows) return std::unexpected(validation_error(fmt::format("лист «{}»: {}", sheet, rows.error().display())));
    return rows;
}

}  // namespace tarvik::exchange
