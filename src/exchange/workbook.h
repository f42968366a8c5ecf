#pragma once
// Reading sales-journal workbooks (xlsx, xlsb, ods, xls) from their bytes into rows of text
// cells. The format is told by the content, never the name. Every reader is bounded: the input,
// the archive's parts, what they unpack to and how hard they are packed, the cells of a sheet
// and the repeats of an ods row; what is over is refused with a text saying so.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarvik::exchange {

struct WorkbookLimits {
    std::size_t input_bytes = 64u << 20;
    std::size_t archive_entries = 10'000;
    std::size_t part_bytes = 512u << 20;    // one unpacked part
    std::size_t unpacked_bytes = 1u << 30;  // every part read from one archive together
    std::size_t packing_ratio = 200;        // unpacked to packed, for parts above 1 MiB
    std::size_t cells = 10'000'000;         // of a sheet's used range
};

// Texts copied into blocks that never move, so cells can point into them: a sheet's texts take
// a few large allocations instead of one each.
class TextArena {
public:
    std::string_view keep(std::string_view text);

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* at_ = nullptr;
    std::size_t left_ = 0, next_block_ = 4096;
};

// The rows of a sheet's used range: all of one width, empty rows kept as empty texts. Only the
// cells with a text are held, so a vast range around a few cells costs no more than the cells;
// a row is laid out at its full width when it is asked for.
class SheetRows {
public:
    // A cell's text lives in one of the arenas its rows hold, and stays while they are kept.
    struct Cell {
        std::uint32_t row, col;
        std::string_view text;
    };
    class iterator {
    public:
        using value_type = std::vector<std::string>;
        using difference_type = std::ptrdiff_t;
        iterator(const SheetRows* rows, std::size_t at) : rows_(rows), at_(at) {}
        value_type operator*() const { return (*rows_)[at_]; }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        bool operator==(const iterator& o) const { return at_ == o.at_; }

    private:
        const SheetRows* rows_;
        std::size_t at_;
    };

    SheetRows() = default;
    SheetRows(std::initializer_list<std::vector<std::string>> rows) {
        for (const auto& r : rows) push_back(r);
    }
    // Cells sorted by row and column, none with an empty text, all inside height x width, their
    // texts in the arenas given.
    SheetRows(std::size_t height, std::size_t width, std::vector<Cell> cells,
              std::vector<std::shared_ptr<const TextArena>> texts)
        : height_(height), width_(width), cells_(std::move(cells)), texts_(std::move(texts)) {}

    std::size_t size() const { return height_; }
    bool empty() const { return height_ == 0; }
    std::size_t width() const { return width_; }
    // Row r at the full width of the range.
    std::vector<std::string> operator[](std::size_t r) const;
    // The cells of row r that hold a text, by column.
    std::span<const Cell> cells_of(std::size_t r) const;
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, height_}; }
    // Adds a row below the others; a wider row widens the range.
    void push_back(const std::vector<std::string>& row);
    void clear() { *this = SheetRows(); }
    bool operator==(const SheetRows& o) const;

private:
    std::size_t height_ = 0, width_ = 0;
    std::vector<Cell> cells_;
    // Never written once a cell points into them: copies of the rows share them.
    std::vector<std::shared_ptr<const TextArena>> texts_;
};

class Workbook {
public:
    virtual ~Workbook() = default;
    // Every sheet the workbook lists, hidden ones too, in workbook order.
    virtual const std::vector<std::string>& sheet_names() const = 0;
    // The used range of the sheet of exactly that name; the error is the reader's own text.
    // With a row limit a reader may stop converting cells after that many rows of the range
    // (the range itself is still measured over the whole sheet); `cut` then says it did.
    virtual Result<SheetRows> read_sheet(std::string_view name, std::size_t row_limit, bool& cut) const = 0;
    Result<SheetRows> read_sheet(std::string_view name) const {
        bool cut = false;
        return read_sheet(name, SIZE_MAX, cut);
    }
};

// "не удалось открыть книгу .xlsx: {}" when the bytes are no workbook of the four formats.
Result<std::unique_ptr<Workbook>> open_journal_workbook(std::span<const std::uint8_t> bytes,
                                                        const WorkbookLimits& limits = {});
// Opens the workbook and reads one sheet; "лист «{}»: {}" when the sheet cannot be read.
Result<SheetRows> read_journal_sheet(std::span<const std::uint8_t> bytes, std::string_view sheet,
                                     const WorkbookLimits& limits = {});

// The text of a number cell: integral values as their digits, others in the shortest form that
// reads back, with "," for the decimal point; never an exponent.
std::string number_text(double value);
// A date serial of the 1900 or 1904 system as "%Y-%m-%d %H:%M:%S"; "" out of range.
std::string serial_date_text(double serial, bool date1904);
// Whether a number format code shows a date or a time.
bool is_date_format_code(std::string_view code);
bool is_date_format_id(unsigned id);

}  // namespace tarvik::exchange
