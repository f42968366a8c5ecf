#pragma once
// The revenue-by-trade-point report, drawn as a PDF 1.4 file by the program itself.
#include <cstdint>
#include <ctime>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "docs/font.h"

namespace tarvik::docs {

struct RevenueRow {
    std::string shop;
    double revenue = 0;
    bool deleted = false;  // the trade point is deleted; its revenue still counts
};

// The fonts a report draws with: the system font, then the fonts for what it lacks (emoji,
// Chinese and Japanese names), each read only when a text first needs it.
class FontSet {
public:
    explicit FontSet(const PdfFont& primary, std::span<const std::filesystem::path> fallbacks = fallback_font_candidates());
    // The first font that has the character and its glyph there; none when no font has it.
    std::optional<std::pair<std::size_t, std::uint16_t>> find(char32_t c);
    const PdfFont& font(std::size_t i) const;
    std::size_t size() const;

private:
    struct Fallback {
        std::filesystem::path path;
        std::optional<PdfFont> font;
        bool tried = false;
    };
    const PdfFont& primary_;
    std::deque<Fallback> fallbacks_;
};

// The rows: every trade point, deleted ones marked, with the revenue of its orders that are not
// deleted (completed ones and paid sales) from date_from on and up to date_to (bare days
// compared with the order's local day, a blank end open), then one "(без точки)" row when
// orders without a trade point count; highest first, equal ones by name.
Result<std::vector<RevenueRow>> query_revenue(db::Db& db, const std::optional<std::string>& date_from,
                                              const std::optional<std::string>& date_to);
// "Период: все даты", "Период: с 01.05.2024", "Период: по …", "Период: … — …".
std::string revenue_period_line(const std::optional<std::string>& date_from, const std::optional<std::string>& date_to);
// The file from rows already read, made now (the fonts for what the system font lacks found on
// this machine), or at `made` with the given fonts.
std::string write_revenue_pdf(const PdfFont& font, const std::vector<RevenueRow>& rows,
                              const std::optional<std::string>& date_from, const std::optional<std::string>& date_to);
std::string write_revenue_pdf(FontSet& fonts, const std::vector<RevenueRow>& rows,
                              const std::optional<std::string>& date_from, const std::optional<std::string>& date_to,
                              std::time_t made);
// Font, query and file; a plain refusal in the words the user reads.
Result<std::string> build_revenue_pdf(db::Db& db, const std::optional<std::string>& date_from,
                                      const std::optional<std::string>& date_to);

}  // namespace tarvik::docs
