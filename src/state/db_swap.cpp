#include "state/db_swap.h"

#include <utility>

#include "core/fault.h"
#include "db/migrations.h"
#include "state/checkpoints.h"

namespace tarvik {

namespace {

Status swap_main(const AppState& s, const std::function<Status(const std::filesystem::path&)>& replace) {
    // Empty on purpose: what runs on it meanwhile fails rather than writing where nobody reads.
    db::Db stand_in = TRY(db::Db::open_raw(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
    {
        auto db = lock_db(s);
        db::Db old = std::exchange(*db, std::move(stand_in));
        // Closed inside the lock: the write-ahead log is folded into the file before it is replaced.
    }
    Status replaced = replace(s.db_path);
    if (fault_at("swap.reopen")) return std::unexpected(io_error("сбой при открытии базы"));
    db::Db reopened = TRY(db::open_database(s.db_path.string()));
    {
        auto db = lock_db(s);
        db::Db placeholder = std::exchange(*db, std::move(reopened));
        if (s.checkpoints) s.checkpoints->attach(*db);
    }
    return replaced;
}

}  // namespace

Status swap_database(const AppState& s, const std::function<Status(const std::filesystem::path&)>& replace) {
    if (!s.readers) return swap_main(s, replace);
    std::unique_lock<std::mutex> no_checkpoint;
    if (s.checkpoints) no_checkpoint = s.checkpoints->pause();
    return s.readers->drain_and_reopen([&] { return swap_main(s, replace); });
}

}  // namespace tarvik
