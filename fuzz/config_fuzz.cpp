// The files the program reads at start and on change: the sync configuration, the interface
// settings, business profiles and the profile service's manifest.
#include "core/config.h"
#include "core/ui_settings.h"
#include "fuzz/fuzz.h"
#include "profiles/format.h"
#include "profiles/update.h"

TARVIK_FUZZ_TARGET(config) {
    using namespace tarvik;
    const std::string_view text = fuzz::text_of(data, size);
    if (auto c = parse_sync_config(text)) (void)sync_config_to_pretty_json(*c);
    if (auto s = parse_ui_settings(text)) (void)ui_settings_to_pretty_json(*s);
    if (auto p = profiles::parse_profile_text(text, "fuzz.json")) (void)profiles::write_profile_json(*p);
    (void)profiles::parse_manifest(text);
    return 0;
}
