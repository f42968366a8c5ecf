#pragma once
// The one piece of shared state: every command, REST handler and background task holds a copy,
// and every copy reaches the same connection, configuration, session and tokens.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/headers.h"
#include "core/json_fwd.h"
#include "core/locks.h"
#include "db/connection.h"

namespace tarvik::profiles {
struct ProfilesStore;
}
namespace tarvik::sync {
class RelayClient;
}

namespace tarvik {

// Read-only connections to the same file, one per concurrent reader, so lists run side by side
// with each other and with the writer (the write-ahead log lets them).
class ReaderPool;
class Checkpoints;

// A reader connection on loan; goes back to the pool when dropped.
class ReaderLease {
public:
    ReaderLease() = default;
    ReaderLease(ReaderPool* pool, db::Db conn) : pool_(pool), conn_(std::move(conn)) {}
    ReaderLease(ReaderLease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), conn_(std::move(o.conn_)) {}
    ReaderLease& operator=(ReaderLease&& o) noexcept;
    ReaderLease(const ReaderLease&) = delete;
    ReaderLease& operator=(const ReaderLease&) = delete;
    ~ReaderLease();
    explicit operator bool() const { return static_cast<bool>(conn_); }
    db::Db& operator*() { return conn_; }

private:
    ReaderPool* pool_ = nullptr;
    db::Db conn_;
};

class ReaderPool {
public:
    ReaderPool(std::string path, std::size_t limit) : path_(std::move(path)), limit_(limit) {}
    // A free reader, a new one while under the limit, else waits for one; an empty lease when
    // the file cannot be opened for reading (the caller then uses the main connection).
    ReaderLease lease();
    void give_back(db::Db conn);
    // For a swap of the database file: new leases wait, the leases out are waited for, every
    // reader is closed, `swap` runs, and the pool opens readers again (on the next lease). Its
    // status is returned. Never call it while holding a lease: it would wait for itself.
    Status drain_and_reopen(const std::function<Status()>& swap);

private:
    std::string path_;
    std::size_t limit_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<db::Db> idle_;
    std::size_t open_ = 0;
    bool draining_ = false;
};

// What code holding only the state can ask of the running shell.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    virtual void emit(std::string_view event, const json::Json& payload) = 0;
    // Window operations by label; false when there is no such window.
    virtual bool close_window(std::string_view label) = 0;
    virtual bool show_window(std::string_view label) = 0;
    virtual bool focus_window(std::string_view label) = 0;
};

using TokenTable = std::unordered_map<std::string, std::int64_t>;
// Each background service's line, by its name.
using ServiceStatusBoard = Guarded<std::map<std::string, std::string>>;

// What is known of the database file's soundness: the start's check of it and the check of
// every copy made of it (exchange/damage.h). A found fault stays until a restore replaces it.
struct DatabaseHealth {
    bool checked = false;       // the start's check has run to its end
    std::string damage_found;   // empty while nothing was found; "start" or "backup"
    std::string detail;         // the check's findings, as the engine gives them
};

class Notifier;
class JobBoard;
class SignInThrottle;

// The state's one relay client (sync/relay_client), behind its own lock, taken to start or stop it.
struct RelaySlot {
    std::mutex mu;
    std::shared_ptr<sync::RelayClient> client;
};

struct AppState {
    std::shared_ptr<AppHandle> app;
    std::filesystem::path config_path;
    std::filesystem::path db_path;
    std::shared_ptr<Guarded<db::Db>> db;
    std::shared_ptr<RwGuarded<SyncConfig>> config;
    std::shared_ptr<Guarded<std::optional<std::int64_t>>> session;
    std::shared_ptr<Guarded<TokenTable>> tokens;
    std::shared_ptr<profiles::ProfilesStore> profiles;
    // What each background service reports about itself ("rest" -> "127.0.0.1:18765" or the
    // reason it is not running), so a failure to start is visible rather than silent.
    std::shared_ptr<ServiceStatusBoard> service_status;
    // Where notices (a new order) are handed over; none: they are not sent.
    std::shared_ptr<Notifier> notifier;
    // The long commands running or finished lately.
    std::shared_ptr<JobBoard> jobs;
    // Empty for a database that is not a file (tests in memory): readers then use `db`.
    std::shared_ptr<ReaderPool> readers;
    // Folds the write-ahead log outside the commits once started (state/checkpoints.h); set
    // with `readers`.
    std::shared_ptr<Checkpoints> checkpoints;
    // The browser chosen to print documents with (empty: none chosen).
    std::shared_ptr<Guarded<std::string>> pdf_browser;
    // Who made each file of the exports folder since the start (its name to the user's id), so
    // serve mode hands a file only to the user who made it.
    std::shared_ptr<Guarded<std::map<std::string, std::int64_t>>> export_makers;
    // Failed sign-ins of both roads (state/sign_in_throttle.h); none: nothing is counted.
    std::shared_ptr<SignInThrottle> sign_ins;
    std::shared_ptr<Guarded<DatabaseHealth>> health;
    std::shared_ptr<RelaySlot> relay = std::make_shared<RelaySlot>();
    // Held through the file work of a copy or a restore (exchange/backups), one at a time.
    std::shared_ptr<std::mutex> backup_files = std::make_shared<std::mutex>();
    // Held through a write of config.json (sync/peers), so the later content is the one that stays.
    std::shared_ptr<std::mutex> config_saves = std::make_shared<std::mutex>();
};

void set_service_status(const AppState& s, const std::string& service, std::string text);

AppState build_app_state(db::Db conn, SyncConfig config, std::filesystem::path config_path,
                         std::filesystem::path db_path);

// Blocks until the connection is free; released when the guard goes out of scope.
inline Guarded<db::Db>::Guard lock_db(const AppState& s) { return s.db->lock(); }

std::string config_device_id(const AppState& s);
std::string api_device_id(const AppState& s);

// Whether the account exists and is active: what a bearer token and the desktop session are
// each worth. The caller holds the database lock.
Result<bool> account_is_active(db::Db& db, std::int64_t user_id);

std::optional<std::string> bearer_token(const HeaderList& headers);
// The user id of the request's bearer token, or Unauthorized; a token whose user is inactive
// or gone is refused and dropped. Checked on the connection the caller holds (the main one
// locked, or a reader), so a request takes the database once.
Result<std::int64_t> require_auth(const AppState& s, db::Db& held, const HeaderList& headers);

}  // namespace tarvik
