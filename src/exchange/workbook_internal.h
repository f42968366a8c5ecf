#pragma once
// What the workbook readers share: the bounded archive, the used-range builder and the
// constructors of each format's reader.
#include <zip.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "exchange/workbook.h"

namespace tarvik::exchange::detail {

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

// Collects the cells with a value and lays out the used range around them.
class SheetBuilder {
public:
    explicit SheetBuilder(std::size_t max_cells) : max_cells_(max_cells) {}
    // False once the sheet holds more cells than allowed.
    bool add(std::uint64_t row, std::uint64_t col, std::string text);
    Result<SheetRows> finish();
    std::size_t max_cells() const { return max_cells_; }

private:
    struct Cell {
        std::uint64_t row, col;
        std::string text;
    };
    std::vector<Cell> cells_;
    std::size_t max_cells_;
};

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
