/*
 * Builds the shared state and holds the two things most callers need from it: a reader connection
 * on loan and the user behind a request's token. A lease takes an idle reader or opens one, and
 * hands it back when it is dropped or assigned over; the pool's mutex and one condition variable
 * tie leases, returns and file swaps together. A request's check reads the header, then the token
 * table, then the account's row on the connection the caller already holds.
 */
#include "state/app_state.h"
#include "state/checkpoints.h"

#include <strings.h>

#include <algorithm>

#include <thread>

#include "db/migrations.h"
#include "profiles/store.h"
#include "state/jobs.h"
#include "state/sign_in_throttle.h"

namespace tarvik {

AppState build_app_state(db::Db conn, SyncConfig config, std::filesystem::path config_path,
                         std::filesystem::path db_path) {
    AppState s;
    s.config_path = std::move(config_path);
    s.db_path = std::move(db_path);
    s.db = std::make_shared<Guarded<db::Db>>("db mutex poisoned", std::move(conn), LockRank::Database);
    s.config = std::make_shared<RwGuarded<SyncConfig>>("config rwlock poisoned", std::move(config),
                                                      LockRank::Configuration);
    s.session = std::make_shared<Guarded<std::optional<std::int64_t>>>("session mutex poisoned", std::nullopt);
    s.tokens = std::make_shared<Guarded<TokenTable>>("tokens mutex poisoned", TokenTable{});
    s.profiles = profiles::empty_profiles_store();
    s.service_status = std::make_shared<ServiceStatusBoard>("status mutex poisoned", std::map<std::string, std::string>{});
    s.jobs = std::make_shared<JobBoard>();
    s.pdf_browser = std::make_shared<Guarded<std::string>>("pdf browser mutex poisoned", std::string{});
    s.export_makers = std::make_shared<Guarded<std::map<std::string, std::int64_t>>>("export makers mutex poisoned",
                                                                                   std::map<std::string, std::int64_t>{});
    s.sign_ins = std::make_shared<SignInThrottle>();
    s.health = std::make_shared<Guarded<DatabaseHealth>>("health mutex poisoned", DatabaseHealth{});
    const std::string path = s.db_path.string();
    // An in-memory database belongs to the connection that made it, so a second one would see
    // other data; such a path, an empty one or a "file:" one leaves both pointers null.
    if (!path.empty() && path != ":memory:" && !path.starts_with("file:"))
    {
        // The core count may be reported as 0 when unknown, which gives 2 readers; 4 cores give 4,
        // and 16 give 8.
        s.readers = std::make_shared<ReaderPool>(path, std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8));
        s.checkpoints = std::make_shared<Checkpoints>();
    }
    return s;
}

ReaderLease& ReaderLease::operator=(ReaderLease&& o) noexcept {
    if (this != &o) {
        // The reader held so far goes back first, or its place in the pool's count would never be
        // freed. The source's pool is then nulled, so its destructor returns nothing.
        if (pool_ && conn_) pool_->give_back(std::move(conn_));
        pool_ = std::exchange(o.pool_, nullptr);
        conn_ = std::move(o.conn_);
    }
    return *this;
}

ReaderLease::~ReaderLease() {
    if (pool_ && conn_) pool_->give_back(std::move(conn_));
}

ReaderLease ReaderPool::lease() {
    std::unique_lock lk(mu_);
    for (;;) {
        if (draining_) {
            cv_.wait(lk);
            continue;
        }
        if (!idle_.empty()) {
            db::Db conn = std::move(idle_.back());
            idle_.pop_back();
            return ReaderLease(this, std::move(conn));
        }
        if (open_ < limit_) break;
        cv_.wait(lk);
    }
    // The place is claimed before the lock is dropped for the slow open: other threads cannot pass
    // the limit meanwhile, and a drain counts this reader as out.
    ++open_;
    lk.unlock();
    auto conn = db::open_reader(path_);
    if (!conn) {
        std::lock_guard relk(mu_);
        --open_;
        // The place given up may let a waiting lease open its own reader, or make the counts equal
        // for a drain.
        cv_.notify_all();
        return {};
    }
    return ReaderLease(this, std::move(*conn));
}

void ReaderPool::give_back(db::Db conn) {
    std::lock_guard lk(mu_);
    idle_.push_back(std::move(conn));
    // A drain waits for the last lease to come back, besides any lease waiting for a reader.
    cv_.notify_all();
}

Status ReaderPool::drain_and_reopen(const std::function<Status()>& swap) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !draining_; });  // one swap at a time
    // Set before the wait, so no new lease can keep the count from settling. With 3 open and 1
    // idle, the drain waits for two returns.
    draining_ = true;
    cv_.wait(lk, [this] { return idle_.size() == open_; });
    std::vector<db::Db> closing = std::move(idle_);
    idle_.clear();
    open_ = 0;
    lk.unlock();
    closing.clear();  // the file is released before it is swapped
    Status swapped = [&]() -> Status {
        try {
            return swap();
        } catch (...) {
            // The lock is not held while the swap runs, so it is taken here to let leases in again
            // before the exception travels on; otherwise they would wait forever.
            std::lock_guard relk(mu_);
            draining_ = false;
            cv_.notify_all();
            throw;
        }
    }();
    lk.lock();
    draining_ = false;
    cv_.notify_all();
    return swapped;
}

void set_service_status(const AppState& s, const std::string& service, std::string text) {
    if (s.service_status) (*s.service_status->lock())[service] = std::move(text);
}

std::string config_device_id(const AppState& s) { return s.config->read()->device_id; }
std::string api_device_id(const AppState& s) { return config_device_id(s); }

Result<bool> account_is_active(db::Db& db, std::int64_t user_id) {
    // Every command asks this before its work: the statement is kept on the connection.
    auto st = TRY(db.prepare_cached("SELECT typeof(is_active) = 'integer' AND is_active <> 0 FROM users WHERE id = ?1"));
    st.bind(1, user_id);
    // No row means no such user and gives false, as does a flag stored as anything but a nonzero
    // integer.
    return TRY(st.step()) && st.col_int(0) != 0;
}

std::optional<std::string> bearer_token(const HeaderList& headers) {
    const std::string* value = nullptr;
    for (const auto& [name, v] : headers) {
        if (strcasecmp(name.c_str(), "authorization") == 0) {
            value = &v;
            break;
        }
    }
    if (!value) return std::nullopt;
    // Unsigned, so bytes from 0x80 up fail the range test instead of turning negative.
    for (unsigned char c : *value)
        if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7E))) return std::nullopt;
    constexpr std::string_view kPrefix = "Bearer ";
    // The scheme is matched in exact case with one space: "Bearer abc" gives "abc", "bearer abc"
    // nothing, and "Bearer " alone an empty token.
    if (!std::string_view(*value).starts_with(kPrefix)) return std::nullopt;
    return value->substr(kPrefix.size());
}

Result<std::int64_t> require_auth(const AppState& s, db::Db& held, const HeaderList& headers) {
    auto token = bearer_token(headers);
    if (!token) return std::unexpected(unauthorized("требуется заголовок Authorization: Bearer <token>"));
    std::optional<std::int64_t> user;
    {
        // Held for the lookup alone, as the erase below locks the table again.
        auto tokens = s.tokens->lock();
        if (auto it = tokens->find(*token); it != tokens->end()) user = it->second;
    }
    if (!user) return std::unexpected(unauthorized("недействительный или истёкший токен"));
    // A token is worth no more than its account: once the user is deactivated or deleted the
    // token is refused and forgotten.
    if (!TRY(account_is_active(held, *user))) {
        s.tokens->lock()->erase(*token);
        return std::unexpected(unauthorized("недействительный или истёкший токен"));
    }
    return *user;
}

}  // namespace tarvik
