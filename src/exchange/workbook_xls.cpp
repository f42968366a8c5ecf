// Excel 97-2003 workbooks (xls) through freexl, which reads only from a path: the bytes go to a
// temporary file only the owner can read, removed as soon as the workbook is closed.
#include <fcntl.h>
#include <sys/stat.h>
#include <freexl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "exchange/workbook_internal.h"

namespace tarvik::exchange::detail {

namespace {

std::string freexl_text(int code) {
    switch (code) {
        case FREEXL_FILE_NOT_FOUND: return "файл не найден";
        case FREEXL_INSUFFICIENT_MEMORY: return "недостаточно памяти";
        default: return fmt::format("книга повреждена или не в формате xls (код {})", code);
    }
}

struct TempFile {
    std::string path;
    ~TempFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

struct Handle {
    const void* h = nullptr;
    ~Handle() {
        if (h) freexl_close(h);
    }
};

class XlsWorkbook final : public Workbook {
public:
    TempFile file;
    Handle handle;
    WorkbookLimits limits;
    std::vector<std::string> names;

    const std::vector<std::string>& sheet_names() const override { return names; }

    Result<SheetRows> read_sheet(std::string_view name, std::size_t, bool& cut) const override {
        cut = false;
        auto it = std::find(names.begin(), names.end(), name);
        if (it == names.end()) return std::unexpected(validation_error("в книге нет листа с таким именем"));
        auto index = static_cast<unsigned short>(it - names.begin());
        if (int rc = freexl_select_active_worksheet(handle.h, index); rc != FREEXL_OK)
            return std::unexpected(validation_error(freexl_text(rc)));
        unsigned int rows = 0;
        unsigned short cols = 0;
        if (int rc = freexl_worksheet_dimensions(handle.h, &rows, &cols); rc != FREEXL_OK)
            return std::unexpected(validation_error(freexl_text(rc)));
        if (static_cast<std::uint64_t>(rows) * cols > limits.cells) return std::unexpected(too_many_cells(limits.cells));
        SheetBuilder sheet(limits.cells);
        for (unsigned int r = 0; r < rows; ++r) {
            for (unsigned short c = 0; c < cols; ++c) {
                FreeXL_CellValue v;
                if (freexl_get_cell_value(handle.h, r, c, &v) != FREEXL_OK) continue;
                std::string text;
                switch (v.type) {
                    case FREEXL_CELL_INT: text = std::to_string(v.value.int_value); break;
                    case FREEXL_CELL_DOUBLE: text = number_text(v.value.double_value); break;
                    case FREEXL_CELL_TEXT:
                    case FREEXL_CELL_SST_TEXT: text = v.value.text_value ? v.value.text_value : ""; break;
                    case FREEXL_CELL_DATE: text = fmt::format("{} 00:00:00", v.value.text_value ? v.value.text_value : ""); break;
                    case FREEXL_CELL_DATETIME: text = v.value.text_value ? v.value.text_value : ""; break;
                    // A time of day alone stands on the serial's first day, as the other readers write it.
                    case FREEXL_CELL_TIME: text = fmt::format("1899-12-31 {}", v.value.text_value ? v.value.text_value : ""); break;
                    default: continue;
                }
                (void)sheet.add(r, c, std::move(text));
            }
        }
        return sheet.finish();
    }
};

}  // namespace

Result<std::unique_ptr<Workbook>> open_xls(std::span<const std::uint8_t> bytes, const WorkbookLimits& limits) {
    auto wb = std::make_unique<XlsWorkbook>();
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string pattern = (dir / "tarvik-xls-XXXXXX").string();
    int fd = ::mkstemp(pattern.data());  // made 0600
    if (fd < 0) return std::unexpected(io_error("не удалось создать временный файл"));
    wb->file.path = pattern;
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ::close(fd);
            return std::unexpected(io_error("не удалось записать временный файл"));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    int rc = freexl_open(wb->file.path.c_str(), &wb->handle.h);
    if (rc != FREEXL_OK) return std::unexpected(validation_error(freexl_text(rc)));
    unsigned int info = 0;
    if (freexl_get_info(wb->handle.h, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK && info == FREEXL_BIFF_OBFUSCATED)
        return std::unexpected(validation_error("книга защищена паролем"));
    unsigned int count = 0;
    if (freexl_get_info(wb->handle.h, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) count = 0;
    for (unsigned int i = 0; i < count && i < 65535; ++i) {
        const char* name = nullptr;
        if (freexl_get_worksheet_name(wb->handle.h, static_cast<unsigned short>(i), &name) == FREEXL_OK)
            wb->names.emplace_back(name ? name : "");
    }
    wb->limits = limits;
    return std::unique_ptr<Workbook>(std::move(wb));
}

}  // namespace tarvik::exchange::detail
