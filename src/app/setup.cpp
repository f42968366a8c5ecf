#include "app/setup.h"

#include "profiles/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "clients/attachments.h"
#include "db/app_meta.h"
#include "core/config.h"
#include "core/files.h"
#include "db/migrations.h"
#include "db/seed.h"
#include "db/tables.h"
#include "docs/engine.h"
#include "docs/exports.h"
#include "exchange/backups.h"
#include "exchange/legacy_import.h"
#include "notify/notices.h"
#include "platform/paths.h"

namespace tarvik::app {

namespace fs = std::filesystem;

namespace {

bool is_qr_file(const std::string& name) {
    if (name == "qr_map.json") return true;
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext == "png" || ext == "jpg" || ext == "jpeg";
}

// A start-up error names the file it concerns.
template <class T>
Result<T> naming(Result<T> r, const fs::path& file) {
    if (!r) r.error().message = fmt::format("{}: {}", file.string(), r.error().message);
    return r;
}


}  // namespace

Result<std::shared_ptr<void>> take_data_folder(const fs::path& data_dir, const fs::path& db_path) {
    int fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(ErrorKind::Io, fmt::format("{}: {}", data_dir.string(), std::strerror(errno)));
    std::shared_ptr<void> share(new int(fd), [](void* p) {
        auto* held = static_cast<int*>(p);
        ::close(*held);
        delete held;
    });
    // Alone in the folder: nothing of this or another process is being written there, so
    // whatever is half-done is a leftover.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        for (const fs::path& dir : {data_dir, docs::exports_dir(db_path)}) (void)TRY(remove_unfinished_writes(dir));
        TRY(exchange::remove_unfinished_copies(db_path));
    }
    if (::flock(fd, LOCK_SH) != 0) return fail(ErrorKind::Io, fmt::format("{}: {}", data_dir.string(), std::strerror(errno)));
    return share;
}

Status refuse_emptied_database(const fs::path& data_dir, const fs::path& db_path) {
    std::error_code ec;
    auto size = fs::file_size(db_path, ec);
    if (ec || size != 0) return {};
    std::string found;
    for (const char* name : {"config.json", "secrets.key", "backups", "attachments"}) {
        if (!fs::exists(fs::symlink_status(data_dir / name, ec))) continue;
        found += found.empty() ? name : std::string(", ") + name;
    }
    if (found.empty()) return {};
    return fail(ErrorKind::Db,
                fmt::format("файл базы данных {} пуст, хотя в каталоге данных есть файлы установки ({}): новая "
                            "база на его месте не создаётся. Положите на его место копию из каталога backups или "
                            "удалите пустой файл, если нужна новая база",
                            db_path.string(), found));
}

Result<bool> database_has_data(db::Db& db) {
    for (std::string_view table : db::table_names<db::HoldsData>()) {
        if (!TRY(db::table_exists(db, table))) continue;
        // The name comes from the table catalogue, never from input. One row answers: counting
        // would read every page of a large table at each start.
        if (TRY(db.scalar_int(fmt::format("SELECT EXISTS (SELECT 1 FROM {})", table))) > 0) return true;
    }
    return false;
}

void copy_qr_resources(const fs::path& resource_dir, const fs::path& data_dir) {
    std::error_code ec;
    fs::path source;
    for (const fs::path& candidate : {resource_dir / "resources" / "qr", resource_dir / "qr"})
        if (fs::is_regular_file(candidate / "qr_map.json", ec)) {
            source = candidate;
            break;
        }
    if (source.empty()) return;
    fs::path dest = data_dir / "qr";
    fs::create_directories(dest, ec);
    if (ec) return;
    fs::directory_iterator it(source, ec);
    if (ec) return;
    for (const auto& entry : it) {
        std::error_code e2;
        if (!entry.is_regular_file(e2) || e2) continue;
        std::string name = entry.path().filename().string();
        if (!is_qr_file(name)) continue;
        fs::path target = dest / name;
        if (fs::exists(fs::symlink_status(target, e2))) continue;  // never overwritten
        if (!fs::copy_file(entry.path(), target, fs::copy_options::none, e2)) return;
    }
}

Result<Startup> setup_app(const fs::path& resource_dir) {
    fs::path data_dir = TRY(platform::app_data_dir());
    // The folder holds password hashes, unmasked phones and the sync key: its owner's alone.
    TRY(make_private_dir(data_dir));
    clients::make_attachments_private(data_dir);
    copy_qr_resources(resource_dir, data_dir);

    fs::path db_path = data_dir / "tarvik.db";
    fs::path config_path = data_dir / "config.json";
    std::shared_ptr<void> share = TRY(take_data_folder(data_dir, db_path));
    TRY(refuse_emptied_database(data_dir, db_path));
    db::Db conn = TRY(naming(db::open_database(db_path.string()), db_path));
    // The -wal and -shm files appear with the journal mode, after the open itself.
    TRY(db::make_database_files_private(db_path.string()));
    TRY(make_private_file(config_path));
    // An earlier version wrote the interface settings readable by all.
    TRY(make_private_file(data_dir / "ui.json"));
    SyncConfig config = TRY(load_sync_config(config_path));
    // The earlier edition's database, once, before the first account is made; never a reason
    // for the start to fail.
    exchange::startup_legacy_import(conn, !config.peers.empty());
    TRY(naming(db::ensure_first_superuser(conn), db_path));
    bool has_data = TRY(naming(database_has_data(conn), db_path));
    AppState state = build_app_state(std::move(conn), std::move(config), config_path, db_path);
    fs::path profile_json = data_dir / "profile.json";
    state.profiles = TRY(
        profiles::init_profiles_store(profiles::resolve_profile_dirs(resource_dir, data_dir), profile_json, has_data));
    state.notifier = notify::make_notifier();
    docs::restore_browser_path(state);
    return Startup{std::move(state), data_dir, resource_dir, std::move(share)};
}

}  // namespace tarvik::app
