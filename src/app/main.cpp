// Prepares the application-data folder: creates it, opens and migrates tarvik.db, makes sure
// the first account exists and loads (or first writes) config.json.
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "core/config.h"
#include "db/migrations.h"
#include "db/seed.h"
#include "platform/paths.h"

using namespace tarvik;

namespace {

Status prepare_data_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ErrorKind::Io, ec.message());
    db::Db conn = TRY(db::open_database((dir / "tarvik.db").string()));
    TRY_VOID(db::ensure_first_superuser(conn));
    TRY_VOID(load_sync_config(dir / "config.json"));
    return {};
}

}  // namespace

int main() {
    auto dir = platform::app_data_dir();
    if (!dir) {
        fmt::print(stderr, "tarvik: {}\n", dir.error().display());
        return 1;
    }
    if (auto r = prepare_data_folder(*dir); !r) {
        fmt::print(stderr, "tarvik: {}\n", r.error().display());
        return 1;
    }
    fmt::print("Данные: {}\n", dir->string());
    return 0;
}
