#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik {

// Replaces the file's content as a whole: writes a temporary file in the same folder, flushes
// it to disk and renames it over the target, so a crash leaves the old or the new file, never
// half of one. `mode` is applied to the new file before it becomes visible.
// Errors are Io with the system's message.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode = 0644);

bool is_valid_utf8(std::string_view s);

// Whole file as bytes; Io error with the system's message.
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tarvik
