/*
 * Finds the per-user data folder from the environment or the user database, and the program's own
 * folder from /proc; neither function creates anything.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace tarvik::platform {

Result<std::filesystem::path> app_data_dir() {
    // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules require.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg) / kAppIdentifier;
    const char* home = std::getenv("HOME");
    std::string home_dir = home && *home ? home : "";
    if (home_dir.empty()) {
        // Used when HOME is unset or empty. getpwuid returns storage that a later call may
        // overwrite, so the folder is copied into home_dir.
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home_dir = pw->pw_dir;
    }
    if (home_dir.empty()) return fail(ErrorKind::Config, "не удалось определить домашний каталог пользователя");
    return std::filesystem::path(home_dir) / ".local" / "share" / kAppIdentifier;
}

Result<std::filesystem::path> executable_dir() {
    std::error_code ec;
    // Passing ec makes a failure come back as an Io result instead of an exception.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ErrorKind::Io, fmt::format("не удалось прочитать /proc/self/exe: {}", ec.message()));
    return exe.parent_path();
}

}  // namespace tarvik::platform
