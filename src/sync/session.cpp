#include "sync/session.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/json.h"
#include "core/overloaded.h"
#include "core/text.h"
#include "state/checkpoints.h"
#include "state/jobs.h"
#include "sync/invites.h"
#include "sync/peers.h"
#include "sync/replication.h"

namespace tarvik::sync {

namespace {

using Clock = std::chrono::steady_clock;

// The key proper is proven by the TLS handshake; a message that names one anyway must name
// this device's, compared without leaking where it differs.
bool key_field_ok(std::string_view field, std::string_view own) {
    if (field.empty()) return true;
    return field.size() == own.size() && CRYPTO_memcmp(field.data(), own.data(), own.size()) == 0;
}

// Runs `fn` on a reader connection, or on the main one when the database has no readers.
template <class F>
auto on_reader(const AppState& s, F&& fn) -> decltype(fn(std::declval<db::Db&>())) {
    if (s.readers) {
        ReaderLease lease = s.readers->lease();
        if (lease) return fn(*lease);
    }
    auto db = lock_db(s);
    return fn(*db);
}

struct Identity {
    std::string id;
    std::string name;
    std::string psk;
};

Identity own_identity(const AppState& s) {
    auto c = s.config->read();
    return {c->device_id, c->device_name, c->psk};
}

// What the pulling side may still wait, bounded by the whole session's deadline.
class Deadline {
public:
    Deadline(std::chrono::milliseconds total) : end_(Clock::now() + total) {}
    Result<std::chrono::milliseconds> wait(std::chrono::milliseconds want) const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
        if (left <= std::chrono::milliseconds(0))
            return std::unexpected(make_error(ErrorKind::Other, "превышен таймаут pull-сеанса").with(err::sync_session_timeout));
        return std::min(want, left);
    }
    Clock::time_point end() const { return end_; }

private:
    Clock::time_point end_;
};

// ---- the server's dialogue -------------------------------------------------------------

Status refuse(net::SyncChannel& ws, std::string reason) {
    TRY(send_message(ws, ServerMessage{server::Rejected{std::move(reason)}}));
    ws.close();
    return {};
}

void note_failure(net::SyncListener* listener, net::SyncChannel& ws) {
    if (listener) listener->note_failure(ws.remote_address());
}

ServerMessage answer_pull(const AppState& s, const client::Pull& p, const client::Hello& peer) {
    if (!is_sync_table(p.table)) return server::Error{fmt::format("таблица не синхронизируется: {}", p.table)};
    auto batch = on_reader(s, [&](db::Db& db) { return export_changes(db, p.table, p.since); });
    if (!batch) return server::Error{fmt::format("ошибка: {}", batch.error().display())};
    if (!batch->rows.empty()) {
        // The journal keeps what was handed out; an empty poll every ten seconds is not news.
        auto db = lock_db(s);
        (void)write_sync_log(*db, {.direction = "out",
                                   .peer_id = peer.device_id,
                                   .peer_name = peer.device_name,
                                   .table_name = p.table,
                                   .rows_sent = static_cast<std::int64_t>(batch->rows.size()),
                                   .rows_recv = 0,
                                   .status = "ok",
                                   .detail = fmt::format("ok, batch={}", batch->rows.size())});
    }
    return server::Changes{p.table, std::move(batch->rows), std::move(batch->next_since)};
}

Status pull_session(const AppState& s, net::SyncChannel& ws, const client::Hello& peer, const SessionTimes& times) {
    std::size_t new_peers_left = kMaxNewPeersPerSession;
    for (;;) {
        auto next = TRY(recv_client_message(ws, times.reply));
        if (!next) {
            ws.close();
            return {};
        }
        bool done = false;
        std::optional<ServerMessage> reply;
        std::visit(Overloaded{
                       [&](const client::Pull& p) { reply = answer_pull(s, p, peer); },
                       [&](const client::Peers& h) { merge_peer_hints(s, h.peers, new_peers_left); },
                       [&](const client::Hello&) { reply = server::Error{"повторный Hello"}; },
                       [&](const client::Join&) { reply = server::Error{"Join допустим только первым кадром"}; },
                       [&](const client::Bye&) { done = true; },
                   },
                   *next);
        if (reply) TRY(send_message(ws, *reply));
        if (done) {
            ws.close();
            return {};
        }
    }
}

// The owner's invite is the owner's word on the device that redeems it: that device is switched
// on here, also when discovery had added it disabled. One not known yet is kept without an
// address until discovery or its own hints name one that a session then proves.
void welcome_joined_device(const AppState& s, const client::Join& j, const Identity& own) {
    if (trim_white(j.device_id).empty() || j.device_id == own.id) return;
    {
        auto cfg = s.config->write();
        if (PeerInfo* known = find_peer(cfg->peers, j.device_id)) {
            known->enabled = true;
            known->learnt_at.reset();
            if (!j.device_name.empty()) known->name = j.device_name;
        } else {
            PeerInfo p;
            p.id = j.device_id;
            p.name = j.device_name;
            p.enabled = true;
            cfg->peers.push_back(std::move(p));
        }
    }
    (void)persist_sync_config(s);
}

Status answer_join(const AppState& s, net::SyncChannel& ws, net::SyncListener* listener, const client::Join& j,
                   const Identity& own) {
    if (j.version != kProtocolVersion) return refuse(ws, "неверная версия протокола");
    if (!key_field_ok(j.psk, own.psk)) {
        note_failure(listener, ws);
        return refuse(ws, "неверный PSK");
    }
    std::optional<std::string> reason;
    server::JoinGrant grant{own.id, own.name, std::nullopt, std::nullopt};
    {
        auto db = lock_db(s);
        auto invite = TRY(find_invite_by_token(*db, trim_white(j.token)));
        if (!invite) {
            reason = "приглашение не найдено";
        } else if (auto why = check_invite_usable(*invite)) {
            reason = std::move(why);
        } else if (auto role_why = TRY(invite_role_refusal(*db, *invite))) {
            reason = std::move(role_why);
        } else {
            if (j.consume) TRY(mark_invite_accepted(*db, invite->id));
            grant.role_name = invite->role_name;
            std::string email = trim_white(invite->invited_email);
            if (!email.empty()) grant.email = std::move(email);
        }
    }
    if (reason) {
        // Guessing tokens costs the guesser its turn like a wrong key does.
        if (*reason == "приглашение не найдено") note_failure(listener, ws);
        return refuse(ws, *reason);
    }
    if (j.consume) welcome_joined_device(s, j, own);
    TRY(send_message(ws, ServerMessage{std::move(grant)}));
    ws.close();
    return {};
}

std::string url_of(std::string_view address) { return net::sync_url(address); }

}  // namespace

// ---- transport with the message readers ------------------------------------------------

Status send_message(net::SyncChannel& ws, const ClientMessage& m) { return ws.send_text(to_json(m)); }
Status send_message(net::SyncChannel& ws, const ServerMessage& m) { return ws.send_text(to_json(m)); }

Result<std::optional<ClientMessage>> recv_client_message(net::SyncChannel& ws, std::chrono::milliseconds timeout) {
    auto text = TRY(ws.recv_text(timeout));
    if (!text) return std::optional<ClientMessage>{};
    auto m = read_client_message(*text);
    if (!m) return fail(ErrorKind::Other, fmt::format("битый JSON: {}", m.error().message));
    return std::optional<ClientMessage>{std::move(*m)};
}

Result<std::optional<ServerMessage>> recv_server_message(net::SyncChannel& ws, std::chrono::milliseconds timeout) {
    auto text = TRY(ws.recv_text(timeout));
    if (!text) return std::optional<ServerMessage>{};
    auto m = read_server_message(*text);
    if (!m) return fail(ErrorKind::Other, fmt::format("битый JSON: {}", m.error().message));
    return std::optional<ServerMessage>{std::move(*m)};
}

// ---- the server ------------------------------------------------------------------------

Status serve_sync_session(const AppState& s, net::SyncChannel& ws, net::SyncListener* listener,
                          const SessionTimes& times) {
    const Identity own = own_identity(s);
    auto first = TRY(recv_client_message(ws, times.reply));
    if (!first) return {};
    if (auto* hello = std::get_if<client::Hello>(&*first)) {
        if (hello->version != kProtocolVersion || !key_field_ok(hello->psk, own.psk)) {
            note_failure(listener, ws);
            return refuse(ws, "неверная версия протокола или PSK");
        }
        TRY(send_message(ws, ServerMessage{server::Welcome{own.id, own.name}}));
        std::vector<PeerHint> hints;
        {
            auto c = s.config->read();
            hints = build_peer_hints(*c);
        }
        TRY(send_message(ws, ServerMessage{server::Peers{std::move(hints)}}));
        return pull_session(s, ws, *hello, times);
    }
    if (auto* join = std::get_if<client::Join>(&*first)) return answer_join(s, ws, listener, *join, own);
    return refuse(ws, "ожидался Hello или Join");
}

Result<std::shared_ptr<net::SyncListener>> start_lan_server(const AppState& s, std::uint16_t port,
                                                            std::string bind_host) {
    // The listener outlives every session it runs (stopping it waits for them), so sessions
    // may hold it by a plain pointer, set once it exists.
    auto self = std::make_shared<std::atomic<net::SyncListener*>>(nullptr);
    net::SyncListener::Options o;
    o.bind_host = std::move(bind_host);
    o.port = port;
    o.key = [s] { return s.config->read()->psk; };
    auto listener = TRY(net::SyncListener::start(std::move(o), [s, self](net::SyncSocket& ws) {
        (void)serve_sync_session(s, ws, self->load());
    }));
    self->store(listener.get());
    return listener;
}

// ---- the pulling side ------------------------------------------------------------------

namespace {

Result<std::optional<ServerMessage>> recv_in_time(net::SyncChannel& ws, const Deadline& d, const SessionTimes& t) {
    auto wait = TRY(d.wait(t.reply));
    return recv_server_message(ws, wait);
}

// One table drained: pulls until the peer has nothing after the cursor. Returns rows applied.
// The next pull goes out before the batch in hand is applied, so the peer reads its next rows
// while this device writes the last ones. A batch with rows held back (this peer's kept rows
// are at their cap) ends the table without moving the cursor, so those rows come again.
Result<std::uint64_t> pull_table(const AppState& s, net::SyncChannel& ws, const PeerInfo& peer,
                                 const std::string& table, const Deadline& d, const SessionTimes& t,
                                 std::size_t& new_peers_left) {
    std::optional<std::string> since;
    const std::string own_device = s.config->read()->device_id;
    {
        auto db = lock_db(s);
        since = TRY(load_watermark(*db, peer.id, table));
    }
    std::uint64_t applied = 0;
    bool held = false;
    TRY(d.wait(t.reply));
    TRY(send_message(ws, ClientMessage{client::Pull{table, since}}));
    for (;;) {
        const std::optional<std::string> pulled_after = since;  // the cursor the batch awaited was asked after
        std::optional<server::Changes> changes;
        while (!changes) {
            auto reply = TRY(recv_in_time(ws, d, t));
            if (!reply)
                return std::unexpected(make_error(ErrorKind::Sync, "соединение закрыто пиром").with(err::sync_closed_by_peer));
            Status bad = std::visit(
                Overloaded{
                    [&](server::Changes& c) -> Status {
                        if (c.table != table)
                            return fail(ErrorKind::Sync, fmt::format("пир прислал таблицу {}, ожидали {}", c.table, table));
                        changes = std::move(c);
                        return {};
                    },
                    [&](server::Peers& h) -> Status {
                        merge_peer_hints(s, h.peers, new_peers_left);
                        TRY(send_message(ws, ClientMessage{client::Pull{table, since}}));
                        return {};
                    },
                    [&](server::Welcome&) -> Status { return fail(ErrorKind::Sync, "повторный Welcome от пира"); },
                    [&](server::Rejected& r) -> Status {
                        return std::unexpected(make_error(ErrorKind::Sync, fmt::format("пир отклонил: {}", r.reason))
                                                   .with(err::sync_peer_refused, {{"reason", r.reason}}));
                    },
                    [&](server::Error& e) -> Status {
                        return fail(ErrorKind::Sync, fmt::format("пир вернул ошибку по таблице {}: {}", table, e.message));
                    },
                    [&](server::JoinGrant&) -> Status {
                        return fail(ErrorKind::Sync, "неожиданный JoinGrant во время pull");
                    },
                },
                *reply);
            TRY(std::move(bad));
        }
        if (held) return applied;  // the reply already asked for, read and left
        const bool more = !changes->rows.empty() && changes->next_since && !changes->next_since->empty();
        if (more) {
            since = changes->next_since;
            TRY(send_message(ws, ClientMessage{client::Pull{table, since}}));
        }
        // The batch is written in parts, each under a hold of its own, so no hold is long; the
        // cursor moves with the last part, and a pull that stops half way takes the batch again
        // (last-writer-wins makes the repeat harmless).
        const std::size_t received = changes->rows.size();
        const ReadAhead ahead(s, table, changes->rows);
        ApplyOutcome out;
        for (std::size_t from = 0; from < received || from == 0; from += kApplyPartRows) {
            const std::size_t to = std::min(received, from + kApplyPartRows);
            const auto rows = changes->rows.begin();
            std::vector<json::Json> part(std::make_move_iterator(rows + static_cast<std::ptrdiff_t>(from)),
                                         std::make_move_iterator(rows + static_cast<std::ptrdiff_t>(to)));
            auto db = ahead.lock_part(s, from / kApplyPartRows);
            add_outcome(out, TRY(apply_changes(*db, table, part, peer.id, own_device, !more && to == received)));
            if (to < received) continue;
            held = out.held_back > 0;
            if (!held && changes->next_since && !changes->next_since->empty()) {
                // A restore that swapped the file under this pull dropped its cursors: the rows
                // before this batch are not in it, so the table starts again at the next pull.
                if (TRY(load_watermark(*db, peer.id, table)) != pulled_after)
                    return fail(ErrorKind::Sync, "база данных восстановлена из копии во время синхронизации: "
                                                 "таблица будет получена заново");
                TRY(store_watermark(*db, peer.id, table, *changes->next_since));
            }
            if (received > 0)
                TRY(write_sync_log(*db, {.direction = "in",
                                         .peer_id = peer.id,
                                         .peer_name = peer.name,
                                         .table_name = table,
                                         .rows_sent = 0,
                                         .rows_recv = static_cast<std::int64_t>(received),
                                         .status = out.failed == 0 ? "ok" : "errors",
                                         .detail = fmt::format("applied={} skipped={} failed={} waiting={}{}",
                                                               out.applied, out.skipped, out.failed, out.waiting,
                                                               held ? fmt::format(" held={}", out.held_back) : "")}));
            applied += out.applied;
        }
        if (!more) return applied;
        TRY(d.wait(t.reply));
    }
}

}  // namespace

namespace {

// Says hello and takes the welcome, which must come from `peer`.
Status greet(net::SyncChannel& ws, const PeerInfo& peer, const std::string& url, const Identity& own,
             const Deadline& deadline, const SessionTimes& times) {
    TRY(send_message(ws, ClientMessage{client::Hello{kProtocolVersion, own.id, own.name, ""}}));
    auto hello_reply = TRY(recv_in_time(ws, deadline, times));
    if (hello_reply) {
        if (auto* r = std::get_if<server::Rejected>(&*hello_reply))
            return std::unexpected(make_error(ErrorKind::Sync, fmt::format("пир {} отклонил соединение: {}", url, r->reason))
                                       .with(err::sync_peer_refused, {{"reason", r->reason}}));
    }
    auto* welcome = hello_reply ? std::get_if<server::Welcome>(&*hello_reply) : nullptr;
    if (!welcome)
        return fail(ErrorKind::Sync,
                    fmt::format("пир {} прислал неожиданное сообщение: {}", url, render_server_message(hello_reply)));
    // Whoever holds the key could answer at a stale address; only the device the user added counts.
    if (welcome->server_id != peer.id)
        return std::unexpected(make_error(ErrorKind::Sync, fmt::format("по адресу {} отвечает другое устройство ({}), "
                                                                       "ожидалось {}",
                                                                       url, welcome->server_id, peer.id))
                                   .with(err::sync_other_device, {{"url", url}}));
    return {};
}

// Connects to `addr` with `key` and greets `peer` there.
Result<net::SyncSocket> open_pull(const PeerInfo& peer, const std::string& addr, const std::string& key,
                                  const Identity& own, const Deadline& deadline, const SessionTimes& times) {
    auto ws = TRY(net::SyncSocket::connect(addr, key, TRY(deadline.wait(times.connect))));
    // A peer that keeps pinging restarts each wait; the session as a whole still ends in time.
    ws.set_deadline(deadline.end());
    TRY(greet(ws, peer, url_of(addr), own, deadline, times));
    return ws;
}

// The session after the welcome: hints both ways, every table drained, the kept rows retried, bye.
Result<std::uint64_t> pull_after_welcome(JobControl* job, const AppState& s, net::SyncChannel& ws, const PeerInfo& peer,
                                         const std::string& url, const Identity& own, const Deadline& deadline,
                                         const SessionTimes& times) {
    std::size_t new_peers_left = kMaxNewPeersPerSession;
    std::vector<PeerHint> hints;
    {
        auto c = s.config->read();
        hints = build_peer_hints(*c);
    }
    TRY(send_message(ws, ClientMessage{client::Peers{std::move(hints)}}));
    auto peers_reply = TRY(recv_in_time(ws, deadline, times));
    auto* theirs = peers_reply ? std::get_if<server::Peers>(&*peers_reply) : nullptr;
    if (!theirs)
        return fail(ErrorKind::Sync,
                    fmt::format("пир {} не прислал список пиров: {}", url, render_server_message(peers_reply)));
    merge_peer_hints(s, theirs->peers, new_peers_left);

    std::uint64_t applied = 0;
    const auto& tables = sync_tables();
    for (std::size_t i = 0; i < tables.size(); ++i) {
        // Between tables: each batch before is written whole with the cursor after it, so a
        // stop here leaves nothing half-done and the next pull goes on from there.
        if (job) {
            job->progress(i, tables.size(), "pulling");
            TRY(job->check());
        }
        applied += TRY(pull_table(s, ws, peer, tables[i], deadline, times, new_peers_left));
    }
    if (job) job->progress(tables.size(), tables.size(), "pulling");
    {
        // Rows refused earlier (a parent that had not arrived yet) get their next chance now
        // that this peer's tables are all in.
        auto db = lock_db(s);
        applied += TRY(retry_pending(*db, peer.id, own.id)).applied;
    }
    (void)send_message(ws, ClientMessage{client::Bye{}});
    ws.close();
    return applied;
}

// After a session: the candidate address it proved becomes the peer's address; one that failed
// is forgotten, so a forged announcement costs one attempt.
void settle_candidate(const AppState& s, const PeerInfo& peer, const std::string& candidate, bool proved) {
    bool moved = false;
    {
        auto c = s.config->write();
        PeerInfo* p = find_peer(c->peers, peer.id);
        if (!p) return;
        if (proved && p->addr != candidate) {
            p->addr = candidate;
            moved = true;
        }
        if (proved || p->candidate_addr == candidate) p->candidate_addr.reset();
    }
    if (moved) (void)persist_sync_config(s);
}

}  // namespace

Result<std::uint64_t> pull_from_peer(const AppState& s, const PeerInfo& peer, const SessionTimes& times, JobControl* job) {
    const Deadline deadline(times.session);
    std::string key;
    Identity own;
    {
        auto c = s.config->read();
        own = {c->device_id, c->device_name, c->psk};
        key = key_for_peer(peer, *c);
    }
    // The network's word on where the peer is now is tried first; the stored address stays the
    // fallback until a keyed session at the new one succeeds.
    std::optional<std::string> candidate;
    if (peer.candidate_addr && !trim_white(*peer.candidate_addr).empty() && *peer.candidate_addr != peer.addr)
        candidate = peer.candidate_addr;
    std::optional<net::SyncSocket> opened;
    std::string used = peer.addr;
    if (candidate) {
        auto at_candidate = open_pull(peer, *candidate, key, own, deadline, times);
        if (at_candidate) {
            opened = std::move(*at_candidate);
            used = *candidate;
        } else {
            settle_candidate(s, peer, *candidate, false);
            if (trim_white(peer.addr).empty()) return std::unexpected(std::move(at_candidate.error()));
        }
    }
    if (!opened) opened = TRY(open_pull(peer, peer.addr, key, own, deadline, times));
    const std::uint64_t applied = TRY(pull_after_welcome(job, s, *opened, peer, url_of(used), own, deadline, times));
    if (used != peer.addr) settle_candidate(s, peer, used, true);
    return applied;
}

Result<std::uint64_t> pull_over_channel(const AppState& s, net::SyncChannel& channel, const PeerInfo& peer,
                                        std::string_view where, const SessionTimes& times) {
    const Deadline deadline(times.session);
    const Identity own = own_identity(s);
    channel.set_deadline(deadline.end());
    const std::string url(where);
    TRY(greet(channel, peer, url, own, deadline, times));
    return pull_after_welcome(nullptr, s, channel, peer, url, own, deadline, times);
}

struct ReadAhead::Progress {
    std::mutex m;
    std::condition_variable cv;
    std::size_t read = 0;  // parts
    bool ended = false;
    std::atomic<bool> stop{false};
};

ReadAhead::ReadAhead(const AppState& s, std::string_view table, const std::vector<json::Json>& rows) {
    // A batch written in one part gives the reading no time to get ahead.
    if (!s.readers || rows.size() <= kApplyPartRows) return;
    std::vector<References> parts;
    for (std::size_t from = 0; from < rows.size(); from += kApplyPartRows)
        parts.push_back(references_of(table, rows, from, from + kApplyPartRows));
    auto progress = std::make_shared<Progress>();
    try {
        reading_ = std::thread([readers = s.readers, parts = std::move(parts), progress] {
            if (ReaderLease lease = readers->lease()) {
                for (const References& refs : parts) {
                    if (progress->stop.load(std::memory_order_relaxed)) break;
                    read_references(*lease, refs);
                    {
                        std::lock_guard lock(progress->m);
                        ++progress->read;
                    }
                    progress->cv.notify_all();
                }
            }
            {
                std::lock_guard lock(progress->m);
                progress->ended = true;
            }
            progress->cv.notify_all();
        });
        progress_ = std::move(progress);
    } catch (const std::system_error&) {
        // No thread to spare: the write looks its references up itself.
    }
}

Guarded<db::Db>::Guard ReadAhead::lock_part(const AppState& s, std::size_t part) const {
    if (progress_) {
        assert_database_not_held("the read-ahead of a received batch");
        std::unique_lock lock(progress_->m);
        progress_->cv.wait_for(lock, std::chrono::seconds(2),
                               [&] { return progress_->ended || progress_->read > part; });
    }
    return s.checkpoints ? s.checkpoints->lock_part(s) : lock_db(s);
}

ReadAhead::~ReadAhead() {
    if (progress_) progress_->stop.store(true, std::memory_order_relaxed);
    if (reading_.joinable()) reading_.join();
}

namespace {
constexpr std::string_view kLinkWithoutKey =
    "в ссылке нет ключа синхронизации: попросите владельца прислать ссылку-приглашение заново";
}  // namespace

Result<server::JoinGrant> join_host(const AppState& s, std::string_view address, std::string_view token,
                                    const std::optional<std::string>& key, bool consume, const SessionTimes& times) {
    // This device's own key is never offered to a host that a link names: whoever crafts the
    // link would get an opening keyed with it, to test guesses against at leisure.
    if (!key || key->empty()) return std::unexpected(validation_error(kLinkWithoutKey));
    const Identity own = own_identity(s);
    const std::string addr = trim_white(address);
    const std::string url = url_of(addr);
    const Deadline deadline(times.session);
    auto ws = TRY(net::SyncSocket::connect(addr, *key, times.connect));
    ws.set_deadline(deadline.end());
    TRY(send_message(ws, ClientMessage{client::Join{kProtocolVersion, own.id, own.name, "", trim_white(token),
                                                    consume}}));
    auto reply = TRY(recv_server_message(ws, times.reply));
    Result<server::JoinGrant> result = fail(ErrorKind::Other, "");
    if (reply && std::holds_alternative<server::JoinGrant>(*reply)) {
        result = std::get<server::JoinGrant>(std::move(*reply));
    } else if (reply && std::holds_alternative<server::Rejected>(*reply)) {
        result = fail(ErrorKind::Other, std::get<server::Rejected>(*reply).reason);
    } else if (reply && std::holds_alternative<server::Error>(*reply)) {
        result = fail(ErrorKind::Other, std::get<server::Error>(*reply).message);
    } else {
        result = fail(ErrorKind::Other,
                      fmt::format("хост {} прислал неожиданное сообщение: {}", url, render_server_message(reply)));
    }
    (void)send_message(ws, ClientMessage{client::Bye{}});
    ws.close();
    return result;
}

}  // namespace tarvik::sync
