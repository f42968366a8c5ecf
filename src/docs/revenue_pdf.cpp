#include "docs/revenue_pdf.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/time.h"

namespace tarvik::docs {

namespace {

constexpr std::string_view kRevenueSql = R"(
SELECT COALESCE(s.name, '(без точки)'),
       COALESCE(SUM(CASE WHEN o.status = 'completed' THEN o.total_amount ELSE 0 END), 0)
FROM shops s
LEFT JOIN orders o ON o.shop_id = s.id AND o.deleted = 0
  AND (?1 IS NULL OR o.created_at >= ?1)
  AND (?2 IS NULL OR o.created_at <= ?2)
WHERE s.deleted = 0
GROUP BY s.id
ORDER BY 2 DESC, 1)";

// A bare date as the upper bound takes in its whole day: "~" sorts after every time of it.
std::optional<std::string> upper_bound(const std::optional<std::string>& date_to) {
    if (!date_to) return std::nullopt;
    const std::string& d = *date_to;
    const bool bare = d.size() == 10 && d[4] == '-' && d[7] == '-' &&
                      std::all_of(d.begin(), d.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
    return bare ? d + "~" : d;
}

void decode_utf8(std::string_view s, std::vector<char32_t>& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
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

class PdfWriter {
public:
    explicit PdfWriter(const PdfFont& font) : font_(font) {}

    void set_font(double size, double line) {
        size_ = size;
        line_ = line;
    }
    void draw_text_line(std::string_view text) {
        if (y_ - line_ < kMargin) new_page();
        text_at(x_, y_, text);
        y_ -= line_;
    }
    void add_gap(double d) {
        y_ -= d;
        if (y_ - line_ < kMargin) new_page();
    }
    void draw_table_row(const std::vector<std::string>& cells, const std::vector<double>& widths, bool header) {
        std::vector<std::vector<std::string>> lines(cells.size());
        std::size_t most = 1;
        for (std::size_t k = 0; k < cells.size(); ++k) {
            lines[k] = wrap(cells[k], std::max(widths[k] - 6, 20.0));
            most = std::max(most, lines[k].size());
        }
        const double h = static_cast<double>(most) * line_ + 6;
        if (y_ - h < kMargin) new_page();
        double left = x_, total = 0;
        for (double w : widths) total += w;
        for (std::size_t k = 0; k < cells.size(); ++k) {
            for (std::size_t i = 0; i < lines[k].size(); ++i)
                text_at(left + 3, y_ - 3 - line_ - static_cast<double>(i) * line_, lines[k][i]);
            left += widths[k];
        }
        content_ += fmt::format("{:.2f} {:.2f} m {:.2f} {:.2f} l S\n", x_, y_ - h, x_ + total, y_ - h);
        if (header) content_ += fmt::format("{:.2f} {:.2f} m {:.2f} {:.2f} l S\n", x_, y_, x_ + total, y_);
        y_ -= h;
        add_gap(4);
    }
    void finish_page() {
        if (content_.empty()) return;
        pages_.push_back(std::move(content_));
        content_.clear();
    }
    std::string assemble() const;

private:
    static constexpr double kWidth = 595, kHeight = 842, kMargin = 50;

    void new_page() {
        finish_page();
        x_ = kMargin;
        y_ = kHeight - kMargin;
    }
    void text_at(double x, double y, std::string_view text) {
        decode_utf8(text, chars_);
        std::string hex;
        hex.reserve(chars_.size() * 4);
        for (char32_t c : chars_) {
            const std::uint16_t g = font_.glyph(c);
            fmt::format_to(std::back_inserter(hex), "{:04X}", g);
            if (g != 0) used_.try_emplace(c, g);
        }
        fmt::format_to(std::back_inserter(content_), "BT /F1 {} Tf {:.2f} {:.2f} Td <{}> Tj ET\n", size_, x, y, hex);
    }
    double text_width(std::string_view text) {
        decode_utf8(text, chars_);
        double units = 0;
        for (char32_t c : chars_) units += font_.advance(font_.glyph(c));
        return units / font_.em() * size_;
    }
    std::vector<std::string> wrap(std::string_view text, double available) {
        std::vector<std::string> words;
        std::vector<char32_t> cps;
        decode_utf8(text, cps);
        // Words at Unicode white space, kept as UTF-8 slices of the text.
        std::size_t byte = 0, start = std::string::npos;
        for (char32_t c : cps) {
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
            if (text_width(candidate) <= available || current.empty()) {
                current = std::move(candidate);
            } else {
                lines.push_back(std::move(current));
                current = std::move(w);
            }
        }
        if (!current.empty()) lines.push_back(std::move(current));
        if (lines.empty()) lines.emplace_back();
        return lines;
    }

    const PdfFont& font_;
    std::vector<std::string> pages_;
    std::string content_;
    std::map<char32_t, std::uint16_t> used_;
    std::vector<char32_t> chars_;
    double size_ = 16, line_ = 23.2, x_ = kMargin, y_ = kHeight - kMargin;
};

std::string PdfWriter::assemble() const {
    const std::string base = font_.base_name();
    std::vector<std::string> objects;
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (std::size_t p = 0; p < pages_.size(); ++p) {
        if (p) kids += ' ';
        kids += fmt::format("{} 0 R", 9 + 2 * p);
    }
    objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages_.size()));
    objects.push_back(fmt::format(
        "<< /Type /Font /Subtype /Type0 /BaseFont /{} /Encoding /Identity-H /DescendantFonts [4 0 R] /ToUnicode 7 0 R >>", base));
    // The widths of the glyphs drawn, so a viewer spaces them as the wrapping measured them.
    std::map<std::uint16_t, unsigned> widths;
    for (const auto& [c, g] : used_) widths[g] = static_cast<unsigned>(font_.advance(g) * 1000ull / font_.em());
    std::string w;
    for (auto it = widths.begin(); it != widths.end();) {
        std::uint16_t first = it->first;
        w += fmt::format("{} [", first);
        std::uint32_t next = first;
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
    objects.push_back(fmt::format(
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /{} /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
        "/Supplement 0 >> /FontDescriptor 5 0 R /CIDToGIDMap /Identity /DW 1000 /W [{}] >>",
        base, w));
    objects.push_back(fmt::format(
        "<< /Type /FontDescriptor /FontName /{} /Flags 32 /FontBBox [{} {} {} {}] /ItalicAngle 0 /Ascent {} /Descent {} "
        "/CapHeight {} /StemV 80 /FontFile2 6 0 R >>",
        base, font_.x_min, font_.y_min, font_.x_max, font_.y_max, font_.ascent, font_.descent, font_.cap_height));
    auto stream = [](std::string_view data) {
        std::string s = fmt::format("<< /Length {} >>\nstream\n", data.size());
        s += data;
        s += "\nendstream";
        return s;
    };
    objects.push_back(stream(font_.data));
    // ToUnicode: the used characters by glyph id.
    std::vector<std::pair<std::uint16_t, char32_t>> by_glyph;
    for (const auto& [c, g] : used_) by_glyph.emplace_back(g, c);
    std::sort(by_glyph.begin(), by_glyph.end());
    std::string cmap =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    for (std::size_t i = 0; i < by_glyph.size(); i += 100) {
        const std::size_t n = std::min<std::size_t>(100, by_glyph.size() - i);
        cmap += fmt::format("{} beginbfchar\n", n);
        for (std::size_t j = i; j < i + n; ++j) {
            const auto [g, c] = by_glyph[j];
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
    objects.push_back(stream(cmap));
    for (std::size_t p = 0; p < pages_.size(); ++p) {
        objects.push_back(stream(pages_[p]));
        objects.push_back(fmt::format(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /Font << /F1 3 0 R >> >> /Contents {} 0 R >>",
            kWidth, kHeight, 8 + 2 * p));
    }
    std::string out;
    std::size_t size = 64 + font_.data.size();
    for (const auto& o : objects) size += o.size() + 32;
    out.reserve(size + 20 * objects.size() + 128);
    out += "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t n = 0; n < objects.size(); ++n) {
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n", n + 1);
        out += objects[n];
        out += "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    for (std::size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
    return out;
}

}  // namespace

std::expected<std::vector<RevenueRow>, std::string> query_revenue(db::Db& db, const std::optional<std::string>& date_from,
                                                                  const std::optional<std::string>& date_to) {
    auto st = db.prepare_cached(kRevenueSql);
    if (!st) return std::unexpected(st.error().message);
    st->bind(1, date_from);
    st->bind(2, upper_bound(date_to));
    std::vector<RevenueRow> rows;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error().message);
        if (!*row) break;
        rows.push_back({st->col_text(0), st->col_double(1)});
    }
    return rows;
}

std::string write_revenue_pdf(const PdfFont& font, const std::vector<RevenueRow>& rows,
                              const std::optional<std::string>& date_from, const std::optional<std::string>& date_to) {
    PdfWriter w(font);
    w.set_font(16, 23.2);
    w.draw_text_line("Отчёт по выручке");
    w.set_font(11, 15.95);
    std::string period = date_from && date_to ? fmt::format("Период: {} — {}", *date_from, *date_to)
                         : date_from           ? fmt::format("Период: с {}", *date_from)
                         : date_to             ? fmt::format("Период: до {}", *date_to)
                                               : std::string("Период: весь период");
    w.draw_text_line(period);
    w.add_gap(10);
    w.set_font(10, 14.5);
    const std::vector<double> widths = {300, 150};
    w.draw_table_row({"Точка продаж", "Выручка, руб."}, widths, true);
    double total = 0;
    for (const auto& r : rows) {
        total += r.revenue;
        w.draw_table_row({r.shop, fmt::format("{:.2f}", r.revenue)}, widths, false);
    }
    w.draw_table_row({"ИТОГО", fmt::format("{:.2f}", total)}, widths, false);
    w.set_font(9, 13.05);
    w.add_gap(8);
    w.draw_text_line(fmt::format("Сформировано: {}", now_rfc3339()));
    w.finish_page();
    return w.assemble();
}

std::expected<std::string, std::string> build_revenue_pdf(db::Db& db, const std::optional<std::string>& date_from,
                                                          const std::optional<std::string>& date_to) {
    auto font = load_system_font();
    if (!font) return std::unexpected(std::move(font.error()));
    auto rows = query_revenue(db, date_from, date_to);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return write_revenue_pdf(*font, *rows, date_from, date_to);
}

}  // namespace tarvik::docs
