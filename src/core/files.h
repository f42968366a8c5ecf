#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik {

// A failed read or write of a file, Io with `message` as its text; the code says what the user
// can do about it: a full disk, no access, or a file that cannot be read or written.
AppError file_error(std::string message, const std::filesystem::path& path, int sys_err, bool writing);

// Replaces the file's content as a whole: writes a temporary file in the same folder, flushes
// it to disk and renames it over the target, so a crash leaves the old or the new file, never
// half of one. `mode` is applied to the new file before it becomes visible.
// Errors are Io with the system's message.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode = 0644);

// Whether a file name is one of write_file_atomic's temporary files.
bool is_unfinished_write(std::string_view name);
// Removes the temporary files of writes cut short (a kill between writing and renaming) from
// the folder; returns how many. Run at start, before anything of this process writes there.
// A missing folder has none; Io error naming the file that stays.
Result<std::size_t> remove_unfinished_writes(const std::filesystem::path& dir);

// Whole file as bytes; Io error with the system's message.
Result<std::string> read_whole_file(const std::filesystem::path& path);

inline constexpr std::size_t kSettingsFileLimit = 1024 * 1024;

// A settings file read at start: links are followed, but what they lead to must be a regular
// file of at most `limit` bytes, so a pipe, a device or a runaway file cannot stall the start
// or fill the memory. Io error with the reason (the caller names the file).
Result<std::string> read_settings_file(const std::filesystem::path& path, std::size_t limit = kSettingsFileLimit);

// Creates the folder (and missing parents) and leaves it to its owner alone (0700), whatever
// the umask. A link is followed to the folder it names. Io error naming the folder.
Status make_private_dir(const std::filesystem::path& dir);
// Takes group and other access away from an existing regular file; with `create`, a missing
// one is made empty with 0600 first. Anything that is not a regular file is left alone, and a
// missing file without `create` is not an error. Io error naming the file.
Status make_private_file(const std::filesystem::path& path, bool create = false);

}  // namespace tarvik
