// Reading sales-journal workbooks: a 5 MB xlsx read into rows against its bare parse (the
// sheet part inflated by libzip and parsed by pugixml, no cell work), and the peak memory of a
// fresh process reading an xlsx whose hundred cells span a range of ten million.
#include <xlsxwriter.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/random.h"
#include "exchange/workbook.h"
#include "figures.h"
#include "program.h"

using namespace tarvik;
using bench::die;
using bench::Target;

namespace {

constexpr int kRounds = 5;

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return {s.begin(), s.end()};
}

// A journal of sales rows as a spreadsheet program saves it: shared texts, numbers, dates.
std::vector<std::uint8_t> journal_xlsx(const std::filesystem::path& path, int rows) {
    lxw_workbook* wb = workbook_new(path.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "S");
    lxw_format* date = workbook_add_format(wb);
    format_set_num_format(date, "dd.mm.yyyy");
    const char* head[] = {"Дата", "№", "Телефон", "Покупатель", "Артикул", "Товар", "Кол-во", "Цена", "Сумма"};
    for (lxw_col_t c = 0; c < 9; ++c) worksheet_write_string(ws, 0, c, head[c], nullptr);
    for (lxw_row_t r = 1; r <= static_cast<lxw_row_t>(rows); ++r) {
        lxw_datetime d = {2024, 1 + static_cast<int>(r % 12), 1 + static_cast<int>(r % 28), 0, 0, 0};
        worksheet_write_datetime(ws, r, 0, &d, date);
        const std::string texts[] = {fmt::format("Ч-{}", r / 3), fmt::format("Клиент Номер {}", r % 5000),
                                     fmt::format("ART-{:04}", r % 500), fmt::format("Диван «Модель {}»", r % 500)};
        const lxw_col_t text_cols[] = {1, 3, 4, 5};
        for (int i = 0; i < 4; ++i) worksheet_write_string(ws, r, text_cols[i], texts[i].c_str(), nullptr);
        const double qty = 1 + r % 3, price = 1000.5 + r % 900;
        const double numbers[] = {89000000000.0 + r, qty, price, qty * price};
        const lxw_col_t number_cols[] = {2, 6, 7, 8};
        for (int i = 0; i < 4; ++i) worksheet_write_number(ws, r, number_cols[i], numbers[i], nullptr);
    }
    if (workbook_close(wb) != LXW_NO_ERROR) die("xlsx write");
    return read_bytes(path);
}

// The bare parse: the sheet part inflated and parsed into a DOM, nothing more.
void bare_parse(const std::vector<std::uint8_t>& bytes) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!z) die("zip open");
    zip_stat_t st;
    if (zip_stat(z, "xl/worksheets/sheet1.xml", 0, &st) != 0) die("zip stat");
    zip_file_t* f = zip_fopen(z, "xl/worksheets/sheet1.xml", 0);
    std::string xml(static_cast<std::size_t>(st.size), '\0');
    if (zip_fread(f, xml.data(), xml.size()) != static_cast<zip_int64_t>(xml.size())) die("zip read");
    zip_fclose(f);
    zip_discard(z);
    pugi::xml_document doc;
    if (!doc.load_buffer_inplace(xml.data(), xml.size())) die("xml parse");
}

// An xlsx of a hundred cells whose corners span 1,000 rows by 10,000 columns.
std::vector<std::uint8_t> far_range_xlsx(const std::filesystem::path& path) {
    lxw_workbook* wb = workbook_new(path.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "S");
    for (int i = 0; i < 100; ++i)
        worksheet_write_string(ws, static_cast<lxw_row_t>(i * 10 + (i == 99 ? 9 : 0)), static_cast<lxw_col_t>(i * 101),
                               fmt::format("ячейка {}", i).c_str(), nullptr);
    if (workbook_close(wb) != LXW_NO_ERROR) die("xlsx write");
    return read_bytes(path);
}

// The peak resident size of this process so far, in KiB (of its own image only: exec started it
// afresh, whatever the process that ran it had).
long peak_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// The child: reads the far-range workbook once and prints its peak.
int far_range_child() {
    const auto path = std::filesystem::temp_directory_path() / ("tarvik-workbook-far-" + random_hex(4) + ".xlsx");
    auto bytes = far_range_xlsx(path);
    std::filesystem::remove(path);
    auto rows = exchange::read_journal_sheet(bytes, "S");
    if (!rows) die(rows.error().display());
    if (rows->size() * rows->width() < 9'900'000) die("the range is not the one written");
    std::printf("%ld\n", peak_kb());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--far-range") return far_range_child();

    const auto dir = std::filesystem::temp_directory_path() / ("tarvik-workbook-bench-" + random_hex(4));
    std::filesystem::create_directories(dir);
    auto bytes = journal_xlsx(dir / "journal.xlsx", 110'000);
    std::filesystem::remove_all(dir);
    std::size_t rows = 0;
    auto times = bench::best_in_turns(kRounds, {
        bench::timed([&] {
            auto r = exchange::read_journal_sheet(bytes, "S");
            if (!r) die(r.error().display());
            rows = r->size();
        }),
        bench::timed([&] { bare_parse(bytes); }),
    });
    bench::ratio_line(fmt::format("read_journal_sheet of a {:.1f} MB xlsx ({} rows)", bytes.size() / 1e6, rows), times[0],
                      "bare inflate + parse", times[1], Target::at_most(2));

    // A fresh process, so the peak is the reading's alone and not this one's history.
    const std::string command = std::filesystem::read_symlink("/proc/self/exe").string() + " --far-range";
    FILE* child = popen(command.c_str(), "r");
    if (!child) die("far-range child");
    long kb = -1;
    if (std::fscanf(child, "%ld", &kb) != 1) kb = -1;
    if (pclose(child) != 0 || kb < 0) die("far-range child failed");
    const double mb = static_cast<double>(kb) / 1024;
    bench::figure_line("peak RSS of a fresh process reading an xlsx of 100 cells over a 10-million-cell range",
                       fmt::format("{:.1f} MB", mb), mb, Target::at_most(64, " MB"));
    return bench::any_failed() ? 1 : 0;
}
