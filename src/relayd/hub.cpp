#include "relayd/hub.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/hex.h"
#include "db/connection.h"
#include "net/relay_wire.h"

namespace tarvik::relayd {

namespace {

std::string token_hash(std::string_view token) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
    return hex_lower(std::span<const std::uint8_t>(digest, sizeof digest));
}

// Numbers a crash may have sent out uncommitted: at most this many frames wait for their
// commit, so a relay that did not stop cleanly starts every room's numbers past them.
constexpr std::size_t kMaxUncommitted = 1024;

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class SqliteStore final : public Store {
public:
    explicit SqliteStore(db::Db db) : db_(std::move(db)) {}
    ~SqliteStore() override { close(); }

    Result<std::optional<std::string>> room_binding(std::string_view room) override {
        std::lock_guard l(db_m_);
        auto st = TRY(db_.prepare_cached("SELECT token_hash FROM rooms WHERE room = ?1"));
        st.bind(1, room);
        if (!TRY(st.step())) return std::optional<std::string>();
        return std::optional<std::string>(st.col_text(0));
    }
    Result<bool> bind_room(std::string_view room, std::string_view hash) override {
        std::lock_guard l(db_m_);
        auto st = TRY(db_.prepare_cached(
            "INSERT OR IGNORE INTO rooms(room, token_hash, head, touched) VALUES(?1, ?2, 0, ?3)"));
        st.bind(1, room).bind(2, hash).bind(3, unix_now());
        TRY(st.run());
        return db_.changes() == 1;
    }
    Result<std::int64_t> append(std::string_view room, std::string_view type, std::string_view device_id,
                                std::string_view payload, const Limits& limits, std::uint64_t sender,
                                std::optional<std::int64_t> batch) override {
        auto it = heads_.find(room);
        if (it == heads_.end()) {
            std::lock_guard l(db_m_);
            auto st = TRY(db_.prepare_cached("SELECT head FROM rooms WHERE room = ?1"));
            st.bind(1, room);
            if (!TRY(st.step())) return fail(ErrorKind::NotFound, "комната не найдена");
            it = heads_.emplace(std::string(room), st.col_int(0)).first;
        }
        const std::int64_t seq = ++it->second;
        std::unique_lock l(m_);
        limits_ = limits;
        // The committer is far behind: the hub waits for it rather than forward more unkept, or
        // hold more than its share of the relay's memory.
        if (committer_.joinable())
            cv_.wait(l, [&] {
                return pending_.size() < kMaxUncommitted &&
                       (pending_.empty() || pending_bytes_ + payload.size() <= limits.pending_bytes);
            });
        pending_bytes_ += payload.size();
        if (committer_.joinable()) ++unkept_[std::string(room)];
        pending_.push_back(Pending{std::string(room), std::string(type), std::string(device_id), std::string(payload),
                                   sender, batch, seq});
        cv_.notify_all();
        return seq;
    }
    void keep_aside(std::function<void()> wake) override {
        if (committer_.joinable()) return;
        wake_ = std::move(wake);
        committer_ = std::thread([this] { commit_loop(); });
    }
    std::vector<Kept> take_kept(const Limits& limits) override {
        std::unique_lock l(m_);
        if (committer_.joinable()) {
            std::vector<Kept> out;
            out.swap(done_);
            return out;
        }
        std::vector<Kept> out;
        if (pending_.empty()) return out;
        std::vector<Pending> group;
        group.swap(pending_);
        pending_bytes_ = 0;
        l.unlock();
        commit_group(group, limits, out);
        return out;
    }
    void settle() override {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return !committer_.joinable() || (pending_.empty() && !committing_); });
    }
    void settle(std::string_view room) override {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return !committer_.joinable() || !unkept_.contains(room); });
    }
    void close() override {
        if (closed_) return;
        if (committer_.joinable()) {
            {
                std::lock_guard l(m_);
                stop_ = true;
                cv_.notify_all();
            }
            committer_.join();
        }
        std::vector<Pending> group;
        {
            std::lock_guard l(m_);
            group.swap(pending_);
            pending_bytes_ = 0;
        }
        std::vector<Kept> ignored;
        if (!group.empty()) commit_group(group, limits_, ignored);
        closed_ = true;
        // A clean stop: every number given out is kept, the next start need not skip any.
        std::lock_guard l(db_m_);
        if (!failed_) (void)db_.execute("INSERT OR REPLACE INTO meta(key, value) VALUES('clean', 1)");
    }
    Result<std::vector<Frame>> frames_after(std::string_view room, std::int64_t since, std::size_t max_bytes,
                                            std::int64_t& first_kept, std::int64_t& head) override {
        std::lock_guard l(db_m_);
        auto r = TRY(db_.query("SELECT head, pruned FROM rooms WHERE room = ?1", room));
        head = 0;
        first_kept = 1;
        if (TRY(r.step())) {
            head = r.col_int(0);
            first_kept = r.col_int(1) + 1;
        }
        if (auto it = heads_.find(room); it != heads_.end()) head = std::max(head, it->second);
        std::vector<Frame> out;
        auto st = TRY(db_.prepare_cached(
            "SELECT f.seq, f.type, f.device_id, b.payload FROM frames f JOIN bodies b ON b.id = f.body "
            "WHERE f.room = ?1 AND f.seq > ?2 ORDER BY f.seq"));
        st.bind(1, room).bind(2, since);
        std::size_t bytes = 0;
        while (bytes < max_bytes && TRY(st.step())) {
            out.push_back(Frame{st.col_int(0), st.col_text(1), st.col_text(2), st.col_text(3)});
            bytes += out.back().payload.size();
        }
        TRY(st.reset());
        return out;
    }
    Result<std::size_t> free_idle_rooms(std::int64_t before, std::size_t at_most,
                                        const std::function<bool(std::string_view)>& in_use) override {
        std::vector<std::string> idle;
        {
            std::lock_guard l(db_m_);
            auto st = TRY(db_.prepare_cached("SELECT room FROM rooms WHERE touched < ?1"));
            st.bind(1, before);
            while (idle.size() < at_most && TRY(st.step()))
                if (std::string room = st.col_text(0); !in_use(room)) idle.push_back(std::move(room));
            TRY(st.reset());
        }
        if (idle.empty()) return std::size_t{0};
        settle();  // a frame of one of them may still wait for its commit
        std::lock_guard l(db_m_);
        TRY(db_.exec_batch("BEGIN"));
        Status s = [&]() -> Status {
            for (const auto& room : idle) {
                // Sent to since the list was read: not idle after all.
                auto again = TRY(db_.prepare_cached("SELECT touched FROM rooms WHERE room = ?1"));
                again.bind(1, room);
                const bool still = TRY(again.step()) && again.col_int(0) < before;
                TRY(again.reset());
                if (!still) continue;
                TRY(db_.execute("DELETE FROM bodies WHERE id IN (SELECT body FROM frames WHERE room = ?1)", room));
                TRY(db_.execute("DELETE FROM frames WHERE room = ?1", room));
                TRY(db_.execute("DELETE FROM rooms WHERE room = ?1", room));
            }
            return {};
        }();
        if (s) s = db_.exec_batch("COMMIT");
        if (!s) {
            (void)db_.exec_batch("ROLLBACK");
            return std::unexpected(s.error());
        }
        // A room made again starts its numbers past the old ones only if a member remembers
        // them; it then hears "behind" and sends its history again.
        for (const auto& room : idle)
            if (auto it = heads_.find(room); it != heads_.end()) heads_.erase(it);
        return idle.size();
    }
    Result<std::size_t> room_count() override {
        std::lock_guard l(db_m_);
        return static_cast<std::size_t>(TRY(db_.scalar_int("SELECT COUNT(*) FROM rooms")));
    }

private:
    struct Pending {
        std::string room, type, device_id, payload;
        std::uint64_t sender = 0;
        std::optional<std::int64_t> batch;
        std::int64_t seq = 0;
    };

    // The frames that came while the previous commit ran go in the next one, on a thread of
    // their own, so forwarding never waits for the disk.
    void commit_loop() {
        std::unique_lock l(m_);
        for (;;) {
            cv_.wait(l, [&] { return stop_ || !pending_.empty(); });
            if (stop_) return;
            std::vector<Pending> group;
            group.swap(pending_);
            pending_bytes_ = 0;
            committing_ = true;
            const Limits limits = limits_;
            cv_.notify_all();
            l.unlock();
            std::vector<Kept> out;
            commit_group(group, limits, out);
            l.lock();
            committing_ = false;
            for (const auto& p : group)
                if (auto it = unkept_.find(p.room); it != unkept_.end() && --it->second == 0) unkept_.erase(it);
            done_.insert(done_.end(), out.begin(), out.end());
            cv_.notify_all();
            l.unlock();
            if (wake_) wake_();
            l.lock();
        }
    }
    void commit_group(const std::vector<Pending>& group, const Limits& limits, std::vector<Kept>& out) {
        Status s;
        {
            std::lock_guard l(db_m_);
            s = commit(group, limits);
            if (!s) failed_ = true;
        }
        out.reserve(out.size() + group.size());
        for (const auto& p : group) out.push_back(Kept{p.sender, p.batch, s ? p.seq : 0});
    }


    // One transaction for the frames that came while the previous one ran.
    Status commit(const std::vector<Pending>& group, const Limits& limits) {
        auto run = [&](std::string_view sql) -> Status {
            auto st = TRY(db_.prepare_cached(sql));
            return st.run();
        };
        TRY(run("BEGIN IMMEDIATE"));
        Status s = [&]() -> Status {
            struct Added {
                std::int64_t last = 0, bytes = 0, count = 0;
            };
            std::map<std::string_view, Added> rooms;
            for (const auto& p : group) {
                // The body on its own: the keys a join looks up stay on few pages however large it is.
                auto body = TRY(db_.prepare_cached("INSERT INTO bodies(payload) VALUES(?1)"));
                body.bind(1, p.payload);
                TRY(body.run());
                TRY(body.reset());
                auto add = TRY(db_.prepare_cached(
                    "INSERT INTO frames(room, seq, type, device_id, size, body) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"));
                add.bind(1, p.room).bind(2, p.seq).bind(3, p.type).bind(4, p.device_id)
                    .bind(5, static_cast<std::int64_t>(p.payload.size())).bind(6, db_.last_insert_rowid());
                TRY(add.run());
                TRY(add.reset());
                auto& a = rooms[p.room];
                a.last = std::max(a.last, p.seq);
                a.bytes += static_cast<std::int64_t>(p.payload.size());
                ++a.count;
            }
            for (const auto& [room, a] : rooms) TRY(note_room(room, a.last, a.bytes, a.count, limits));
            return {};
        }();
        if (s) s = run("COMMIT");
        if (!s) {
            (void)run("ROLLBACK");
            return std::unexpected(s.error());
        }
        return {};
    }

    // The room's counts with the new frames, and the oldest frames dropped once it holds more
    // than its share; the counts are kept with the room, so a room within bounds costs nothing more.
    Status note_room(std::string_view room, std::int64_t last, std::int64_t added_bytes, std::int64_t added,
                     const Limits& limits) {
        // No RETURNING: it would open a statement journal, allocated and freed on every commit.
        auto bump = TRY(db_.prepare_cached(
            "UPDATE rooms SET head = MAX(head, ?2), bytes = bytes + ?3, kept = kept + ?4, touched = ?5 WHERE room = ?1"));
        bump.bind(1, room).bind(2, last).bind(3, added_bytes).bind(4, added).bind(5, unix_now());
        TRY(bump.run());
        TRY(bump.reset());
        auto counts = TRY(db_.prepare_cached("SELECT bytes, kept FROM rooms WHERE room = ?1"));
        counts.bind(1, room);
        if (!TRY(counts.step())) return fail(ErrorKind::NotFound, "комната не найдена");
        std::int64_t bytes = counts.col_int(0);
        std::int64_t kept = counts.col_int(1);
        TRY(counts.reset());
        auto drop_upto = [&](std::int64_t upto) -> Status {
            auto gone = TRY(db_.prepare_cached(
                "SELECT COALESCE(SUM(size), 0), COUNT(*) FROM frames WHERE room = ?1 AND seq <= ?2"));
            gone.bind(1, room).bind(2, upto);
            std::int64_t n = 0, count = 0;
            if (TRY(gone.step())) {
                n = gone.col_int(0);
                count = gone.col_int(1);
            }
            TRY(gone.reset());
            auto del_bodies = TRY(db_.prepare_cached(
                "DELETE FROM bodies WHERE id IN (SELECT body FROM frames WHERE room = ?1 AND seq <= ?2)"));
            del_bodies.bind(1, room).bind(2, upto);
            TRY(del_bodies.run());
            TRY(del_bodies.reset());
            auto del = TRY(db_.prepare_cached("DELETE FROM frames WHERE room = ?1 AND seq <= ?2"));
            del.bind(1, room).bind(2, upto);
            TRY(del.run());
            TRY(del.reset());
            auto less = TRY(db_.prepare_cached(
                "UPDATE rooms SET bytes = bytes - ?2, kept = kept - ?3, pruned = MAX(pruned, ?4) WHERE room = ?1"));
            less.bind(1, room).bind(2, n).bind(3, count).bind(4, upto);
            TRY(less.run());
            bytes -= n;
            kept -= count;
            return {};
        };
        auto nth_oldest = [&](std::int64_t offset) -> Result<std::int64_t> {
            auto st = TRY(db_.prepare_cached("SELECT seq FROM frames WHERE room = ?1 ORDER BY seq LIMIT 1 OFFSET ?2"));
            st.bind(1, room).bind(2, offset);
            const std::int64_t seq = TRY(st.step()) ? st.col_int(0) : 0;
            TRY(st.reset());
            return seq;
        };
        const auto cap = static_cast<std::int64_t>(limits.backlog_frames);
        if (kept > cap) TRY(drop_upto(TRY(nth_oldest(kept - cap - 1))));
        while (bytes > static_cast<std::int64_t>(limits.backlog_bytes) && kept > 1) {
            const std::int64_t oldest = TRY(nth_oldest(0));
            if (oldest <= 0) break;
            TRY(drop_upto(oldest));
        }
        return {};
    }

    std::mutex db_m_;  // the connection, shared by the hub's thread and the committer
    db::Db db_;
    std::map<std::string, std::int64_t, std::less<>> heads_;  // the last number given out per room (hub's thread)
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<Pending> pending_;
    std::size_t pending_bytes_ = 0;
    std::map<std::string, std::size_t, std::less<>> unkept_;  // frames per room not yet committed (committer)
    std::vector<Kept> done_;
    Limits limits_;
    bool committing_ = false;
    bool stop_ = false;
    std::function<void()> wake_;
    std::thread committer_;
    std::atomic<bool> failed_ = false;  // a commit failed: numbers were given out that are not kept
    bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& state_dir) {
    TRY(make_private_dir(state_dir));
    auto db = TRY(db::Db::open_raw((state_dir / "relay.db").string(),
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
    // WAL with synchronous=NORMAL: a commit is in the log once written, so a relay that is killed
    // keeps it; only a power cut or a crash of the system may lose the last commits.
    TRY(db.exec_batch(R"(
        PRAGMA locking_mode = EXCLUSIVE;
        PRAGMA journal_mode = WAL;
        PRAGMA synchronous = NORMAL;
        CREATE TABLE IF NOT EXISTS rooms (room TEXT PRIMARY KEY, token_hash TEXT NOT NULL,
                                          head INTEGER NOT NULL DEFAULT 0, bytes INTEGER NOT NULL DEFAULT 0,
                                          kept INTEGER NOT NULL DEFAULT 0, pruned INTEGER NOT NULL DEFAULT 0,
                                          touched INTEGER NOT NULL DEFAULT 0);
        CREATE TABLE IF NOT EXISTS frames (room TEXT NOT NULL, seq INTEGER NOT NULL, type TEXT NOT NULL,
                                           device_id TEXT NOT NULL, size INTEGER NOT NULL, body INTEGER NOT NULL,
                                           PRIMARY KEY (room, seq)) WITHOUT ROWID;
        CREATE TABLE IF NOT EXISTS bodies (id INTEGER PRIMARY KEY, payload TEXT NOT NULL);
        CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
    )"));
    // A state folder from before rooms counted their kept frames and the last one dropped.
    if (TRY(db.scalar_int("SELECT COUNT(*) FROM pragma_table_info('rooms') WHERE name = 'pruned'")) == 0)
        TRY(db.exec_batch(R"(
            BEGIN;
            ALTER TABLE rooms ADD COLUMN kept INTEGER NOT NULL DEFAULT 0;
            ALTER TABLE rooms ADD COLUMN pruned INTEGER NOT NULL DEFAULT 0;
            UPDATE rooms SET kept = (SELECT COUNT(*) FROM frames f WHERE f.room = rooms.room),
                             pruned = COALESCE((SELECT MIN(seq) FROM frames f WHERE f.room = rooms.room) - 1, head);
            COMMIT;
        )"));
    // A state folder from before frame bodies were kept apart from their keys, and rooms knew
    // when they were last used (those count as used now).
    if (TRY(db.scalar_int("SELECT COUNT(*) FROM pragma_table_info('frames') WHERE name = 'payload'")) == 1)
        TRY(db.exec_batch(R"(
            BEGIN;
            ALTER TABLE frames RENAME TO frames_old;
            CREATE TABLE frames (room TEXT NOT NULL, seq INTEGER NOT NULL, type TEXT NOT NULL,
                                 device_id TEXT NOT NULL, size INTEGER NOT NULL, body INTEGER NOT NULL,
                                 PRIMARY KEY (room, seq)) WITHOUT ROWID;
            INSERT INTO frames SELECT room, seq, type, device_id, length(CAST(payload AS BLOB)),
                                      ROW_NUMBER() OVER (ORDER BY room, seq) FROM frames_old;
            INSERT INTO bodies(id, payload) SELECT f.body, o.payload FROM frames f JOIN frames_old o USING (room, seq);
            DROP TABLE frames_old;
            COMMIT;
        )"));
    if (TRY(db.scalar_int("SELECT COUNT(*) FROM pragma_table_info('rooms') WHERE name = 'touched'")) == 0) {
        TRY(db.exec_batch("ALTER TABLE rooms ADD COLUMN touched INTEGER NOT NULL DEFAULT 0"));
        TRY(db.execute("UPDATE rooms SET touched = ?1", unix_now()));
    }
    // Frames are forwarded before their commit: after a stop that was not clean, numbers that
    // went out with frames never kept must not be given out again.
    const bool clean = TRY(db.scalar_int("SELECT COALESCE((SELECT value FROM meta WHERE key = 'clean'), 0)")) == 1;
    TRY(db.exec_batch("BEGIN"));
    if (!clean) TRY(db.execute("UPDATE rooms SET head = head + ?1", static_cast<std::int64_t>(kMaxUncommitted)));
    TRY(db.execute("INSERT OR REPLACE INTO meta(key, value) VALUES('clean', 0)"));
    TRY(db.exec_batch("COMMIT"));
    return std::unique_ptr<Store>(new SqliteStore(std::move(db)));
}

Hub::Hub(std::unique_ptr<Store> store, Limits limits, Send send, Close close, Defer defer)
    : store_(std::move(store)), limits_(limits), send_(std::move(send)), close_(std::move(close)),
      defer_(std::move(defer)) {
    // With a thread to come back to, the store commits on its own and wakes the hub to acknowledge.
    if (defer_) store_->keep_aside([this] { defer_([this] { keep_pending(); }); });
}

Hub::~Hub() { close(); }

void Hub::close() {
    // The store keeps what waits; the connections to acknowledge it to are gone.
    if (store_) store_->close();
}

void Hub::keep_pending() { acknowledge(store_->take_kept(limits_)); }

void Hub::acknowledge(std::vector<Store::Kept> kept) {
    for (const auto& k : kept) {
        relay::Wire w;
        if (k.seq > 0) {
            // Kept: the sender may move on.
            ++counters_.frames;
            w.type = "ack";
            w.seq = k.seq;
        } else {
            w.type = "error";
            w.reason = "unavailable";
        }
        w.batch = k.batch;
        send_(k.sender, relay::write_wire(w));
    }
}

void Hub::opened(std::uint64_t conn, std::string remote, Clock::time_point now) {
    Conn c;
    c.remote = std::move(remote);
    c.opened = now;
    conns_[conn] = std::move(c);
}

void Hub::closed(std::uint64_t conn) {
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    if (it->second.room) {
        auto r = rooms_.find(*it->second.room);
        if (r != rooms_.end()) {
            r->second.erase(conn);
            if (r->second.empty()) rooms_.erase(r);
        }
    }
    conns_.erase(it);
}

void Hub::sweep(Clock::time_point now) {
    for (auto& [id, c] : conns_)
        if (!c.room && now - c.opened >= limits_.join_within) close_(id);
    auto forget = [&](auto& by_key, std::chrono::seconds window) {
        for (auto it = by_key.begin(); it != by_key.end();) {
            auto& times = it->second;
            std::erase_if(times, [&](Clock::time_point t) { return now - t >= window; });
            it = times.empty() ? by_key.erase(it) : std::next(it);
        }
    };
    forget(failures_, limits_.failure_window);
    forget(made_, std::chrono::hours(1));
    free_idle(now);
}

void Hub::free_idle(Clock::time_point now) {
    // Looked for now and then, not on every sweep; as often as the idle time when it is short.
    const auto every = std::min<Clock::duration>(std::chrono::minutes(1), limits_.room_idle);
    if (freed_at_ && now - *freed_at_ < every) return;
    freed_at_ = now;
    const auto wall = std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(now - Clock::now());
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()) - limits_.room_idle;
    auto freed = store_->free_idle_rooms(before.count(), 1000,
                                         [&](std::string_view room) { return rooms_.contains(std::string(room)); });
    if (freed) counters_.rooms_freed += *freed;
}

namespace {

// The network an address belongs to: its /24 for IPv4, its /64 for IPv6; guessing and room
// making from many addresses of one network is counted together.
std::string network_of(const std::string& remote) {
    unsigned char b[16] = {};
    char text[INET6_ADDRSTRLEN] = {};
    std::string a = remote;
    if (a.starts_with("::ffff:") && a.find('.') != std::string::npos) a = a.substr(7);
    if (inet_pton(AF_INET, a.c_str(), b) == 1) {
        b[3] = 0;
        inet_ntop(AF_INET, b, text, sizeof text);
        return std::string(text) + "/24";
    }
    if (inet_pton(AF_INET6, a.c_str(), b) == 1) {
        std::fill(b + 8, b + 16, 0);
        inet_ntop(AF_INET6, b, text, sizeof text);
        return std::string(text) + "/64";
    }
    return a;
}

// Who makes rooms: an IPv4 address, or an IPv6 /64 (one site has a whole /64 to itself).
std::string maker_of(const std::string& remote) {
    const std::string net = network_of(remote);
    return net.ends_with("/64") ? net : remote;
}

}  // namespace

bool Hub::rate_limited(const std::string& remote) const {
    auto at = [&](const std::string& key) {
        auto it = failures_.find(key);
        return it == failures_.end() ? std::size_t{0} : it->second.size();
    };
    return at(remote) >= limits_.max_failed_joins || at(network_of(remote)) >= limits_.max_failed_joins_prefix;
}

void Hub::refuse(std::uint64_t id, const Conn& c, std::string_view reason, Clock::time_point now) {
    ++counters_.refused;
    relay::Wire w;
    w.type = "error";
    w.reason = std::string(reason);
    send_(id, relay::write_wire(w));
    if (reason == "invalid_token") {
        failures_[c.remote].push_back(now);
        if (const std::string net = network_of(c.remote); net != c.remote) failures_[net].push_back(now);
    }
    close_(id);
}

std::size_t Hub::max_frame() const {
    std::size_t n = limits_.max_frame;
    if (auto p = store_->max_payload()) n = std::min(n, *p);
    return n;
}

void Hub::received(std::uint64_t conn, std::string_view text, Clock::time_point now) {
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    Conn& c = it->second;
    if (!c.room) return join(conn, c, text, now);
    auto w = relay::read_wire(text);
    if (!w) return;
    if (w->type == "data" || w->type == "resend") {
        if (w->type == "data" && (!w->payload || w->payload->empty())) return;
        if (text.size() > max_frame()) {
            relay::Wire e;
            e.type = "error";
            e.reason = "too_large";
            e.batch = w->batch;
            send_(conn, relay::write_wire(e));
            return;
        }
        post(conn, c, w->type, w->payload.value_or(std::string()), w->batch);
    }
    // Pongs and anything else are nothing the relay acts on.
}

void Hub::join(std::uint64_t id, Conn& c, std::string_view text, Clock::time_point now) {
    auto w = relay::read_wire(text);
    if (!w || w->type != "join") return refuse(id, c, "join_expected", now);
    if (rate_limited(c.remote)) return refuse(id, c, "rate_limited", now);
    const std::string room = w->room.value_or(std::string());
    const std::string device = w->device_id.value_or(std::string());
    const std::string token = w->token.value_or(std::string());
    if (room.empty() || device.empty() || token.empty() || room.size() > limits_.max_text ||
        device.size() > limits_.max_text || token.size() > limits_.max_token)
        return refuse(id, c, "bad_join", now);
    const std::string hash = token_hash(token);
    auto bound = store_->room_binding(room);
    if (!bound) return refuse(id, c, "unavailable", now);
    if (!*bound) {
        const std::string maker = maker_of(c.remote);
        if (auto m = made_.find(maker); m != made_.end() && m->second.size() >= limits_.rooms_per_hour)
            return refuse(id, c, "too_many_rooms", now);
        auto count = store_->room_count();
        if (!count || *count >= limits_.max_rooms) return refuse(id, c, "too_many_rooms", now);
        auto made = store_->bind_room(room, hash);
        if (!made) return refuse(id, c, "unavailable", now);
        if (!*made) {
            bound = store_->room_binding(room);
        } else {
            bound = std::optional<std::string>(hash);
            made_[maker].push_back(now);
        }
        if (!bound || !*bound) return refuse(id, c, "unavailable", now);
    }
    const std::string& want = **bound;
    if (want.size() != hash.size() || CRYPTO_memcmp(want.data(), hash.data(), hash.size()) != 0)
        return refuse(id, c, "invalid_token", now);
    auto& members = rooms_[room];
    if (members.size() >= limits_.max_members) {
        if (members.empty()) rooms_.erase(room);
        return refuse(id, c, "room_full", now);
    }
    // What the member missed: from the number after the last one it applied.
    c.room = room;
    c.device_id = device;
    c.since = std::max<std::int64_t>(0, w->since.value_or(0));
    c.delivered = c.since;
    c.replaying = true;
    members.insert(id);
    read_part(id, c);
}

void Hub::read_part(std::uint64_t id, Conn& c) {
    c.reading = true;
    if (store_->replays_later()) return store_->start_replay(id, *c.room, c.delivered, limits_.replay_page);
    store_->settle(*c.room);  // the part holds every frame of the room already forwarded
    keep_pending();
    std::int64_t first_kept = 0;
    std::int64_t head = 0;
    const std::int64_t from = c.delivered;
    auto part = store_->frames_after(*c.room, from, limits_.replay_page, first_kept, head);
    if (!part) {
        c.reading = false;
        return refuse(id, c, "unavailable", Clock::now());
    }
    replayed(id, c, from, *part, first_kept, head);
}

void Hub::replayed(std::uint64_t id, Conn& c, std::int64_t since, const std::vector<Store::Frame>& missed,
                   std::int64_t first_kept, std::int64_t head) {
    c.reading = false;
    if (!c.told_joined) {
        c.told_joined = true;
        ++counters_.joins;
        relay::Wire joined;
        joined.type = "joined";
        joined.seq = head;
        joined.max_frame = static_cast<std::int64_t>(max_frame());
        send_(id, relay::write_wire(joined));
        if (since > head) {
            // It has applied more than this relay holds: the relay lost its state or the room
            // is new here. It hears the room from its start, with the others' resend requests
            // kept since, and asks them to send everything again.
            relay::Wire behind;
            behind.type = "behind";
            behind.since = head;
            send_(id, relay::write_wire(behind));
            c.told_behind = true;
            c.delivered = 0;
            return read_part(id, c);
        }
    }
    if (!c.told_behind && first_kept > since + 1 && head > since) {
        // Frames it never saw are gone: it asks the others to send everything again.
        c.told_behind = true;
        relay::Wire behind;
        behind.type = "behind";
        behind.since = first_kept - 1;
        send_(id, relay::write_wire(behind));
    }
    std::size_t bytes = 0;
    for (auto& f : missed) {
        if (f.seq <= c.delivered) continue;
        relay::Wire d;
        d.type = f.type;
        d.device_id = f.device_id;
        if (!f.payload.empty()) d.payload = f.payload;
        d.seq = f.seq;
        bytes += f.payload.size();
        c.delivered = f.seq;
        send_(id, relay::write_wire(d));
    }
    if (bytes >= limits_.replay_page || c.held_lost) {
        // More may follow: read once the member has taken this part in (drained).
        c.held.clear();
        c.held_bytes = 0;
        c.held_lost = false;
        if (missed.empty()) read_part(id, c);
        return;
    }
    c.delivered = std::max(c.delivered, head);
    // What arrived while the last part was read, past what it held.
    for (auto& [seq, text] : c.held)
        if (seq > c.delivered) {
            c.delivered = seq;
            send_(id, std::move(text));
        }
    c.held.clear();
    c.held_bytes = 0;
    c.replaying = false;
}

void Hub::drained(std::uint64_t conn) {
    auto it = conns_.find(conn);
    if (it == conns_.end() || !it->second.replaying || it->second.reading || !it->second.told_joined) return;
    read_part(conn, it->second);
}

void Hub::post(std::uint64_t id, Conn& c, std::string_view type, const std::string& payload,
               std::optional<std::int64_t> batch) {
    auto seq = store_->append(*c.room, type, c.device_id, payload, limits_, id, batch);
    if (!seq) {
        relay::Wire e;
        e.type = "error";
        e.reason = "unavailable";
        e.batch = batch;
        send_(id, relay::write_wire(e));
        return;
    }
    if (store_->shared()) return;  // forwarded and acknowledged through deliver_arrivals
    // The others get it now; the sender's ack waits for the commit, which takes in whatever
    // else arrived while the one before ran.
    relay::Wire out;
    out.type = std::string(type);
    out.device_id = c.device_id;
    if (!payload.empty()) out.payload = payload;
    out.seq = *seq;
    const std::string text = relay::write_wire(out);
    if (auto members = rooms_.find(*c.room); members != rooms_.end())
        for (std::uint64_t other : members->second) {
            if (other == id) continue;
            // A member still hearing its replay reads this one with a later part.
            if (auto o = conns_.find(other); o == conns_.end() || o->second.replaying) continue;
            send_(other, text);
            ++counters_.forwarded;
        }
    if (!defer_) keep_pending();
}

void Hub::deliver_arrivals() {
    acknowledge(store_->take_kept(limits_));
    for (auto& r : store_->take_replays()) {
        auto it = conns_.find(r.conn);
        if (it == conns_.end() || !it->second.replaying || !it->second.reading) continue;
        if (!r.frames) {
            it->second.reading = false;
            refuse(r.conn, it->second, "unavailable", Clock::now());
            continue;
        }
        replayed(r.conn, it->second, r.since, *r.frames, r.first_kept, r.head);
    }
    for (auto& a : store_->take_arrivals()) {
        auto members = rooms_.find(a.room);
        if (members == rooms_.end()) continue;
        relay::Wire out;
        out.type = a.frame.type;
        out.device_id = a.frame.device_id;
        if (!a.frame.payload.empty()) out.payload = a.frame.payload;
        out.seq = a.frame.seq;
        const std::string text = relay::write_wire(out);
        for (std::uint64_t other : members->second) {
            if (a.sender && other == *a.sender) continue;
            auto c = conns_.find(other);
            if (c == conns_.end()) continue;
            Conn& m = c->second;
            if (m.replaying) {
                // Held while a part is read, up to a part's bytes; past that, or while the
                // member has yet to read the last part, it comes with a later part.
                if (!m.reading || m.held_lost) continue;
                if (m.held_bytes + text.size() > limits_.replay_page) {
                    m.held.clear();
                    m.held_bytes = 0;
                    m.held_lost = true;
                    continue;
                }
                m.held_bytes += text.size();
                m.held.emplace_back(a.frame.seq, text);
                continue;
            }
            // A member that joined after this frame was kept had it in its replay.
            if (m.delivered >= a.frame.seq) continue;
            m.delivered = a.frame.seq;
            send_(other, text);
            ++counters_.forwarded;
        }
    }
}

}  // namespace tarvik::relayd
