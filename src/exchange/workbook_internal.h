#pragma once
// What the workbook readers share: the bounded archive, the used-range builder and the
// constructors of each format's reader.
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "exchange/workbook.h"

namespace pugi {
class xml_node;
}

namespace tarvik::exchange::detail {

// The local name of an XML element, without its namespace prefix.
std::string_view local_name(const pugi::xml_node& n);

// A zip archive read from memory with the limits kept: the number of entries when it opens,
// and per part read the declared and the real unpacked size and the packing ratio.
class Zip {
public:
    static Result<std::unique_ptr<Zip>> open(std::span<const std::uint8_t> bytes, const WorkbookLimits& limits);
    ~Zip();
    Zip(const Zip&) = delete;
    Zip& operator=(const Zip&) = delete;

    bool has(std::string_view name) const;
    // The part's bytes; none when the archive has no part of that name.
    Result<std::optional<std::string>> read(std::string_view name) const;

private:
    Zip() = default;
    zip_t* zip_ = nullptr;
    WorkbookLimits limits_;
    mutable std::size_t unpacked_ = 0;
};

// Collects the cells with a value, in whatever order the file gives them, and lays out the
// used range around them at the end. Memory follows the cells, never the range.
class SheetBuilder {
public:
    explicit SheetBuilder(std::size_t max_cells, std::size_t row_limit = SIZE_MAX)
        : max_cells_(max_cells), row_limit_(row_limit), own_(std::make_shared<TextArena>()) {
        texts_.push_back(own_);
    }
    // Whether a cell of this row is still worth its text; the others are only measured.
    bool keeps(std::uint64_t row) const { return count_ == 0 || row < first_row_ || row - first_row_ < row_limit_; }
    // Counts a cell whose text is not kept; false once over the limits, as add.
    bool measure(std::uint64_t row, std::uint64_t col);
    // Whether rows past the row limit were left out (known once finished).
    bool cut() const { return cut_; }
    // False once the sheet holds more cells than allowed. An empty text widens the range only.
    bool add(std::uint64_t row, std::uint64_t col, std::string_view text);
    // As add, for a text already in an arena given to `hold`: it is not copied again.
    bool add_held(std::uint64_t row, std::uint64_t col, std::string_view text);
    void hold(std::shared_ptr<const TextArena> texts) { texts_.push_back(std::move(texts)); }
    Result<SheetRows> finish();
    std::size_t max_cells() const { return max_cells_; }
    // Room for about this many cells up front (never past the cell limit), so a large sheet's
    // cells are not copied from one growing buffer to the next.
    void expect(std::size_t cells) { cells_.reserve(std::min(cells, max_cells_)); }

private:
    bool count(std::uint64_t row, std::uint64_t col);
    std::vector<SheetRows::Cell> cells_;
    std::uint64_t first_row_ = 0, last_row_ = 0, min_col_ = 0, max_col_ = 0;
    std::size_t count_ = 0;
    std::size_t max_cells_;
    std::size_t row_limit_;
    bool cut_ = false;
    std::shared_ptr<TextArena> own_;
    std::vector<std::shared_ptr<const TextArena>> texts_;
};

// Little-endian fields of the binary formats; 0 when the field runs past the end.
inline std::uint32_t u32(std::string_view p, std::size_t at) {
    if (at > p.size() || p.size() - at < 4) return 0;
    std::uint32_t v;
    std::memcpy(&v, p.data() + at, 4);
    return v;
}
inline std::uint16_t u16(std::string_view p, std::size_t at) {
    if (at > p.size() || p.size() - at < 2) return 0;
    std::uint16_t v;
    std::memcpy(&v, p.data() + at, 2);
    return v;
}
inline double f64(std::string_view p, std::size_t at) {
    if (at > p.size() || p.size() - at < 8) return 0;
    double v;
    std::memcpy(&v, p.data() + at, 8);
    return v;
}
// An RK number of BIFF and BIFF12: a 30-bit integer or the top of a double, maybe over 100.
inline double rk_value(std::uint32_t rk) {
    double v;
    if (rk & 2) {
        v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    } else {
        std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
        std::memcpy(&v, &bits, 8);
    }
    return (rk & 1) ? v / 100 : v;
}

// serial_date_text into a buffer of its own; false out of range.
constexpr std::size_t kSerialDateSize = 19;  // "%Y-%m-%d %H:%M:%S"
bool serial_date_chars(double serial, bool date1904, char (&out)[kSerialDateSize]);

// number_text into a buffer of its own (the longest, the smallest fraction written out in full,
// takes some 330 characters).
constexpr std::size_t kNumberSize = 512;
std::string_view number_chars(double value, char (&buf)[kNumberSize]);

// The refusal of a sheet over the cell limit.
AppError too_many_cells(std::size_t max_cells);

// Resolves a relationship target against the folder of the part that names it.
std::string resolve_part(std::string_view base_dir, std::string_view target);
// Id -> target of a .rels part.
std::vector<std::pair<std::string, std::string>> read_rels(std::string_view xml, std::vector<std::string>* types = nullptr);

Result<std::unique_ptr<Workbook>> open_xlsx(std::unique_ptr<Zip> zip, const WorkbookLimits& limits);
Result<std::unique_ptr<Workbook>> open_xlsb(std::unique_ptr<Zip> zip, const WorkbookLimits& limits);
Result<std::unique_ptr<Workbook>> open_ods(std::unique_ptr<Zip> zip, const WorkbookLimits& limits);
Result<std::unique_ptr<Workbook>> open_xls(std::span<const std::uint8_t> bytes, const WorkbookLimits& limits);

}  // namespace tarvik::exchange::detail
