#pragma once
// The business-profile store as the application state holds it. Loading and selecting
// profiles belongs to the profiles subsystem; until it is built the store stays empty.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarvik::profiles {

struct ProfilesStore {
    std::mutex mu;
    std::optional<std::filesystem::path> bundled_dir;
    std::optional<std::filesystem::path> downloaded_dir;
    std::optional<std::filesystem::path> profile_json_path;
    std::optional<std::string> selected_id;
};

inline std::shared_ptr<ProfilesStore> empty_profiles_store() { return std::make_shared<ProfilesStore>(); }

}  // namespace tarvik::profiles
