#pragma once
// The exports folder: every file the program exports for the user (documents, sheets, the
// journal workbook, CSV files) is written there, beside the database.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace tarvik {
struct AppState;
}

namespace tarvik::docs {

// The export time for file names: RFC 3339 UTC with every character but ASCII letters, digits,
// "-", "." and "_" turned into "-" (2025-03-07T09-05-03.123456700-00-00).
std::string export_file_stamp();
std::string export_file_stamp(SysTime t);

// The exports folder that belongs to this database path ("exports" beside it, or in the
// current folder when the path has none).
std::filesystem::path exports_dir(const std::filesystem::path& db_path);

// Writes the whole file into the exports folder and returns its full path. The name must be a
// bare file name (no separator, not "." or "..", no NUL, not empty); the folder is made 0700 and
// the file 0600, written to a temporary file first and renamed over an older one of that name.
Result<std::string> save_export(const std::filesystem::path& db_path, std::string_view file_name,
                                std::string_view bytes);
// The same, noting the acting user as the file's maker (none: nobody may download it).
Result<std::string> save_user_export(const AppState& s, std::optional<std::int64_t> user, std::string_view file_name,
                                     std::string_view bytes);

// A file of the exports folder as a download: its name, its type and its bytes.
struct ExportDownload {
    std::string name;
    std::string content_type;
    std::string bytes;
};
// The file of that bare name in the exports folder when `user` made it last; NotFound for any
// other name, maker or file (a link, a folder, one gone since), so nothing outside the folder
// and nobody else's file is ever read.
Result<ExportDownload> read_user_export(const AppState& s, std::int64_t user, std::string_view file_name);
// The Content-Disposition of a download of that name: an ASCII name and the UTF-8 one.
std::string attachment_disposition(std::string_view file_name);

}  // namespace tarvik::docs
