#pragma once
// Bringing the installed profiles up to date with the profile service: its manifest lists
// each profile's version, address and SHA-256 digest; what differs from the installed version
// is downloaded, verified and installed into the overlay folder as one batch.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "profiles/store.h"
#include "profiles/update_fetch.h"

namespace tarvik::profiles {

inline constexpr std::string_view kDefaultProfileServiceBase = "https://profiles.tarvik.invalid/profiles/api/v1";
// Far above any real manifest or profile, low enough that a runaway reply cannot fill memory.
inline constexpr std::size_t kManifestLimit = 1024 * 1024;
inline constexpr std::size_t kProfileFileLimit = 1024 * 1024;

// `profile_service.json` beside config.json: {"base_url": "..."}; the file is optional.
struct ProfileServiceSettings {
    std::string base_url{kDefaultProfileServiceBase};

    static constexpr auto fields() {
        return rec::fields(rec::field("base_url", &ProfileServiceSettings::base_url));
    }
};

std::filesystem::path profile_service_settings_path(const std::filesystem::path& config_path);
// The defaults when the file is missing; Config naming the file when it cannot be read.
Result<ProfileServiceSettings> load_profile_service_settings(const std::filesystem::path& path);

struct ManifestProfile {
    std::string id;
    std::string version;
    std::string url;
    std::string sha256;

    static constexpr auto fields() {
        using R = ManifestProfile;
        using rec::field;
        return rec::fields(field("id", &R::id, rec::Required), field("version", &R::version, rec::Required),
                           field("url", &R::url, rec::Required), field("sha256", &R::sha256, rec::Required));
    }
};

struct Manifest {
    std::string latest_version;
    std::vector<ManifestProfile> profiles;

    static constexpr auto fields() {
        using R = Manifest;
        using rec::field;
        return rec::fields(field("latest_version", &R::latest_version, rec::Required),
                           field("profiles", &R::profiles));
    }
};

// A Serialization error with the reader's message when the text is not a manifest (any key
// given twice included).
Result<Manifest> parse_manifest(std::string_view text);

// Where an entry's file is fetched: an absolute http(s) address as it is, anything else
// relative to the service base.
std::string profile_download_url(std::string_view base, std::string_view url);

// Whether the body's SHA-256 is the 64 hex digits given, in either case.
bool digest_matches(std::string_view body, std::string_view expected_hex);

struct UpdateReport {
    std::int64_t updated = 0;  // how many profiles this run installed
    std::optional<std::string> latest_version;
    std::optional<std::string> reason;
    std::optional<std::string> error;

    static constexpr auto fields() {
        using R = UpdateReport;
        using rec::field;
        return rec::fields(field("updated", &R::updated), field("latest_version", &R::latest_version),
                           field("reason", &R::reason), field("error", &R::error));
    }
};

// Replace the one field under the selection lock, then save profile.json; the new value stays
// in memory when the save fails.
Status set_last_check_at(ProfilesStore& s, std::string_view at);
Status set_installed_version(ProfilesStore& s, std::string_view version);

// One run against the service at `service_base`. A reply with `error` is a finished run that
// installed nothing; a rejection is a failure past the point where files could be written.
// The caller tells the interface when `updated` is at least 1.
Result<UpdateReport> run_profiles_update(ProfilesStore& store, std::string_view service_base,
                                         FetchLimits limits = {});

}  // namespace tarvik::profiles
