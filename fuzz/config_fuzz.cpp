// The files the program reads at start and on change: the sync configuration, the interface
// settings, the notification, mail and profile-service settings, the profile selection,
// business profiles and the profile service's manifest.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/config.h"
#include "core/json.h"
#include "core/ui_settings.h"
#include "fuzz/fuzz.h"
#include "notify/mail.h"
#include "notify/settings.h"
#include "profiles/format.h"
#include "profiles/store.h"
#include "profiles/update.h"

namespace {

// The selection is read only from a file: one per process, written again for each input and
// removed when the process ends.
struct Scratch {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tarvik-config-fuzz-" + std::to_string(::getpid()));
    Scratch() { std::filesystem::create_directories(dir); }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

std::filesystem::path selection_file() {
    static const Scratch scratch;
    return scratch.dir / "profile.json";
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

TARVIK_FUZZ_TARGET(config) {
    using namespace tarvik;
    const std::string_view text = fuzz::text_of(data, size);
    if (auto c = parse_sync_config(text)) (void)sync_config_to_pretty_json(*c);
    if (auto s = parse_ui_settings(text)) (void)ui_settings_to_pretty_json(*s);
    if (auto p = profiles::parse_profile_text(text, "fuzz.json")) (void)profiles::write_profile_json(*p);
    (void)profiles::parse_manifest(text);
    if (auto root = json::parse_strict(text)) {
        (void)json::read_record<notify::NotifySettings>(*root);
        (void)json::read_record<notify::SmtpSettings>(*root);
        (void)json::read_record<profiles::ProfileServiceSettings>(*root);
    }
    // A selection read is written and read back the same.
    const auto file = selection_file();
    write_file(file, text);
    if (auto sel = profiles::read_selection_file(file)) {
        write_file(file, profiles::format_selection(*sel));
        auto again = profiles::read_selection_file(file);
        if (!again || *again != *sel) __builtin_trap();
    }
    return 0;
}
