#pragma once
// A journal workbook opened and every sheet read, under limits small enough for the fuzzer's
// memory; the format is told by the content, so each workbook target differs by its seeds.
#include <span>

#include "exchange/workbook.h"

namespace tarvik::fuzz {

inline int read_whole_workbook(const std::uint8_t* data, std::size_t size) {
    exchange::WorkbookLimits limits;
    limits.input_bytes = 4u << 20;
    limits.archive_entries = 1'000;
    limits.part_bytes = 16u << 20;
    limits.unpacked_bytes = 64u << 20;
    limits.cells = 200'000;
    auto wb = exchange::open_journal_workbook(std::span<const std::uint8_t>(data, size), limits);
    if (!wb) return 0;
    for (const auto& name : (*wb)->sheet_names()) {
        (void)(*wb)->read_sheet(name);
        bool cut = false;
        (void)(*wb)->read_sheet(name, 3, cut);
    }
    return 0;
}

}  // namespace tarvik::fuzz
