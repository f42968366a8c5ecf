/*
 * Sums order revenue per trade point for a period and writes the report as a PDF, object by
 * object, without a PDF library. The rows come from one SQL query and are sorted in memory, then a
 * PdfWriter lays them out from the top of the page down. Drawing does two things at once: it
 * appends operators to the current page and records which glyphs each font supplied. Assembly
 * reads that record to decide which fonts to embed and what widths and character maps to write, so
 * it must follow the last drawing call and the closing of the last page. Fonts come from a
 * FontSet, which opens its fallback files only when a character needs them.
 */
#include "docs/revenue_pdf.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/collate.h"
#include "core/text.h"
#include "core/time.h"
#include "orders/status.h"

namespace tarvik::docs {

namespace {

// Every trade point, deleted ones too (their revenue stays revenue), then the orders whose trade
// point is missing or gone, as one "(без точки)" row. A bare day compares with the order's local
// day, as the reports count it; any other text with the stored stamp itself.
constexpr std::string_view kRevenueSql = R"(
SELECT COALESCE(s.name, '(без точки)'), s.deleted,
       COALESCE(SUM(CASE WHEN o.status IN {0} THEN o.total_amount ELSE 0 END), 0), 1
FROM shops s
LEFT JOIN orders o ON o.shop_id = s.id AND o.deleted = 0 AND {1}
GROUP BY s.id
UNION ALL
SELECT '(без точки)', 0, COALESCE(SUM(o.total_amount), 0), COUNT(*)
FROM orders o
WHERE o.deleted = 0 AND o.status IN {0} AND {1}
  AND (o.shop_id IS NULL OR NOT EXISTS (SELECT 1 FROM shops s WHERE s.id = o.shop_id)))";

// Both ends are inclusive and compared as text. Parameters 3 and 4 say whether each end is a bare
// day: a longer stamp starting with 2024-05-31 sorts after that bare text, so without local_day
// the closing day's orders would drop out. In the first SELECT this condition belongs to the join,
// so a shop with no orders in the period still gets a row with zero.
constexpr std::string_view kInPeriod =
    "(?1 IS NULL OR (CASE WHEN ?3 THEN local_day(o.created_at) ELSE o.created_at END) >= ?1) "
    "AND (?2 IS NULL OR (CASE WHEN ?4 THEN local_day(o.created_at) ELSE o.created_at END) <= ?2)";

// Looks only at the length, the two dashes and the kinds of characters, not at whether such a day
// exists in the calendar.
bool bare_day(std::string_view d) {
    return d.size() == 10 && d[4] == '-' && d[7] == '-' &&
           std::all_of(d.begin(), d.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// A blank end is an open one.
std::optional<std::string> given_end(const std::optional<std::string>& d) {
    if (!d) return std::nullopt;
    std::string t = trim_white(*d);
    if (t.empty()) return std::nullopt;
    return t;
}

// A day as documents print it (01.05.2024); any other text as it was given.
std::string shown_end(const std::string& d) {
    if (bare_day(d)) return fmt::format("{}.{}.{}", d.substr(8, 2), d.substr(5, 2), d.substr(0, 4));
    return d;
}

// Replaces the contents of `out`, so callers can reuse one buffer. "№" (E2 84 96) gives (2 << 12)
// | (4 << 6) | 0x16 = U+2116.
void decode_utf8(std::string_view s, std::vector<char32_t>& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // A stray or cut-off byte keeps these defaults: one U+FFFD, one byte forward, so the loop
        // advances on any input.
        char32_t cp = 0xFFFD;
        std::size_t n = 1;
        if (c < 0x80) cp = c;
        else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F), n = 2;
        else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F), n = 3;
        else if ((c & 0xF8) == 0xF0 && i + 3 < s.size())
            cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F), n = 4;
        out.push_back(cp);
        i += n;
    }
}

bool is_space(char32_t c) {
    return c == ' ' || (c >= 9 && c <= 13) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Marks that shape the characters beside them and draw nothing themselves (joiners, variation
// selectors, emoji modifiers and tags): left out where no font has them rather than shown as a
// replacement.
bool is_invisible_mark(char32_t c) {
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0000 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// What stands for a character no font has: a question mark, readable where a font's empty box
// is not.
constexpr char32_t kReplacement = U'?';

// Lays text out in PDF points with the origin at the bottom left, so y_ falls as the page fills.
// The font set is borrowed and must outlive the writer. Callers set a font, draw, call finish_page
// for the last page and then assemble.
class PdfWriter {
public:
    // The size counts fallbacks not yet loaded too, so every font index that find can return has a
    // slot in used_.
    explicit PdfWriter(FontSet& fonts) : fonts_(fonts), used_(fonts.size()) {}

    // Writes nothing to the page: text_at names the font and size in each text object, which is
    // why the setting survives a page break.
    void set_font(double size, double line) {
        size_ = size;
        line_ = line;
    }
    void draw_text_line(std::string_view text) {
        // Here y_ is the baseline of the line about to be drawn; the first line of a page sits at
        // 842 - 50 = 792. Text is not wrapped.
        if (y_ - line_ < kMargin) new_page();
        text_at(x_, y_, text);
        y_ -= line_;
    }
    void add_gap(double d) {
        y_ -= d;
        // When the gap leaves no room for another line, the new page starts at its top margin and
        // the rest of the gap is dropped.
        if (y_ - line_ < kMargin) new_page();
    }
    // Wraps every cell first, because the tallest one sets the row's height and that decides the
    // page break. `widths` needs an entry for each cell.
    void draw_table_row(const std::vector<std::string>& cells, const std::vector<double>& widths, bool header) {
        std::vector<std::vector<std::string>> lines(cells.size());
        std::size_t most = 1;
        for (std::size_t k = 0; k < cells.size(); ++k) {
            // The 6 points are the padding, 3 on each side, so a 300-point column wraps at 294.
            lines[k] = wrap(cells[k], std::max(widths[k] - 6, 20.0));
            most = std::max(most, lines[k].size());
        }
        // Two lines at a height of 14.5 give 2 * 14.5 + 6 = 35 points.
        const double h = static_cast<double>(most) * line_ + 6;
        // The break comes before anything of the row is drawn, so a row is never split between
        // pages.
        if (y_ - h < kMargin) new_page();
        double left = x_, total = 0;
        for (double w : widths) total += w;
        for (std::size_t k = 0; k < cells.size(); ++k) {
            for (std::size_t i = 0; i < lines[k].size(); ++i)
                text_at(left + 3, y_ - 3 - line_ - static_cast<double>(i) * line_, lines[k][i]);
            left += widths[k];
        }
        // Every row is ruled below across the full width; the header gets a second rule above it.
        content_ += fmt::format("{:.2f} {:.2f} m {:.2f} {:.2f} l S\n", x_, y_ - h, x_ + total, y_ - h);
        if (header) content_ += fmt::format("{:.2f} {:.2f} m {:.2f} {:.2f} l S\n", x_, y_, x_ + total, y_);
        y_ -= h;
        add_gap(4);
    }
    void finish_page() {
        // Nothing drawn means no page, so a break on a fresh page leaves no blank sheet behind.
        if (content_.empty()) return;
        pages_.push_back(std::move(content_));
        content_.clear();
    }
    std::string assemble() const;

private:
    // A4 in points, with the same margin on all sides.
    static constexpr double kWidth = 595, kHeight = 842, kMargin = 50;

    struct Glyph {
        // The index in the FontSet, with 0 for the primary font; page content calls the same font
        // /F1.
        std::size_t font;
        std::uint16_t id;
        char32_t c;
    };

    void new_page() {
        finish_page();
        x_ = kMargin;
        y_ = kHeight - kMargin;
    }
    // Each character from the first font that has it; one that none has becomes the replacement.
    void shape(std::string_view text) {
        // The result stays in glyphs_ until the next call, so a caller must finish with it before
        // shaping or measuring other text.
        decode_utf8(text, chars_);
        glyphs_.clear();
        for (char32_t c : chars_) {
            if (auto g = fonts_.find(c)) {
                glyphs_.push_back({g->first, g->second, c});
                continue;
            }
            if (is_invisible_mark(c)) continue;
            // If no font has the question mark either, the character is dropped.
            if (auto r = fonts_.find(kReplacement)) glyphs_.push_back({r->first, r->second, kReplacement});
        }
    }
    // One text object; the font changes between runs of characters from different fonts.
    void text_at(double x, double y, std::string_view text) {
        shape(text);
        content_ += "BT ";
        // Empty text still makes a valid text object, with the first font and an empty string.
        std::size_t current = glyphs_.empty() ? 0 : glyphs_.front().font;
        fmt::format_to(std::back_inserter(content_), "/F{} {} Tf {:.2f} {:.2f} Td <", current + 1, size_, x, y);
        for (const Glyph& g : glyphs_) {
            // Showing a string moves the pen past it, so the next run continues in place and needs
            // no position of its own.
            if (g.font != current) {
                current = g.font;
                fmt::format_to(std::back_inserter(content_), "> Tj /F{} {} Tf <", current + 1, size_);
            }
            // Identity-H reads two-byte codes, hence exactly four hex digits for each glyph.
            fmt::format_to(std::back_inserter(content_), "{:04X}", g.id);
            // Only drawing marks a glyph as used; measuring in text_width does not, so a font is
            // not embedded for having been measured.
            used_[g.font].try_emplace(g.c, g.id);
        }
        content_ += "> Tj ET\n";
    }
    // Advances are divided by each font's own em, so runs from different fonts add up. Advances of
    // 500 and 600 in an em of 1000 make 11 points at size 10.
    double text_width(std::string_view text) {
        shape(text);
        double width = 0;
        for (const Glyph& g : glyphs_) {
            const PdfFont& f = fonts_.font(g.font);
            width += static_cast<double>(f.advance(g.id)) / f.em();
        }
        return width * size_;
    }
    // Fills lines greedily, word by word. Any run of white space, line breaks included, separates
    // words and comes out as one ordinary space.
    std::vector<std::string> wrap(std::string_view text, double available) {
        std::vector<std::string> words;
        std::vector<char32_t> cps;
        decode_utf8(text, cps);
        // Words at Unicode white space, kept as UTF-8 slices of the text.
        std::size_t byte = 0, start = std::string::npos;
        for (char32_t c : cps) {
            // The decoder returns no offsets, so the byte position is rebuilt from each
            // character's encoded length: in "№ 5" the space is at byte 3 and the digit at byte 4.
            std::size_t n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
            if (c == 0xFFFD) n = 1;
            if (is_space(c)) {
                if (start != std::string::npos) words.emplace_back(text.substr(start, byte - start));
                start = std::string::npos;
            } else if (start == std::string::npos) {
                start = byte;
            }
            byte += n;
        }
        if (start != std::string::npos) words.emplace_back(text.substr(start));
        std::vector<std::string> lines;
        std::string current;
        for (auto& w : words) {
            std::string candidate = current.empty() ? w : current + " " + w;
            // The joined text is measured, so the space counts as well. A word wider than the
            // column is accepted on an empty line and stays unbroken; otherwise an empty line
            // would be pushed before it.
            if (text_width(candidate) <= available || current.empty()) {
                current = std::move(candidate);
            } else {
                lines.push_back(std::move(current));
                current = std::move(w);
            }
        }
        if (!current.empty()) lines.push_back(std::move(current));
        // Blank text gives one empty line, so the result is never empty.
        if (lines.empty()) lines.emplace_back();
        return lines;
    }
    // The five objects of one embedded font (Type0, its descendant, descriptor, file, ToUnicode),
    // the first numbered `first`.
    void font_objects(std::vector<std::string>& objects, std::size_t index, std::size_t first) const;

    // Not const, because looking up a character may load a fallback font.
    FontSet& fonts_;
    // Content streams of closed pages, in page order; the page being drawn is in content_.
    std::vector<std::string> pages_;
    std::string content_;
    // Per font: the characters drawn with it and their glyphs, for its widths and ToUnicode map.
    std::vector<std::map<char32_t, std::uint16_t>> used_;
    std::vector<char32_t> chars_;
    std::vector<Glyph> glyphs_;
    double size_ = 16, line_ = 23.2, x_ = kMargin, y_ = kHeight - kMargin;
};

// The length covers the data alone, not the line break before endstream. The data goes in
// uncompressed.
std::string stream_object(std::string_view data) {
    std::string s = fmt::format("<< /Length {} >>\nstream\n", data.size());
    s += data;
    s += "\nendstream";
    return s;
}

// Objects refer to each other by number, so the five must be pushed in this order and `objects`
// must already hold first - 1 entries.
void PdfWriter::font_objects(std::vector<std::string>& objects, std::size_t index, std::size_t first) const {
    const PdfFont& font = fonts_.font(index);
    const auto& used = used_[index];
    const std::string base = font.base_name();
    objects.push_back(fmt::format(
        "<< /Type /Font /Subtype /Type0 /BaseFont /{} /Encoding /Identity-H /DescendantFonts [{} 0 R] /ToUnicode {} 0 R >>",
        base, first + 1, first + 4));
    // The widths of the glyphs drawn, so a viewer spaces them as the wrapping measured them.
    std::map<std::uint16_t, unsigned> widths;
    // PDF widths are in thousandths of an em: an advance of 1024 in an em of 2048 becomes 500.
    // Fractions are cut off.
    for (const auto& [c, g] : used) widths[g] = static_cast<unsigned>(font.advance(g) * 1000ull / font.em());
    std::string w;
    // Consecutive glyph ids share one bracket: 36, 37 and 40 with widths 600, 580 and 500 give "36
    // [600 580] 40 [500]".
    for (auto it = widths.begin(); it != widths.end();) {
        std::uint16_t start = it->first;
        w += fmt::format("{} [", start);
        // Wider than a glyph id, so that after 65535 it becomes 65536 and does not wrap to 0.
        std::uint32_t next = start;
        bool lead = true;
        while (it != widths.end() && it->first == next) {
            if (!lead) w += ' ';
            w += std::to_string(it->second);
            lead = false;
            ++it;
            ++next;
        }
        w += "] ";
    }
    // The page strings hold glyph ids themselves, so the map from CID to glyph is the identity.
    objects.push_back(fmt::format(
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /{} /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
        "/Supplement 0 >> /FontDescriptor {} 0 R /CIDToGIDMap /Identity /DW 1000 /W [{}] >>",
        base, first + 2, w));
    objects.push_back(fmt::format(
        "<< /Type /FontDescriptor /FontName /{} /Flags 32 /FontBBox [{} {} {} {}] /ItalicAngle 0 /Ascent {} /Descent {} "
        "/CapHeight {} /StemV 80 /FontFile2 {} 0 R >>",
        base, font.x_min, font.y_min, font.x_max, font.y_max, font.ascent, font.descent, font.cap_height, first + 3));
    // The whole font file is embedded, which keeps the glyph ids on the pages valid without
    // renumbering.
    objects.push_back(stream_object(font.data));
    // ToUnicode: the used characters by glyph id.
    std::vector<std::pair<std::uint16_t, char32_t>> by_glyph;
    for (const auto& [c, g] : used) by_glyph.emplace_back(g, c);
    std::sort(by_glyph.begin(), by_glyph.end());
    std::string cmap =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    // A CMap block may hold at most 100 entries, so 250 characters go out as 100, 100 and 50.
    for (std::size_t i = 0; i < by_glyph.size(); i += 100) {
        const std::size_t n = std::min<std::size_t>(100, by_glyph.size() - i);
        cmap += fmt::format("{} beginbfchar\n", n);
        for (std::size_t j = i; j < i + n; ++j) {
            const auto [g, c] = by_glyph[j];
            // ToUnicode values are UTF-16, so characters above U+FFFF need a surrogate pair:
            // U+1F600 leaves v = 0xF600 and is written as D83DDE00.
            if (c > 0xFFFF) {
                const char32_t v = c - 0x10000;
                cmap += fmt::format("<{:04X}> <{:04X}{:04X}>\n", g, 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
            } else {
                cmap += fmt::format("<{:04X}> <{:04X}>\n", g, static_cast<unsigned>(c));
            }
        }
        cmap += "endbfchar\n";
    }
    cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    objects.push_back(stream_object(cmap));
}

// Object numbers are worked out before the objects exist: 1 is the catalog, 2 the page tree, then
// five for each embedded font, then a content stream and a page dictionary for each page. With one
// font the pages start at 8, so page one is object 9 and page two is object 11. Changing the order
// of the pushes means changing these sums.
std::string PdfWriter::assemble() const {
    // The system font always, the others only when something was drawn with them.
    std::vector<std::size_t> embedded;
    for (std::size_t i = 0; i < fonts_.size(); ++i)
        if (i == 0 || !used_[i].empty()) embedded.push_back(i);
    std::vector<std::string> objects;
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    const std::size_t first_page = 3 + 5 * embedded.size();
    std::string kids;
    for (std::size_t p = 0; p < pages_.size(); ++p) {
        if (p) kids += ' ';
        // The + 1 skips the page's content stream, which comes just before its dictionary.
        kids += fmt::format("{} 0 R", first_page + 1 + 2 * p);
    }
    objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages_.size()));
    std::string resources;
    std::size_t font_data = 0;
    for (std::size_t k = 0; k < embedded.size(); ++k) {
        const std::size_t first = 3 + 5 * k;
        if (k) resources += ' ';
        // The name keeps the font's index in the set, as text_at wrote it, while the object number
        // follows its place among the embedded fonts. With fonts 0 and 2 embedded this gives "/F1
        // 3 0 R /F3 8 0 R".
        resources += fmt::format("/F{} {} 0 R", embedded[k] + 1, first);
        font_objects(objects, embedded[k], first);
        font_data += fonts_.font(embedded[k]).data.size();
    }
    for (std::size_t p = 0; p < pages_.size(); ++p) {
        objects.push_back(stream_object(pages_[p]));
        objects.push_back(fmt::format(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /Font << {} >> >> /Contents {} 0 R >>",
            kWidth, kHeight, resources, first_page + 2 * p));
    }
    std::string out;
    std::size_t size = 64 + font_data;
    for (const auto& o : objects) size += o.size() + 32;
    out.reserve(size + 20 * objects.size() + 128);
    out += "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t n = 0; n < objects.size(); ++n) {
        // Taken just before the object's header is written, since the xref table needs the byte
        // where "n 0 obj" begins.
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n", n + 1);
        out += objects[n];
        out += "\nendobj\n";
    }
    const std::size_t xref = out.size();
    // Each entry must be exactly 20 bytes, so the zero padding and the space before the line break
    // are needed. Entry 0 heads the free list, which is why the counts are one more than the
    // number of objects.
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    for (std::size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
    return out;
}

}  // namespace

// Keeps a reference to the primary font, which must outlive the set. The fallback paths are only
// noted here, in the order they will be tried.
FontSet::FontSet(const PdfFont& primary, std::span<const std::filesystem::path> fallbacks) : primary_(primary) {
    for (const auto& p : fallbacks) fallbacks_.push_back({p, std::nullopt, false});
}

std::size_t FontSet::size() const { return 1 + fallbacks_.size(); }

// A fallback that is not loaded yields the primary font, so the reference is valid for any index
// below size().
const PdfFont& FontSet::font(std::size_t i) const {
    if (i == 0 || !fallbacks_[i - 1].font) return primary_;
    return *fallbacks_[i - 1].font;
}

// The first font in order wins. Glyph 0 means the font lacks the character, so it falls through to
// the next font.
std::optional<std::pair<std::size_t, std::uint16_t>> FontSet::find(char32_t c) {
    if (auto g = primary_.glyph(c)) return std::pair{std::size_t{0}, g};
    for (std::size_t i = 0; i < fallbacks_.size(); ++i) {
        Fallback& f = fallbacks_[i];
        // The flag goes up before loading, so a file that fails to load is not opened again for
        // every later character.
        if (!f.tried) {
            // Read only when a text first needs what the system font lacks.
            f.tried = true;
            auto loaded = load_font_from(std::span(&f.path, 1));
            // A fallback with the same bytes as the primary font would lack the same characters,
            // so it is not kept.
            if (loaded && loaded->data != primary_.data) f.font = std::move(*loaded);
        }
        if (!f.font) continue;
        if (auto g = f.font->glyph(c)) return std::pair{i + 1, g};
    }
    return std::nullopt;
}


Result<std::vector<RevenueRow>> query_revenue(db::Db& db, const std::optional<std::string>& date_from,
                                              const std::optional<std::string>& date_to) {
    // Built once, on the first call; only the bound values differ between calls.
    static const std::string sql = fmt::format(fmt::runtime(kRevenueSql), orders::kRevenueStatusList, kInPeriod);
    const auto from = given_end(date_from), to = given_end(date_to);
    auto st = db.prepare_cached(sql);
    // The database's own words, as the report has always shown them.
    if (!st) return std::unexpected(validation_error(st.error().message));
    st->bind(1, from);
    st->bind(2, to);
    // Tells the query to compare by local day; an open end binds 0, which has no effect.
    st->bind(3, static_cast<std::int64_t>(from && bare_day(*from)));
    st->bind(4, static_cast<std::int64_t>(to && bare_day(*to)));
    std::vector<RevenueRow> rows;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(validation_error(row.error().message));
        if (!*row) break;
        // The row of orders without a trade point only when there are some.
        if (st->col_int(3) == 0) continue;
        rows.push_back({st->col_text(0), st->col_double(2), st->col_int(1) != 0});
    }
    // Highest revenue first; equal ones by name, numbers in names as numbers (№2 before №19).
    auto names = NameOrder::russian_numbered();
    std::stable_sort(rows.begin(), rows.end(), [&](const RevenueRow& a, const RevenueRow& b) {
        if (a.revenue != b.revenue) return a.revenue > b.revenue;
        // Without a Russian collation the names are compared by bytes.
        return names ? names->compare(a.shop, b.shop) < 0 : a.shop < b.shop;
    });
    return rows;
}

// Uses the same given_end as the query, so the printed period is the one that was filtered:
// 2024-05-01 to 2024-05-31 reads "Период: 01.05.2024 — 31.05.2024".
std::string revenue_period_line(const std::optional<std::string>& date_from, const std::optional<std::string>& date_to) {
    const auto from = given_end(date_from), to = given_end(date_to);
    if (from && to) return fmt::format("Период: {} — {}", shown_end(*from), shown_end(*to));
    if (from) return fmt::format("Период: с {}", shown_end(*from));
    if (to) return fmt::format("Период: по {}", shown_end(*to));
    return "Период: все даты";
}

// Prints with the given font alone and the current time; characters it lacks become question
// marks.
std::string write_revenue_pdf(const PdfFont& font, const std::vector<RevenueRow>& rows,
                              const std::optional<std::string>& date_from, const std::optional<std::string>& date_to) {
    FontSet fonts(font);
    return write_revenue_pdf(fonts, rows, date_from, date_to, std::time(nullptr));
}

std::string write_revenue_pdf(FontSet& fonts, const std::vector<RevenueRow>& rows,
                              const std::optional<std::string>& date_from, const std::optional<std::string>& date_to,
                              std::time_t made) {
    PdfWriter w(fonts);
    // Line heights here are 1.45 times the font size: 16 gives 23.2, and 10 gives 14.5.
    w.set_font(16, 23.2);
    w.draw_text_line("Отчёт по выручке");
    w.set_font(11, 15.95);
    w.draw_text_line(revenue_period_line(date_from, date_to));
    w.add_gap(10);
    w.set_font(10, 14.5);
    // Together 450 points, within the 495 that the margins leave.
    const std::vector<double> widths = {300, 150};
    w.draw_table_row({"Точка продаж", "Выручка, руб."}, widths, true);
    double total = 0;
    for (const auto& r : rows) {
        total += r.revenue;
        w.draw_table_row({r.deleted ? r.shop + " (удалена)" : r.shop, fmt::format("{:.2f}", r.revenue)}, widths, false);
    }
    // The total adds the unrounded amounts and is rounded once, when printed.
    w.draw_table_row({"ИТОГО", fmt::format("{:.2f}", total)}, widths, false);
    w.set_font(9, 13.05);
    w.add_gap(8);
    w.draw_text_line(fmt::format("Сформировано: {}", local_document_time(made)));
    // The last page is still in content_ at this point, and assemble writes only closed pages.
    w.finish_page();
    return w.assemble();
}

// The font is loaded first, so without one the call returns that error before touching the
// database.
Result<std::string> build_revenue_pdf(db::Db& db, const std::optional<std::string>& date_from,
                                      const std::optional<std::string>& date_to) {
    auto font = TRY(load_system_font());
    auto rows = TRY(query_revenue(db, date_from, date_to));
    return write_revenue_pdf(font, rows, date_from, date_to);
}

}  // namespace tarvik::docs
