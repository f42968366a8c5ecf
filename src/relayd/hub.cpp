#include "relayd/hub.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <algorithm>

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

class SqliteStore final : public Store {
public:
    explicit SqliteStore(db::Db db) : db_(std::move(db)) {}

    Result<std::optional<std::string>> room_binding(std::string_view room) override {
        auto st = TRY(db_.prepare_cached("SELECT token_hash FROM rooms WHERE room = ?1"));
        st.bind(1, room);
        if (!TRY(st.step())) return std::optional<std::string>();
        return std::optional<std::string>(st.col_text(0));
    }
    Result<bool> bind_room(std::string_view room, std::string_view hash) override {
        auto st = TRY(db_.prepare_cached("INSERT OR IGNORE INTO rooms(room, token_hash, head) VALUES(?1, ?2, 0)"));
        st.bind(1, room).bind(2, hash);
        TRY(st.run());
        return db_.changes() == 1;
    }
    Result<std::int64_t> append(std::string_view room, std::string_view type, std::string_view device_id,
                                std::string_view payload, const Limits& limits, std::uint64_t) override {
        auto run = [&](std::string_view sql) -> Status {
            auto st = TRY(db_.prepare_cached(sql));
            return st.run();
        };
        TRY(run("BEGIN IMMEDIATE"));
        std::int64_t seq = 0;
        Status s = [&]() -> Status {
            auto bump = TRY(db_.prepare_cached(
                "UPDATE rooms SET head = head + 1, bytes = bytes + ?2 WHERE room = ?1 RETURNING head, bytes"));
            bump.bind(1, room).bind(2, static_cast<std::int64_t>(payload.size()));
            if (!TRY(bump.step())) return fail(ErrorKind::NotFound, "комната не найдена");
            seq = bump.col_int(0);
            std::int64_t bytes = bump.col_int(1);
            TRY(bump.reset());
            auto add = TRY(db_.prepare_cached(
                "INSERT INTO frames(room, seq, type, device_id, payload) VALUES(?1, ?2, ?3, ?4, ?5)"));
            add.bind(1, room).bind(2, seq).bind(3, type).bind(4, device_id).bind(5, payload);
            TRY(add.run());
            // The oldest frames go once the room holds more than its share; the byte count is
            // kept with the room, so a room within bounds costs nothing more.
            auto drop_upto = [&](std::int64_t last) -> Status {
                auto gone = TRY(db_.prepare_cached(
                    "SELECT COALESCE(SUM(length(CAST(payload AS BLOB))), 0) FROM frames WHERE room = ?1 AND seq <= ?2"));
                gone.bind(1, room).bind(2, last);
                const std::int64_t n = TRY(gone.step()) ? gone.col_int(0) : 0;
                TRY(gone.reset());
                TRY(db_.execute("DELETE FROM frames WHERE room = ?1 AND seq <= ?2", room, last));
                TRY(db_.execute("UPDATE rooms SET bytes = bytes - ?2 WHERE room = ?1", room, n));
                bytes -= n;
                return {};
            };
            const auto cut = static_cast<std::int64_t>(limits.backlog_frames);
            if (seq - cut >= 1) TRY(drop_upto(seq - cut));
            while (bytes > static_cast<std::int64_t>(limits.backlog_bytes)) {
                const auto oldest = TRY(db_.scalar_int("SELECT MIN(seq) FROM frames WHERE room = ?1", room));
                if (oldest <= 0 || oldest >= seq) break;
                TRY(drop_upto(oldest));
            }
            return {};
        }();
        if (!s) {
            (void)run("ROLLBACK");
            return std::unexpected(s.error());
        }
        TRY(run("COMMIT"));
        return seq;
    }
    Result<std::vector<Frame>> frames_after(std::string_view room, std::int64_t since, std::int64_t& first_kept,
                                            std::int64_t& head) override {
        head = TRY(db_.scalar_int("SELECT head FROM rooms WHERE room = ?1", room));
        auto first = TRY(db_.query("SELECT MIN(seq) FROM frames WHERE room = ?1", room));
        first_kept = head + 1;
        if (TRY(first.step()) && !first.is_null(0)) first_kept = first.col_int(0);
        std::vector<Frame> out;
        auto st = TRY(db_.query(
            "SELECT seq, type, device_id, payload FROM frames WHERE room = ?1 AND seq > ?2 ORDER BY seq", room, since));
        while (TRY(st.step())) out.push_back(Frame{st.col_int(0), st.col_text(1), st.col_text(2), st.col_text(3)});
        return out;
    }
    Result<std::size_t> room_count() override {
        return static_cast<std::size_t>(TRY(db_.scalar_int("SELECT COUNT(*) FROM rooms")));
    }

private:
    db::Db db_;
};

}  // namespace

Result<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& state_dir) {
    TRY(make_private_dir(state_dir));
    auto db = TRY(db::Db::open_raw((state_dir / "relay.db").string(),
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
    TRY(db.exec_batch(R"(
        PRAGMA locking_mode = EXCLUSIVE;
        PRAGMA journal_mode = WAL;
        PRAGMA synchronous = NORMAL;
        CREATE TABLE IF NOT EXISTS rooms (room TEXT PRIMARY KEY, token_hash TEXT NOT NULL,
                                          head INTEGER NOT NULL DEFAULT 0, bytes INTEGER NOT NULL DEFAULT 0);
        CREATE TABLE IF NOT EXISTS frames (room TEXT NOT NULL, seq INTEGER NOT NULL, type TEXT NOT NULL,
                                           device_id TEXT NOT NULL, payload TEXT NOT NULL,
                                           PRIMARY KEY (room, seq)) WITHOUT ROWID;
    )"));
    return std::unique_ptr<Store>(new SqliteStore(std::move(db)));
}

Hub::Hub(std::unique_ptr<Store> store, Limits limits, Send send, Close close)
    : store_(std::move(store)), limits_(limits), send_(std::move(send)), close_(std::move(close)) {}

void Hub::opened(std::uint64_t conn, std::string remote, Clock::time_point now) {
    conns_[conn] = Conn{std::move(remote), now, std::nullopt, {}};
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
    for (auto it = failures_.begin(); it != failures_.end();) {
        auto& times = it->second;
        std::erase_if(times, [&](Clock::time_point t) { return now - t >= limits_.failure_window; });
        it = times.empty() ? failures_.erase(it) : std::next(it);
    }
}

void Hub::refuse(std::uint64_t id, const Conn& c, std::string_view reason, Clock::time_point now) {
    ++counters_.refused;
    relay::Wire w;
    w.type = "error";
    w.reason = std::string(reason);
    send_(id, relay::write_wire(w));
    if (reason == "invalid_token") failures_[c.remote].push_back(now);
    close_(id);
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
        post(conn, c, w->type, w->payload.value_or(std::string()), w->batch);
    }
    // Pongs and anything else are nothing the relay acts on.
}

void Hub::join(std::uint64_t id, Conn& c, std::string_view text, Clock::time_point now) {
    auto w = relay::read_wire(text);
    if (!w || w->type != "join") return refuse(id, c, "join_expected", now);
    auto fails = failures_.find(c.remote);
    if (fails != failures_.end() && fails->second.size() >= limits_.max_failed_joins)
        return refuse(id, c, "rate_limited", now);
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
        auto count = store_->room_count();
        if (!count || *count >= limits_.max_rooms) return refuse(id, c, "too_many_rooms", now);
        auto made = store_->bind_room(room, hash);
        if (!made) return refuse(id, c, "unavailable", now);
        if (!*made) bound = store_->room_binding(room);
        else bound = std::optional<std::string>(hash);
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
    const std::int64_t since = std::max<std::int64_t>(0, w->since.value_or(0));
    std::int64_t first_kept = 0;
    std::int64_t head = 0;
    auto missed = store_->frames_after(room, since, first_kept, head);
    if (!missed) return refuse(id, c, "unavailable", now);
    c.room = room;
    c.device_id = device;
    c.delivered = std::max(head, missed->empty() ? since : missed->back().seq);
    members.insert(id);
    ++counters_.joins;
    relay::Wire joined;
    joined.type = "joined";
    joined.seq = head;
    send_(id, relay::write_wire(joined));
    if (first_kept > since + 1 && head > since) {
        // Frames it never saw are gone: it asks the others to send everything again.
        relay::Wire behind;
        behind.type = "behind";
        behind.since = first_kept - 1;
        send_(id, relay::write_wire(behind));
    }
    for (auto& f : *missed) {
        relay::Wire d;
        d.type = f.type;
        d.device_id = f.device_id;
        if (!f.payload.empty()) d.payload = f.payload;
        d.seq = f.seq;
        send_(id, relay::write_wire(d));
    }
}

void Hub::post(std::uint64_t id, Conn& c, std::string_view type, const std::string& payload,
               std::optional<std::int64_t> batch) {
    auto seq = store_->append(*c.room, type, c.device_id, payload, limits_, id);
    if (!seq) {
        relay::Wire e;
        e.type = "error";
        e.reason = "unavailable";
        e.batch = batch;
        send_(id, relay::write_wire(e));
        return;
    }
    ++counters_.frames;
    // Kept: the sender may move on.
    relay::Wire ack;
    ack.type = "ack";
    ack.seq = *seq;
    ack.batch = batch;
    send_(id, relay::write_wire(ack));
    if (store_->shared()) return;  // it comes back through deliver_arrivals
    relay::Wire out;
    out.type = std::string(type);
    out.device_id = c.device_id;
    if (!payload.empty()) out.payload = payload;
    out.seq = *seq;
    const std::string text = relay::write_wire(out);
    auto members = rooms_.find(*c.room);
    if (members == rooms_.end()) return;
    for (std::uint64_t other : members->second) {
        if (other == id) continue;
        send_(other, text);
        ++counters_.forwarded;
    }
}

void Hub::deliver_arrivals() {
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
            // A member that joined after this frame was kept had it in its replay.
            if (c == conns_.end() || c->second.delivered >= a.frame.seq) continue;
            c->second.delivered = a.frame.seq;
            send_(other, text);
            ++counters_.forwarded;
        }
    }
}

}  // namespace tarvik::relayd
