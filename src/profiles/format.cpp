/*
 * Turns profile JSON into Profile values and back, and maps an id to the file that holds it. Text
 * passes through a fixed chain: encoding checks, strict parsing, field-by-field reading, the
 * schema limit and the palette filter, so a caller gets either a fully checked profile or an
 * error. load_profile chooses the source, the overlay first and then the base folder or the
 * built-in presets, and hands the text to that same chain. Nothing is cached between calls.
 */
#include "profiles/format.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/files.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "core/text.h"

namespace tarvik::profiles {

namespace fs = std::filesystem;

namespace {

// Plain byte ranges, so the locale plays no part and the bytes of a non-ASCII letter fail.
// Capitals are left out here; is_palette_name lets them in by itself.
bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The strict reader marks repeated keys under a key of its own; inside the free-form sections
// the first value stands and the mark goes.
Section to_section(const json::Json& v) {
    if (v.is_object()) {
        Section out = Section::object();
        // The recursion applies the same treatment at every depth. A repeated key is turned away
        // before its value is converted.
        for (const auto& [k, item] : v.items())
            if (k != json::kDuplicateKeys && !out.contains(k)) out[k] = to_section(item);
        return out;
    }
    if (v.is_array()) {
        Section out = Section::array();
        for (const auto& item : v) out.push_back(to_section(item));
        return out;
    }
    return Section(v);
}

// Drops palette entries the interface must not apply, so a profile from elsewhere can set
// colours and nothing else.
void keep_safe_palette(Section& palette) {
    // erase returns the entry after the removed one, so the step is made in the body; a step in
    // the loop header as well would skip an entry after each removal.
    for (auto it = palette.begin(); it != palette.end();) {
        // The type test must come before get_ref, which throws on a value that is not a string. An
        // entry such as "--accent": 5 is therefore dropped quietly.
        bool ok = is_palette_name(it.key()) && it->is_string() && is_palette_value(it->get_ref<const std::string&>());
        it = ok ? std::next(it) : palette.erase(it);
    }
}

std::string type_fault(std::string_view key, const json::Json& v, std::string_view expected) {
    return fmt::format("{} at `{}`", json::invalid_type(v, expected), key);
}

// The reason a value cannot be the profile, or nothing.
std::optional<std::string> read_into(const json::Json& root, Profile& p) {
    if (!root.is_object()) return json::invalid_type(root, "struct Profile");
    // Only repeats of the names read below are fatal. A repeated unknown key is passed over, as
    // unknown keys are in the loop.
    if (root.contains(json::kDuplicateKeys)) {
        // Must list every key the loop below reads: a field added there but not here would be
        // accepted even when the file gives it twice.
        static constexpr std::string_view kKnown[] = {"schema_version", "profile_version", "id", "cluster", "subtype",
                                                      "name", "description", "is_default", "labels", "fields",
                                                      "statuses", "documents", "palette", "nav"};
        for (const auto& dup : root[json::kDuplicateKeys]) {
            const auto& name = dup.get_ref<const std::string&>();
            if (std::ranges::find(kKnown, name) != std::end(kKnown)) return fmt::format("duplicate field `{}`", name);
        }
    }
    // A key that is absent leaves the default in Profile, so an empty object reads as schema 1,
    // version "1.0.0" and empty sections. On a fault p may be half filled, and the caller must
    // drop it.
    for (const auto& [key, v] : root.items()) {
        if (key == "schema_version") {
            // Unsigned is tested first because the library counts unsigned numbers as integers
            // too. 4294967295 is stored; -1 gets the message with the number in it; 4294967296,
            // 1.5 and "1" end in the type fault.
            if (v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX)
                p.schema_version = static_cast<std::uint32_t>(v.get<std::uint64_t>());
            else if (v.is_number_integer() && !v.is_number_unsigned())
                return fmt::format("invalid value: integer `{}`, expected u32 at `{}`", v.get<std::int64_t>(), key);
            else
                return type_fault(key, v, "u32");
        } else if (key == "is_default") {
            if (!v.is_boolean()) return type_fault(key, v, "a boolean");
            p.is_default = v.get<bool>();
        } else if (std::string* text = key == "profile_version" ? &p.profile_version
                                       : key == "id"            ? &p.id
                                       : key == "cluster"       ? &p.cluster
                                       : key == "subtype"       ? &p.subtype
                                       : key == "name"          ? &p.name
                                       : key == "description"   ? &p.description
                                                                : nullptr) {
            // The chain above points text at the member named by the key, so the check and the
            // copy are written once. With no match the pointer is null and the key goes on to the
            // sections.
            if (!v.is_string()) return type_fault(key, v, "a string");
            *text = v.get<std::string>();
        } else if (Section* section = key == "labels"      ? &p.labels
                                      : key == "fields"    ? &p.fields
                                      : key == "statuses"  ? &p.statuses
                                      : key == "documents" ? &p.documents
                                      : key == "palette"   ? &p.palette
                                      : key == "nav"       ? &p.nav
                                                           : nullptr) {
            // A section may be left out, but a null in its place is refused like any other
            // non-object.
            if (!v.is_object()) return type_fault(key, v, "a map");
            *section = to_section(v);
        }
    }
    return std::nullopt;
}

}  // namespace

bool is_palette_name(std::string_view name) {
    // Three characters is the two dashes and at least one more: "--a" passes, "--" does not.
    if (name.size() < 3 || !name.starts_with("--")) return false;
    return std::ranges::all_of(name.substr(2), [](char c) {
        return is_id_char(c) || (c >= 'A' && c <= 'Z');
    });
}

bool is_palette_value(std::string_view value) {
    // The length includes the "#", so "#fff" is the shortest and "#11223344" the longest. Testing
    // it first also keeps value[0] in bounds for an empty string.
    if (value.size() < 4 || value.size() > 9 || value[0] != '#') return false;
    return std::ranges::all_of(value.substr(1), is_hex);
}

// all_of is true for an empty range, hence the separate test. With no dot or slash in the
// alphabet, neither ".." nor a nested path can pass.
bool is_template_name(std::string_view name) { return !name.empty() && std::ranges::all_of(name, is_id_char); }

Result<fs::path> check_profile_id(const fs::path& dir, std::string_view id) {
    auto slash = id.find('/');
    std::string_view cluster = id.substr(0, slash);
    // Without this choice npos + 1 would wrap to 0, and an id with no slash would become its own
    // subtype.
    std::string_view subtype = slash == std::string_view::npos ? std::string_view{} : id.substr(slash + 1);
    // The split is at the first slash, so "a/b/c" gives "a" and "b/c", and the second slash is
    // caught here.
    if (slash == std::string_view::npos || cluster.empty() || subtype.empty() ||
        subtype.find('/') != std::string_view::npos)
        return std::unexpected(validation_error(fmt::format("некорректный id профиля: «{}»", id)));
    // "../x" has the right shape but fails on its dots, before they can become part of a path.
    if (!is_template_name(cluster) || !is_template_name(subtype))
        return std::unexpected(validation_error(fmt::format("небезопасный id профиля: «{}»", id)));
    return dir / std::string(cluster) / (std::string(subtype) + ".json");
}

Result<Profile> parse_profile_text(std::string_view text, const fs::path& shown) {
    auto unparsable = [&](std::string_view reason) {
        return fail(ErrorKind::Config, fmt::format("не удалось разобрать профиль {}: {}", shown.string(), reason));
    };
    if (!is_valid_utf8(text)) return fail(ErrorKind::Io, "stream did not contain valid UTF-8");
    // The JSON library would pass over a byte-order mark; a profile must not carry one.
    if (text.starts_with("\xEF\xBB\xBF")) return unparsable("expected value at line 1 column 1");
    auto root = json::parse_strict(text);
    if (!root) return unparsable(root.error());
    Profile p;
    // Reading faults share the prefix of syntax errors, so both name the profile in the message.
    if (auto fault = read_into(*root, p)) return unparsable(*fault);
    // Checked after all fields are read, so a field of the wrong type is reported ahead of a
    // schema that is too new.
    if (p.schema_version > kSupportedSchema)
        return std::unexpected(validation_error(
            fmt::format("профиль {} использует схему v{}, а клиент поддерживает только v{}", shown.string(),
                        p.schema_version, kSupportedSchema)));
    // Filtering comes last and refuses nothing: a bad colour costs only its own entry.
    keep_safe_palette(p.palette);
    return p;
}

Result<Profile> parse_profile(const fs::path& path) {
    std::string text = TRY(read_whole_file(path));
    return parse_profile_text(text, path);
}

Result<Profile> load_profile(const ProfileDirs& dirs, std::string_view id) {
    // symlink_status does not follow links, so an overlay link that leads nowhere still counts as
    // present and its read error is shown.
    auto exists = [](const fs::path& p) {
        std::error_code ec;
        return fs::exists(fs::symlink_status(p, ec));
    };
    if (dirs.overlay) {
        fs::path path = TRY(check_profile_id(*dirs.overlay, id));
        // A broken overlay file is reported rather than hidden behind the base copy.
        if (exists(path)) return parse_profile(path);
    }
    // The id is checked even when the base is empty and the path goes unused, so a malformed id is
    // a validation error and not a missing profile.
    fs::path path = TRY(check_profile_id(dirs.base, id));
    if (dirs.base.empty()) {
        if (auto text = builtin_preset(id)) return parse_profile_text(*text, builtin_preset_path(id));
    } else if (exists(path)) {
        return parse_profile(path);
    }
    return std::unexpected(not_found(fmt::format("профиль «{}» не найден", id), "profiles"));
}

std::string write_profile_json(const Profile& p) {
    std::string out;
    json::Writer w(out);
    auto section = [&](std::string_view key, const Section& s) {
        w.plain_key(key);
        // The replace handler substitutes bytes that are not UTF-8 where dump would otherwise
        // throw. A section that is not an object is written as {}, because read_into accepts
        // nothing else there.
        w.raw(s.is_object() ? s.dump(-1, ' ', false, Section::error_handler_t::replace) : "{}");
    };
    w.begin_object();
    w.plain_key("schema_version");
    w.value(static_cast<std::int64_t>(p.schema_version));
    w.plain_key("profile_version");
    w.value(p.profile_version);
    w.plain_key("id");
    w.value(p.id);
    w.plain_key("cluster");
    w.value(p.cluster);
    w.plain_key("subtype");
    w.value(p.subtype);
    w.plain_key("name");
    w.value(p.name);
    w.plain_key("description");
    w.value(p.description);
    w.plain_key("is_default");
    w.value(p.is_default);
    section("labels", p.labels);
    section("fields", p.fields);
    section("statuses", p.statuses);
    section("documents", p.documents);
    section("palette", p.palette);
    section("nav", p.nav);
    w.end_object();
    return out;
}

std::optional<std::string_view> builtin_preset(std::string_view id) {
    for (const auto& [preset_id, text] : builtin_profile_presets())
        if (preset_id == id) return text;
    return std::nullopt;
}

fs::path builtin_preset_path(std::string_view id) { return fs::path("builtin") / (std::string(id) + ".json"); }

}  // namespace tarvik::profiles
