#pragma once
// A TrueType font read for the PDF writer: its bytes (embedded whole), character map, advance
// widths and descriptor metrics. Every offset is checked against the file.
#include <cstdint>
#include "core/error.h"
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvik::docs {

struct PdfFont {
    std::string data;
    std::optional<std::string> postscript_name;
    std::unordered_map<char32_t, std::uint16_t> cmap;
    std::vector<std::uint16_t> advances;
    std::uint16_t units_per_em = 0;
    std::uint16_t glyph_count = 0;
    int x_min = 0, y_min = 0, x_max = 0, y_max = 0;
    int ascent = 0, descent = 0, cap_height = 0;

    std::uint16_t glyph(char32_t c) const {
        auto it = cmap.find(c);
        return it == cmap.end() ? 0 : it->second;
    }
    unsigned advance(std::uint16_t g) const { return g < advances.size() ? advances[g] : 500; }
    unsigned em() const { return units_per_em ? units_per_em : 1; }
    std::string base_name() const;
};

// Liberation Sans, then DejaVu Sans, then PT Sans from the Debian font folders.
std::span<const std::filesystem::path> system_font_candidates();
// The fonts that draw what the system font lacks, tried in turn: DejaVu Sans (many scripts and
// symbols, emoji faces), then Droid Sans Fallback (Chinese, Japanese, Korean).
std::span<const std::filesystem::path> fallback_font_candidates();
Result<PdfFont> load_system_font();
Result<PdfFont> load_font_from(std::span<const std::filesystem::path> candidates);
// "Не удалось разобрать системный шрифт" for a file that is not a usable TrueType font.
Result<PdfFont> parse_font(std::string data);
std::string sanitize_font_name(std::string_view name);

}  // namespace tarvik::docs
