/*
 * Searches PATH for an executable browser and sets, through the environment, which one this
 * process uses.
 */
#include "docs/browser.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

namespace tarvik::docs {

std::optional<std::string> find_browser() {
    const char* path_env = std::getenv("PATH");
    if (!path_env) return std::nullopt;
    // Names are the outer loop, so their order outranks that of PATH: chromium in the last
    // directory wins over google-chrome in the first.
    for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge"}) {
        std::string_view rest(path_env);
        while (true) {
            auto colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            // Empty pieces, as in "/a::/b", are skipped and not read as the current directory.
            if (!dir.empty()) {
                std::filesystem::path candidate = std::filesystem::path(dir) / name;
                std::error_code ec;
                if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
                    return candidate.string();
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return std::nullopt;
}

std::optional<std::string> apply_browser_path(const std::string& path) {
    std::error_code ec;
    // The error code overload reports an unreadable path as "not found" instead of throwing.
    if (!std::filesystem::is_regular_file(path, ec)) return fmt::format("Файл не найден: {}", path);
    ::setenv("TARVIK_CHROME_PATH", path.c_str(), 1);
    return std::nullopt;
}

}  // namespace tarvik::docs
