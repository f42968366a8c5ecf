#pragma once
// The interface's appearance settings, ui.json beside config.json.
#include <filesystem>
#include <string_view>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/record.h"

namespace tarvik {

struct UiSettings {
    std::optional<std::string> theme;
    std::optional<std::string> logo;
    std::optional<std::string> background;
    bool auto_backup = true;
    bool print_after_create = true;
    std::string theme_mode = "light";
    std::optional<std::string> accent_color;
    bool compact_mode = false;
    std::optional<std::string> skin;

    static constexpr auto fields() {
        return rec::fields(rec::field("theme", &UiSettings::theme),
                           rec::field("logo", &UiSettings::logo, rec::BulkText),
                           rec::field("background", &UiSettings::background, rec::BulkText),
                           rec::field("auto_backup", &UiSettings::auto_backup),
                           rec::field("print_after_create", &UiSettings::print_after_create),
                           rec::field("theme_mode", &UiSettings::theme_mode),
                           rec::field("accent_color", &UiSettings::accent_color),
                           rec::field("compact_mode", &UiSettings::compact_mode),
                           rec::field("skin", &UiSettings::skin));
    }
};

inline constexpr std::size_t kMaxImageDataUrlBytes = 4 * 1024 * 1024;
// Room for both pictures at their limit and the rest; past it the file is refused unread.
inline constexpr std::size_t kUiSettingsFileLimit = 2 * kMaxImageDataUrlBytes + 1024 * 1024;

// Replaces or drops what does not fit; never fails.
void sanitize_ui_settings(UiSettings& s);
// What a caller sent that the repair would drop or replace, named by its field; nothing when
// every value is kept (an accent's case and spaces are only tidied, not refused).
std::optional<std::string> ui_settings_refusal(const UiSettings& s);

Result<std::filesystem::path> ui_settings_path(const std::filesystem::path& config_path);
// The defaults when the file does not exist; the repaired record otherwise (not written back).
Result<UiSettings> load_ui_settings(const std::filesystem::path& path);
// Repairs the record and replaces the file atomically.
Status save_ui_settings(UiSettings s, const std::filesystem::path& path);

Result<UiSettings> parse_ui_settings(std::string_view text);
std::string ui_settings_to_pretty_json(const UiSettings& s);

}  // namespace tarvik
