#pragma once
// The profiles store the application state keeps: the two profile folders, the path of
// `profile.json` and the selected profile. One store per process, built at start-up; three
// independent locks, taken in the order folders, then selection, and the path lock alone.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/locks.h"
#include "core/record.h"
#include "profiles/format.h"

namespace tarvik::profiles {

struct StoredSelection {
    std::optional<std::string> selected;
    std::optional<std::string> installed_version;
    // Written only by the profile update; carried unchanged by everything else.
    std::optional<std::string> last_check_at;
    bool operator==(const StoredSelection&) const = default;
};

struct ProfileDescriptor {
    std::string id;
    std::string cluster;
    std::string subtype;
    std::string name;
    std::string description;
    bool is_default = false;

    static constexpr auto fields() {
        using R = ProfileDescriptor;
        using rec::field;
        return rec::fields(field("id", &R::id), field("cluster", &R::cluster), field("subtype", &R::subtype),
                           field("name", &R::name), field("description", &R::description),
                           field("is_default", &R::is_default));
    }
};

// The reply of the profile status: the selected id and its descriptor, both null without one.
struct ProfileStatus {
    std::optional<std::string> selected;
    std::optional<ProfileDescriptor> meta;

    static constexpr auto fields() {
        using R = ProfileStatus;
        return rec::fields(rec::field("selected", &R::selected), rec::field("meta", &R::meta));
    }
};

struct ProfilesStore {
    RwGuarded<ProfileDirs> dirs{"profiles store poisoned", {}};
    RwGuarded<std::optional<std::filesystem::path>> path{"profiles path poisoned", std::nullopt};
    RwGuarded<StoredSelection> selection{"profiles selection poisoned", {}};
};

// The placeholder the state is built with until start-up installs the real store.
std::shared_ptr<ProfilesStore> empty_profiles_store();

// Base: `R/resources/profiles`, else `R/profiles` (the first holding a `retail` folder), else
// none (the built-in presets); overlay: `A/profiles`, whether or not it exists.
ProfileDirs resolve_profile_dirs(const std::filesystem::path& resource_dir, const std::filesystem::path& data_dir);

// Reads `profile.json`, drops a selection whose profile is gone and, when the database already
// holds business data and nothing is selected, selects the default profile.
Result<std::shared_ptr<ProfilesStore>> init_profiles_store(ProfileDirs dirs, std::filesystem::path profile_json,
                                                           bool has_business_data);

// Shared access to the folders, held for the whole of an operation that reads them.
inline RwGuarded<ProfileDirs>::ReadGuard read_profiles_store(ProfilesStore& s) { return s.dirs.read(); }
std::optional<std::string> selected_profile_id(ProfilesStore& s);
// A Config error on a store that was never initialised.
Result<std::filesystem::path> profile_json_path(ProfilesStore& s);

// Reads `profile.json`: a missing file is the empty selection; Io for an unreadable file,
// Config for text that breaks the read rules.
Result<StoredSelection> read_selection_file(const std::filesystem::path& path);
// The fixed two-space layout, three keys, no final line break; replaced atomically.
std::string format_selection(const StoredSelection& sel);
Status write_selection_file(const StoredSelection& sel, const std::filesystem::path& path);
// Writes the current selection (under the selection lock held for reading).
Status write_profile_selection(ProfilesStore& s);

// Whether a file exists for the id in either folder (a preset without a base folder); an
// invalid id is simply false.
bool profile_exists(const ProfileDirs& dirs, std::string_view id);
// Every profile of both folders (the presets without a base folder), the overlay's in place of
// the base's, ascending by id.
Result<std::vector<ProfileDescriptor>> scan_profile_dirs(const ProfileDirs& dirs);
Result<std::vector<ProfileDescriptor>> scan_profile_dir(const std::filesystem::path& dir);

// The profile of the id, or without one of the selected profile (NotFound "профиль не выбран"
// when none is), read while the folders lock is held.
Result<Profile> resolve_profile(ProfilesStore& s, const std::optional<std::string>& id);

}  // namespace tarvik::profiles
