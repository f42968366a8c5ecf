#pragma once
// One industry profile: the words, statuses, documents, palette and hidden navigation that adapt
// the interface to a kind of business. Each profile is a JSON file `<cluster>/<subtype>.json`
// under a profiles folder; the overlay folder (downloaded profiles) wins over the base one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tarvik::profiles {

inline constexpr std::uint32_t kSupportedSchema = 1;

// Sections are kept with their keys sorted by bytes at every depth, so what is written back
// never depends on the order of the file.
using Section = nlohmann::json;

struct Profile {
    std::uint32_t schema_version = 1;
    std::string profile_version = "1.0.0";
    std::string id;
    std::string cluster;
    std::string subtype;
    std::string name;
    std::string description;
    bool is_default = false;
    Section labels = Section::object();
    Section fields = Section::object();
    Section statuses = Section::object();
    Section documents = Section::object();
    Section palette = Section::object();
    Section nav = Section::object();
};

// The two folders profiles are looked up in: the installation's and the downloaded ones. An
// empty base means no folder was found beside the program: the presets built into it serve
// in its place, so the program works wherever its binary is started from.
struct ProfileDirs {
    std::filesystem::path base;
    std::optional<std::filesystem::path> overlay;
};

// `<dir>/<cluster>/<subtype>.json` for an id of two parts made of a-z, 0-9, "_" and "-";
// anything else is refused (Other) before a path is formed. Touches no file.
Result<std::filesystem::path> check_profile_id(const std::filesystem::path& dir, std::string_view id);

// Reads and checks one profile file: Io for an unreadable or non-UTF-8 file, Config for text
// that is not a profile, Other for a schema newer than this program reads.
Result<Profile> parse_profile(const std::filesystem::path& path);
// The same for text already in hand; `shown` is the path the messages name.
Result<Profile> parse_profile_text(std::string_view text, const std::filesystem::path& shown);

// The overlay file when anything exists at its place, else the base file (the built-in preset
// without a base folder), else NotFound.
Result<Profile> load_profile(const ProfileDirs& dirs, std::string_view id);

// Compact JSON, the fourteen fields in declaration order, section keys sorted.
std::string write_profile_json(const Profile& p);

// Palette entries the interface may apply: a `--name` variable and `#` with 3 to 8 hex digits.
bool is_palette_name(std::string_view name);
bool is_palette_value(std::string_view value);
// A template folder or file name taken from a profile: [a-z0-9_-]+.
bool is_template_name(std::string_view name);

// The presets built into the program, as (id, JSON text), in their fixed order.
using Preset = std::pair<std::string_view, std::string_view>;
std::span<const Preset> builtin_profile_presets();
// Exact, case-sensitive lookup by the whole id.
std::optional<std::string_view> builtin_preset(std::string_view id);
// The name messages give a preset, as if it were a file.
std::filesystem::path builtin_preset_path(std::string_view id);

}  // namespace tarvik::profiles
