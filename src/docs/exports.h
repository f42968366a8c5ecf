#pragma once
// The exports folder: every file the program exports for the user (documents, sheets, the
// journal workbook, CSV files) is written there, beside the database.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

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

}  // namespace tarvik::docs
