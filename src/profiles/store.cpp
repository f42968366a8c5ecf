/*
 * Holds the selected profile in memory and in a small JSON file, and lists the profiles that can
 * be chosen. At start-up init_profiles_store reads that file, drops or fills in the selection
 * after looking at the folders, and puts the result in the store as its last step. Later calls go
 * through the store's locks; resolve_profile holds the folders lock while it reads the selection,
 * so other code needing both must take them in that order. Scans skip profiles that do not parse
 * but fail when a folder cannot be listed.
 */
#include "profiles/store.h"

#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/files.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "core/text.h"

namespace tarvik::profiles {

namespace fs = std::filesystem;

namespace {

// Follows links, so a link to nowhere counts as absent, and so does a path whose status cannot be
// read.
bool has_status(const fs::path& p) {
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

AppError listing_error(const std::error_code& ec) { return io_error(ec.message()); }

}  // namespace

std::shared_ptr<ProfilesStore> empty_profiles_store() { return std::make_shared<ProfilesStore>(); }

ProfileDirs resolve_profile_dirs(const fs::path& resource_dir, const fs::path& data_dir) {
    ProfileDirs dirs{{}, data_dir / "profiles"};
    for (const fs::path& candidate : {resource_dir / "resources" / "profiles", resource_dir / "profiles"}) {
        std::error_code ec;
        // The error_code form gives false for a folder that does not exist instead of throwing. If
        // neither candidate fits, base stays empty, which the loading and scanning code takes as
        // the sign to use the presets.
        if (fs::is_directory(candidate / "retail", ec)) {
            dirs.base = candidate;
            break;
        }
    }
    return dirs;
}

// The read guard lives until the end of this expression, so the id is copied out under the lock
// and the caller holds nothing.
std::optional<std::string> selected_profile_id(ProfilesStore& s) { return s.selection.read()->selected; }

Result<fs::path> profile_json_path(ProfilesStore& s) {
    auto path = s.path.read();
    if (!*path) return std::unexpected(config_error("профили не инициализированы: нет пути к profile.json"));
    return **path;
}

Result<StoredSelection> read_selection_file(const fs::path& path) {
    // Tested before reading, so a first start without the file is not an error.
    if (!has_status(path)) return StoredSelection{};
    std::string text = TRY(read_settings_file(path));
    if (!is_valid_utf8(text)) return fail(ErrorKind::Io, "stream did not contain valid UTF-8");
    auto unreadable = [&](std::string_view reason) {
        return fail(ErrorKind::Config, fmt::format("не удалось прочитать выбор профиля {}: {}", path.string(), reason));
    };
    auto root = json::parse_strict(text);
    if (!root) return unreadable(root.error());
    if (!root->is_object()) return unreadable(json::invalid_type(*root, "struct StoredSelection"));
    // Stricter than profile files: a repeat of any top-level key is refused, known or not.
    if (root->contains(json::kDuplicateKeys)) {
        const auto& dups = (*root)[json::kDuplicateKeys];
        return unreadable(fmt::format("duplicate field `{}`", dups.empty() ? "" : dups[0].get<std::string>()));
    }
    StoredSelection sel;
    for (const auto& [key, v] : root->items()) {
        std::optional<std::string>* field = key == "selected"            ? &sel.selected
                                            : key == "installed_version" ? &sel.installed_version
                                            : key == "last_check_at"     ? &sel.last_check_at
                                                                         : nullptr;
        // null and an absent key mean the same, which matches format_selection writing null for an
        // empty field. Unknown keys are skipped and do not survive the next write.
        if (!field || v.is_null()) continue;
        if (!v.is_string()) return unreadable(fmt::format("{} at `{}`", json::invalid_type(v, "a string"), key));
        *field = v.get<std::string>();
    }
    return sel;
}

std::string format_selection(const StoredSelection& sel) {
    auto value = [](const std::optional<std::string>& v) -> std::string {
        if (!v) return "null";
        // Text that cannot be quoted would turn into null, so write_selection_file checks the
        // encoding first and refuses instead of losing the value.
        return json::quote(*v).value_or("null");
    };
    // Doubled braces are how fmt writes a single one.
    return fmt::format("{{\n  \"selected\": {},\n  \"installed_version\": {},\n  \"last_check_at\": {}\n}}",
                       value(sel.selected), value(sel.installed_version), value(sel.last_check_at));
}

Status write_selection_file(const StoredSelection& sel, const fs::path& path) {
    // A bare file name has no parent, and there is no folder to create.
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(ErrorKind::Io, ec.message());
    }
    // Runs before the write, so a bad value leaves the existing file as it was.
    for (const auto* v : {&sel.selected, &sel.installed_version, &sel.last_check_at})
        if (*v && !is_valid_utf8(**v)) return fail(ErrorKind::Serialization, "текст не в UTF-8");
    // Mode 0600 lets only the owner read or write the file.
    return write_file_atomic(path, format_selection(sel), 0600);
}

Status write_profile_selection(ProfilesStore& s) {
    // The path comes back as a copy, so its lock is free again before the selection lock is taken.
    // Callers must have let go of their write guard on the selection, since the next line locks it
    // again.
    fs::path path = TRY(profile_json_path(s));
    auto sel = s.selection.read();
    return write_selection_file(*sel, path);
}

// Tells only that something is there, not that it parses. A miss in the overlay falls through to
// the base.
bool profile_exists(const ProfileDirs& dirs, std::string_view id) {
    if (dirs.overlay)
        if (auto path = check_profile_id(*dirs.overlay, id); path && has_status(*path)) return true;
    auto path = check_profile_id(dirs.base, id);
    if (!path) return false;
    return dirs.base.empty() ? builtin_preset(id).has_value() : has_status(*path);
}

Result<std::vector<ProfileDescriptor>> scan_profile_dir(const fs::path& dir) {
    std::vector<ProfileDescriptor> out;
    // The overlay need not exist until something is downloaded, so a missing folder is an empty
    // list.
    if (!has_status(dir)) return out;
    std::error_code ec;
    fs::directory_iterator clusters(dir, ec);
    if (ec) return std::unexpected(listing_error(ec));
    for (auto it = clusters; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(listing_error(ec));
        // A linked cluster folder is not followed.
        auto type = it->symlink_status(ec).type();
        if (ec) return std::unexpected(listing_error(ec));
        if (type != fs::file_type::directory) continue;
        // The repaired name goes only into the id and the descriptor; the folder is opened by its
        // real path.
        std::string cluster = repair_utf8(it->path().filename().string());
        fs::directory_iterator files(it->path(), ec);
        if (ec) return std::unexpected(listing_error(ec));
        for (auto f = files; f != fs::directory_iterator(); f.increment(ec)) {
            if (ec) return std::unexpected(listing_error(ec));
            const fs::path& file = f->path();
            std::string stem = file.stem().string();
            // The extension is what follows the last dot, so a "shoes.json.tmp" staged by the
            // update is not listed.
            if (file.extension() != ".json" || !is_valid_utf8(stem)) continue;
            auto profile = parse_profile(file);
            if (!profile) continue;  // a file that does not parse is left out silently
            // The id is built from the file's place, not from the id written inside it, because
            // load_profile looks profiles up by place.
            out.push_back({cluster + "/" + stem, cluster, stem, std::move(profile->name),
                           std::move(profile->description), profile->is_default});
        }
        if (ec) return std::unexpected(listing_error(ec));
    }
    // An iterator that reports an error becomes the end iterator, so a failed step leaves the loop
    // and shows up only here; the inner loop has the same check.
    if (ec) return std::unexpected(listing_error(ec));
    return out;
}

namespace {

// The presets as a scan of their folder would find them; one that does not parse is left out.
std::vector<ProfileDescriptor> scan_presets() {
    std::vector<ProfileDescriptor> out;
    for (const auto& [id, text] : builtin_profile_presets()) {
        auto profile = parse_profile_text(text, builtin_preset_path(id));
        if (!profile) continue;
        const auto slash = id.find('/');
        out.push_back({std::string(id), std::string(id.substr(0, slash)), std::string(id.substr(slash + 1)),
                       std::move(profile->name), std::move(profile->description), profile->is_default});
    }
    return out;
}

}  // namespace

Result<std::vector<ProfileDescriptor>> scan_profile_dirs(const ProfileDirs& dirs) {
    // The map does two jobs: an equal id replaces the earlier entry, and walking it gives the
    // ascending order.
    std::map<std::string, ProfileDescriptor> by_id;
    auto base = dirs.base.empty() ? scan_presets() : TRY(scan_profile_dir(dirs.base));
    for (auto& d : base) by_id.insert_or_assign(d.id, std::move(d));
    // Must come after the base so that the overlay wins. An overlay file that does not parse is
    // absent from its scan, and the base entry stays listed.
    if (dirs.overlay)
        for (auto& d : TRY(scan_profile_dir(*dirs.overlay))) by_id.insert_or_assign(d.id, std::move(d));
    std::vector<ProfileDescriptor> out;
    out.reserve(by_id.size());
    for (auto& [id, d] : by_id) out.push_back(std::move(d));
    return out;
}

Result<std::shared_ptr<ProfilesStore>> init_profiles_store(ProfileDirs dirs, fs::path profile_json,
                                                           bool has_business_data) {
    auto store = empty_profiles_store();
    *store->dirs.write() = std::move(dirs);
    *store->path.write() = profile_json;
    StoredSelection sel = TRY(read_selection_file(profile_json));
    {
        auto d = read_profiles_store(*store);
        // The installed version belongs to the lost selection and goes with it, while
        // last_check_at is kept. The file is rewritten at once, so disk and memory agree.
        if (sel.selected && !profile_exists(*d, *sel.selected)) {
            sel.selected.reset();
            sel.installed_version.reset();
            TRY(write_selection_file(sel, profile_json));
        }
        // Also reached right after a selection was dropped, so a vanished profile is replaced by
        // the default when there is business data.
        if (has_business_data && !sel.selected) {
            // The list is sorted by id, so of two profiles marked default the first in byte order
            // is taken.
            for (const auto& desc : TRY(scan_profile_dirs(*d))) {
                if (!desc.is_default) continue;
                // The descriptor carries no version, so the whole profile is loaded for it; if
                // that fails, so does the start-up of the store.
                Profile p = TRY(load_profile(*d, desc.id));
                sel.selected = desc.id;
                sel.installed_version = p.profile_version;
                TRY(write_selection_file(sel, profile_json));
                break;
            }
        }
    }
    *store->selection.write() = std::move(sel);
    return store;
}

Result<Profile> resolve_profile(ProfilesStore& s, const std::optional<std::string>& id) {
    auto dirs = read_profiles_store(s);
    // An explicit id wins and the selection is not looked at.
    if (id) return load_profile(*dirs, *id);
    auto selected = selected_profile_id(s);
    // The tag lets a caller tell "nothing chosen" from a chosen profile that is missing.
    if (!selected) return std::unexpected(not_found("профиль не выбран").with(err::profile_not_chosen));
    return load_profile(*dirs, *selected);
}

}  // namespace tarvik::profiles
