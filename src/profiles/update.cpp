/*
 * Brings the overlay folder in line with a server's manifest in two stages. run_profiles_update
 * fetches the manifest, and for each entry whose version differs from the installed one it
 * downloads, checks and writes a temporary file; the renames into place start only when every
 * entry has passed. A failure before that point removes the temporaries and leaves the profiles in
 * use untouched. Faults on the server's side are mostly told in the report, local ones come back
 * as errors. The settings loader and manifest parser here are equally strict about their input.
 */
#include "profiles/update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/password.h"

namespace tarvik::profiles {

namespace fs = std::filesystem;

namespace {

using Staged = std::vector<std::pair<fs::path, fs::path>>;

// A file moved into place already, or never written, is simply missing.
void remove_staged_files(const Staged& staged) {
    for (const auto& [tmp, final_path] : staged) {
        std::error_code ec;
        // The error is dropped on purpose: clean-up has to go on to the next file and must not
        // replace the failure that led here.
        fs::remove(tmp, ec);
    }
}

// Looks at this one object and not inside it, so parse_manifest calls it for the root and again
// for each profile entry.
bool has_duplicate_keys(const json::Json& object) {
    return object.is_object() && object.contains(json::kDuplicateKeys);
}

AppError io_failure(const fs::path& path, const std::error_code& ec) {
    return io_error(fmt::format("{}: {}", path.string(), ec.message()));
}

// The cluster folder inside the overlay, made when missing. A link there could lead the write
// out of the profiles folder, so one is refused.
Status make_cluster_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(io_failure(dir, ec));
    // create_directories is content with a link that leads to a folder, so the entry itself is
    // examined afterwards, without following it.
    auto st = fs::symlink_status(dir, ec);
    if (ec) return std::unexpected(io_failure(dir, ec));
    if (st.type() != fs::file_type::directory)
        return std::unexpected(io_error(fmt::format("{}: не папка", dir.string())));
    return {};
}

// Replaces whatever has the name (a link included, never what it points to) with a new file.
Status write_new_file(const fs::path& path, std::string_view body) {
    std::error_code ec;
    // A missing file is not an error for remove, so the first download of a profile passes here.
    fs::remove(path, ec);
    if (ec) return std::unexpected(io_failure(path, ec));
    // O_EXCL makes the call fail if the name has come back since the removal, so an existing file
    // or link is never opened. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(io_failure(path, std::error_code(errno, std::generic_category())));
    std::size_t done = 0;
    // write may take only part: of 100 bytes it can accept 60, and the next round sends the other
    // 40. A call interrupted by a signal is simply repeated.
    while (done < body.size()) {
        ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved before close, which may overwrite errno.
            std::error_code err(errno, std::generic_category());
            ::close(fd);
            return std::unexpected(io_failure(path, err));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is flushed before success is reported, so the later rename does not put a name on
    // contents still waiting to be stored.
    if (::fsync(fd) != 0 || ::close(fd) != 0)
        return std::unexpected(io_failure(path, std::error_code(errno, std::generic_category())));
    return {};
}

// Runs of the update do not overlap: both would write the same temporary files.
std::mutex g_run;

}  // namespace

fs::path profile_service_settings_path(const fs::path& config_path) {
    return config_path.parent_path() / "profile_service.json";
}

Result<ProfileServiceSettings> load_profile_service_settings(const fs::path& path) {
    std::error_code ec;
    // Only a truly missing file gives the default settings; a link to nowhere counts as present
    // and ends in the read error below.
    if (!fs::exists(fs::symlink_status(path, ec))) return ProfileServiceSettings{};
    auto unreadable = [&](std::string_view why) {
        return std::unexpected(config_error(fmt::format("не удалось прочитать {}: {}", path.string(), why)));
    };
    auto text = read_settings_file(path);
    // Whatever kind the reading error had, it becomes a configuration error that names the file.
    if (!text) return unreadable(text.error().message);
    if (!is_valid_utf8(*text)) return unreadable("stream did not contain valid UTF-8");
    auto parsed = json::parse_strict(*text);
    if (!parsed) return unreadable(parsed.error());
    auto settings = json::read_record<ProfileServiceSettings>(*parsed);
    if (!settings) return unreadable(settings.error());
    // Checked at loading, so a forbidden address is reported with the settings file and not at the
    // first download.
    if (!is_allowed_fetch_url(settings->base_url))
        return unreadable("адрес сервера профилей — https://, а http:// только для 127.0.0.1");
    return std::move(*settings);
}

Result<Manifest> parse_manifest(std::string_view text) {
    auto root = json::parse_strict(text);
    if (!root) return fail(ErrorKind::Serialization, std::move(root.error()));
    if (has_duplicate_keys(*root)) return fail(ErrorKind::Serialization, "повторяющийся ключ в манифесте");
    auto manifest = json::read_record<Manifest>(*root);
    if (!manifest) return fail(ErrorKind::Serialization, std::move(manifest.error()));
    if (root->contains("profiles"))
        for (const auto& entry : (*root)["profiles"])
            if (has_duplicate_keys(entry)) return fail(ErrorKind::Serialization, "повторяющийся ключ в записи профиля");
    // Two entries for one id would stage the same file twice.
    std::set<std::string_view> ids;
    // The set holds views into the manifest's own strings, so the manifest must not be moved or
    // changed until the loop is done.
    for (const auto& p : manifest->profiles)
        if (!ids.insert(p.id).second)
            return fail(ErrorKind::Serialization, fmt::format("профиль «{}» указан дважды", p.id));
    return std::move(*manifest);
}

// A full address is used unchanged. Otherwise "a/b.json" and "/a/b.json" both become the base, one
// slash and a/b.json, provided the base has no slash at its end; run_profiles_update strips it.
std::string profile_download_url(std::string_view base, std::string_view url) {
    if (url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
    while (url.starts_with('/')) url.remove_prefix(1);
    return fmt::format("{}/{}", base, url);
}

bool digest_matches(std::string_view body, std::string_view expected_hex) {
    std::string actual = platform::sha256_hex(body);
    // Besides refusing a cut-off digest, this keeps expected_hex[i] within bounds in the loop.
    if (actual.size() != expected_hex.size()) return false;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        char c = expected_hex[i];
        // The manifest may use capitals: "B" is 66, less 65 plus 97 gives 98, which is "b".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != actual[i]) return false;
    }
    return true;
}

Status set_last_check_at(ProfilesStore& s, std::string_view at) {
    // The write guard is a temporary released at the semicolon. It must be gone before the next
    // line, which locks the selection for reading. If saving fails, the new value stays in memory.
    s.selection.write()->last_check_at = std::string(at);
    return write_profile_selection(s);
}

Status set_installed_version(ProfilesStore& s, std::string_view version) {
    // The same two steps, for the same reason.
    s.selection.write()->installed_version = std::string(version);
    return write_profile_selection(s);
}

Result<UpdateReport> run_profiles_update(ProfilesStore& store, std::string_view service_base, FetchLimits limits) {
    // A second caller is turned away at once instead of waiting. The lock is held until the
    // function returns, downloads included.
    std::unique_lock run(g_run, std::try_to_lock);
    if (!run.owns_lock()) return std::unexpected(validation_error("обновление профилей уже идёт"));

    // A copy, so the folders lock is not held during network requests.
    ProfileDirs dirs = *read_profiles_store(store);
    if (!dirs.overlay) return std::unexpected(validation_error("оверлей профилей не настроен"));
    std::string base(service_base);
    while (base.ends_with('/')) base.pop_back();

    auto client = FetchClient::make(limits);
    if (!client)
        return std::unexpected(validation_error(fmt::format("не удалось создать HTTP-клиент: {}", client.error().message)));

    // After the chain below exactly one of the two is set: a manifest, or the reason there is
    // none. A reply that does not parse counts as a bad response from the server.
    std::optional<FetchError> failure;
    std::optional<Manifest> manifest;
    if (auto body = client->get(base + "/manifest.json", kManifestLimit); !body) {
        failure = std::move(body.error());
    } else if (auto parsed = parse_manifest(*body); !parsed) {
        failure = FetchError{FetchError::BadResponse, 0, fmt::format("тело ответа не разбирается: {}", parsed.error().message)};
    } else {
        manifest = std::move(*parsed);
    }
    // The attempt still counts as a check. A failure to save its time is ignored, so being offline
    // stays an ordinary result.
    if (failure && failure->kind == FetchError::Unreachable) {
        (void)set_last_check_at(store, now_rfc3339());
        return UpdateReport{0, std::nullopt, "offline", std::nullopt};
    }
    // Here last_check_at is left alone.
    if (failure) return UpdateReport{0, std::nullopt, std::nullopt, failure->display()};

    std::optional<std::string> selected = selected_profile_id(store);
    bool selected_replaced = false;
    Staged staged;
    // Captures staged by reference, so it removes whatever has been written by the time it is
    // called.
    auto refused = [&](std::string text) {
        remove_staged_files(staged);
        return UpdateReport{0, std::nullopt, std::nullopt, std::move(text)};
    };

    for (const ManifestProfile& entry : manifest->profiles) {
        // Versions are compared for equality, not order: with "1.2.0" installed and "1.1.0" in the
        // manifest the file is fetched. A profile that is missing or does not load is fetched too,
        // and a matching copy in the base folder is enough to skip it.
        if (auto installed = load_profile(dirs, entry.id); installed && installed->profile_version == entry.version)
            continue;
        // The id names the file: one that could lead outside the overlay is refused before
        // anything is fetched for it.
        auto final_path = check_profile_id(*dirs.overlay, entry.id);
        if (!final_path) {
            remove_staged_files(staged);
            return std::unexpected(std::move(final_path.error()));
        }
        // Noted before the download, but used only after every file is in place.
        if (selected && *selected == entry.id) selected_replaced = true;

        auto body = client->get(profile_download_url(base, entry.url), kProfileFileLimit);
        if (!body) return refused(fmt::format("не удалось скачать профиль «{}»: {}", entry.id, body.error().display()));
        // The digest covers the bytes exactly as received, so it comes before parsing.
        if (!digest_matches(*body, entry.sha256)) return refused(fmt::format("SHA-256 не совпал для профиля «{}»", entry.id));

        fs::path tmp = *final_path;
        // Gives "shoes.json.tmp" beside "shoes.json". In the same folder the rename stays within
        // one file system, and the ending hides the file from scans.
        tmp.replace_extension("json.tmp");
        // Checked in memory, so a file that is not this profile never reaches the disk.
        auto profile = parse_profile_text(*body, tmp);
        if (!profile) return refused(fmt::format("профиль «{}» отклонён: {}", entry.id, profile.error().display()));
        // Otherwise a valid file for one profile could be stored under the name of another.
        if (profile->id != entry.id)
            return refused(fmt::format("профиль «{}» отклонён: в файле профиль «{}»", entry.id, profile->id));

        Status written = make_cluster_dir(tmp.parent_path());
        if (written) written = write_new_file(tmp, *body);
        if (!written) {
            // The current file is not in staged yet, so it needs its own removal below.
            remove_staged_files(staged);
            std::error_code ec;
            fs::remove(tmp, ec);
            return std::unexpected(std::move(written.error()));
        }
        staged.emplace_back(std::move(tmp), std::move(*final_path));
    }

    // Each rename replaces the old file in one step. If one fails, those already moved stay, and
    // the clean-up finds only the rest.
    for (const auto& [tmp, final_path] : staged) {
        std::error_code ec;
        fs::rename(tmp, final_path, ec);
        if (ec) {
            remove_staged_files(staged);
            return std::unexpected(io_failure(final_path, ec));
        }
    }
    // Recorded also when nothing was new, since the check itself succeeded.
    TRY(set_last_check_at(store, now_rfc3339()));
    if (staged.empty()) return UpdateReport{0, manifest->latest_version, "up-to-date", std::nullopt};
    // Comes after the renames, so the recorded version does not run ahead of the files. It is the
    // manifest's latest_version, not the version of the single profile.
    if (selected_replaced) TRY(set_installed_version(store, manifest->latest_version));
    return UpdateReport{static_cast<std::int64_t>(staged.size()), manifest->latest_version, std::nullopt, std::nullopt};
}

}  // namespace tarvik::profiles
