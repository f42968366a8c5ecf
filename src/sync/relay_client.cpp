#include "sync/relay_client.h"

#include <charconv>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/locks.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "net/relay_socket.h"
#include "net/relay_wire.h"
#include "state/task.h"
#include "sync/replication.h"
#include "sync/session.h"

namespace tarvik::sync {

namespace {

using Clock = std::chrono::steady_clock;
using json::Json;

constexpr std::string_view kPeerName = "cloud-relay";
// Where the last applied frame number of the room is kept, beside the tables' cursors.
constexpr std::string_view kSeqKey = "#relay-seq";
// Rows this device took from the relay, so they are not sent back to it.
constexpr std::size_t kEchoMemory = 200000;
// Envelopes sent and not yet acknowledged, at most: the relay keeps and forwards one while the
// next is read and sealed, and a lost connection sends at most these again.
constexpr std::size_t kWindow = 8;

struct Params {
    std::string url;
    std::string room;
    std::string token;
    std::string device_id;
    std::string ca_file;
    relay::RoomKey key{};
};

std::string echo_key(std::string_view table, const Json& row) {
    auto text = [&](const char* k) -> std::string {
        auto it = row.find(k);
        return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return fmt::format("{}|{}|{}|{}", table, text("record_uid"), text("updated_utc"), text("device_id"));
}

}  // namespace

std::chrono::milliseconds relay_backoff(unsigned n) {
    const unsigned step = std::min(std::max(n, 1u), 7u) - 1;
    const auto base = std::chrono::milliseconds(std::min<long>(1000L << step, 60000L));
    static thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<long> jitter(0, base.count() / 10);
    return base + std::chrono::milliseconds(jitter(rng));
}

std::string relay_peer_id(std::string_view room) { return fmt::format("relay:{}", room); }

class RelayClient : public std::enable_shared_from_this<RelayClient> {
public:
    RelayClient(AppState s, Params p, RelayTiming t) : s_(std::move(s)), p_(std::move(p)), t_(std::move(t)) {
        if (!t_.backoff) t_.backoff = relay_backoff;
        peer_id_ = relay_peer_id(p_.room);
        // A client is made only to be started: the state its maker reports is the first attempt.
        auto st = status_.lock();
        st->state = "connecting";
    }

    void start() {
        std::weak_ptr<RelayClient> weak = shared_from_this();
        task_ = BackgroundTask::start(s_, TaskOptions{.name = "relay"}, [weak](TaskRun& run) -> TaskDue {
            auto self = weak.lock();
            if (!self) return std::nullopt;
            return self->step(run);
        });
    }

    void stop() {
        {
            auto st = status_.lock();
            st->state = "stopped";
        }
        if (task_) task_->stop();
        task_.reset();
        // The task has ended: its connection is nobody else's now.
        conn_.reset();
    }

    RelayClientStatus status() const { return *status_.lock(); }

private:
    struct Inbox {
        std::deque<std::string> frames;
        bool closed = false;
        std::string closed_reason;
    };
    // A batch of a table in send order; one made only of echoes is sent to nobody and counts
    // as acknowledged at once, so the cursor passes it only together with the batches before it.
    struct InFlight {
        std::string table;
        std::string cursor;
        std::size_t rows = 0;
        bool acked = false;
    };

    void set_status(const std::function<void(RelayClientStatus&)>& f) {
        auto st = status_.lock();
        f(*st);
    }

    TaskDue step(TaskRun& run) {
        if (run.stopping()) return std::nullopt;
        if (!connected_) {
            // Woken early (by the last connection's leftovers): the wait is not over.
            if (retry_at_ > Clock::now()) return retry_at_;
            if (!connect()) return retry_at_;
        }
        handle_inbox();
        if (!connected_) return retry_at_;
        if (joined_ && n_ > 0 && Clock::now() - joined_at_ >= t_.settled) n_ = 0;
        if (joined_ && Clock::now() >= cycle_at_) cycle();
        return joined_ ? std::min(cycle_at_, Clock::now() + t_.settled) : Clock::now() + t_.connect_timeout;
    }

    bool connect() {
        set_status([&](RelayClientStatus& st) {
            st.attempts = n_;
            st.state = n_ == 0 && !ever_connected_ ? "connecting" : "reconnecting";
        });
        {
            auto in = inbox_.lock();
            *in = Inbox{};
        }
        std::weak_ptr<RelayClient> weak = shared_from_this();
        net::RelayConnection::Handlers h;
        h.on_text = [weak](std::string text) {
            auto self = weak.lock();
            if (!self) return;
            self->inbox_.lock()->frames.push_back(std::move(text));
            if (self->task_) self->task_->wake();
        };
        h.on_closed = [weak](std::string reason) {
            auto self = weak.lock();
            if (!self) return;
            {
                auto in = self->inbox_.lock();
                in->closed = true;
                in->closed_reason = std::move(reason);
            }
            if (self->task_) self->task_->wake();
        };
        auto conn = net::RelayConnection::open(p_.url, p_.ca_file, t_.connect_timeout, std::move(h));
        if (!conn) {
            ++n_;
            const std::string why = conn.error().message;
            set_status([&](RelayClientStatus& st) {
                st.state = "reconnecting";
                st.attempts = n_;
                st.last_error = why;
            });
            retry_at_ = Clock::now() + t_.backoff(n_);
            return false;
        }
        conn_ = *conn;
        connected_ = true;
        joined_ = false;
        in_flight_.clear();
        next_cursor_.clear();
        relay::Wire join;
        join.type = "join";
        join.room = p_.room;
        join.device_id = p_.device_id;
        join.token = p_.token;
        auto since = last_seq();
        if (!since) {
            // A cursor that cannot be read is never taken for 0: that would replay the whole room.
            log_warn("{}", since.error().message);
            end_connection(since.error().message, n_ + 1);
            return false;
        }
        join.since = *since;
        if (!conn_->send(relay::write_wire(join))) {
            end_connection("релей: не удалось отправить join", 1);
            return false;
        }
        return true;
    }

    Result<std::int64_t> last_seq() {
        auto db = lock_db(s_);
        auto w = load_watermark(*db, peer_id_, kSeqKey);
        if (!w)
            return std::unexpected(make_error(
                ErrorKind::Sync, fmt::format("релей: номер последнего кадра не прочитан: {}", w.error().display())));
        if (!*w) return 0;
        std::int64_t seq = 0;
        const std::string& text = **w;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seq);
        if (ec != std::errc() || end != text.data() + text.size() || seq < 0)
            return std::unexpected(make_error(
                ErrorKind::Sync, fmt::format("релей: сохранённый номер последнего кадра не читается: «{}»", text)));
        return seq;
    }

    void end_connection(std::string error, unsigned next_n) {
        conn_.reset();
        connected_ = false;
        joined_ = false;
        in_flight_.clear();
        next_cursor_.clear();
        n_ = next_n;
        set_status([&](RelayClientStatus& st) {
            st.state = "reconnecting";
            if (error.empty())
                st.last_error.reset();
            else
                st.last_error = error;
        });
        retry_at_ = Clock::now() + t_.backoff(n_);
    }

    void handle_inbox() {
        for (;;) {
            std::string text;
            bool closed = false;
            std::string reason;
            {
                auto in = inbox_.lock();
                if (!in->frames.empty()) {
                    text = std::move(in->frames.front());
                    in->frames.pop_front();
                } else if (in->closed) {
                    closed = true;
                    reason = in->closed_reason;
                } else {
                    return;
                }
            }
            if (closed) {
                end_connection(reason.empty() ? std::string() : "релей: ошибка чтения: " + reason, 1);
                return;
            }
            auto w = relay::read_wire(text);
            if (!w) continue;
            if (w->type == "joined") {
                joined_ = true;
                ever_connected_ = true;
                joined_at_ = Clock::now();
                cycle_at_ = Clock::now();
                set_status([](RelayClientStatus& st) {
                    st.state = "connected";
                    st.attempts = 0;
                    st.last_error.reset();
                });
            } else if (w->type == "error") {
                if (w->reason == "invalid_token") {
                    end_connection("join отклонён: invalid_token", 7);
                    return;
                }
            } else if (w->type == "ping") {
                conn_->send(std::string(relay::kPong));
            } else if (w->type == "data") {
                receive(*w);
            } else if (w->type == "ack") {
                acknowledged(*w);
            } else if (w->type == "behind") {
                // What this device missed is gone from the relay: the others send all again.
                relay::Wire ask;
                ask.type = "resend";
                conn_->send(relay::write_wire(ask));
            } else if (w->type == "resend") {
                if (w->device_id != p_.device_id) resend_all(w->seq);
            }
        }
    }

    void note_seq(db::Db& db, std::optional<std::int64_t> seq) {
        if (!seq) return;
        if (auto kept = store_watermark(db, peer_id_, kSeqKey, std::to_string(*seq)); !kept)
            log_warn("релей: номер кадра {} не сохранён: {}", *seq, kept.error().display());
    }

    void receive(const relay::Wire& w) {
        ++cycle_recv_;
        const std::string device = w.device_id.value_or(std::string());
        auto plain = relay::open_payload(p_.key, p_.room, device, w.payload.value_or(std::string()));
        if (!plain) {
            set_status([](RelayClientStatus& st) { ++st.dropped_frames; });
            auto db = lock_db(s_);
            note_seq(*db, w.seq);
            return;
        }
        std::string env_device, table;
        Json rows;
        if (!relay::read_envelope(*plain, env_device, table, rows) || !is_sync_table(table)) {
            auto db = lock_db(s_);
            note_seq(*db, w.seq);
            return;
        }
        std::vector<Json> list;
        list.reserve(rows.size());
        for (auto& r : rows) {
            if (r.is_object()) remember_echo(table, r);
            list.push_back(std::move(r));
        }
        // An envelope is written in parts, each under a hold of its own, so no hold is long; a
        // frame that stops half way comes again (its number is kept after the last part) and
        // last-writer-wins makes the repeat harmless.
        const ReadAhead ahead(s_, table, list);
        ApplyOutcome out;
        for (std::size_t from = 0; from < list.size() || from == 0; from += kApplyPartRows) {
            const std::size_t to = std::min(list.size(), from + kApplyPartRows);
            const std::vector<Json> part(list.begin() + static_cast<std::ptrdiff_t>(from),
                                         list.begin() + static_cast<std::ptrdiff_t>(to));
            const bool last = to == list.size();
            auto db = ahead.lock_part(s_, from / kApplyPartRows);
            const auto quiet = last_change_if_all_sent(*db, table);
            auto applied = apply_changes(*db, table, part, peer_id_, p_.device_id, last);
            if (!applied) {
                note_seq(*db, w.seq);
                return;
            }
            add_outcome(out, std::move(*applied));
            if (quiet) pass_own_echoes(*db, table, *quiet, part);
            if (!last) continue;
            (void)write_sync_log(*db, {.direction = "in",
                                       .peer_id = peer_id_,
                                       .peer_name = std::string(kPeerName),
                                       .table_name = table,
                                       .rows_sent = 0,
                                       .rows_recv = static_cast<std::int64_t>(list.size()),
                                       .status = out.failed ? "partial" : "ok",
                                       .detail = out.errors.empty() ? std::string() : out.errors.front()});
            note_seq(*db, w.seq);
            break;
        }
        cycle_applied_ += out.applied;
        cycle_skipped_ += out.skipped;
        set_status([&](RelayClientStatus& st) {
            st.applied_rows += static_cast<std::int64_t>(out.applied);
            ++st.recv_frames;
        });
        if (out.applied && s_.app) {
            Json payload = {{"room", p_.room}, {"applied", out.applied}};
            s_.app->emit("sync://updated", payload);
        }
    }

    // The table's last change number when every change of it before has been sent and
    // acknowledged; none while a batch of it is on its way.
    std::optional<std::int64_t> last_change_if_all_sent(db::Db& db, const std::string& table) {
        for (const auto& [id, f] : in_flight_)
            if (f.table == table) return std::nullopt;
        std::optional<std::string> cursor;
        if (auto known = sent_cursor_.find(table); known != sent_cursor_.end()) {
            cursor = known->second;
        } else {
            auto stored = load_watermark(db, peer_id_, table);
            if (!stored) return std::nullopt;
            cursor = *stored;
        }
        auto top = db.scalar_int(fmt::format("SELECT COALESCE(MAX(sync_seq), 0) FROM \"{}\"", table));
        if (!top) return std::nullopt;
        std::int64_t at = 0;
        if (cursor && !cursor->empty()) {
            try {
                at = std::stoll(*cursor);
            } catch (...) {
                return std::nullopt;
            }
        }
        return at >= *top ? std::optional<std::int64_t>(*top) : std::nullopt;
    }

    // Every change of the table after `before` is then one the relay just brought, written under
    // this same hold: the cursor passes them, rather than reading them back only to leave them out.
    void pass_own_echoes(db::Db& db, const std::string& table, std::int64_t before, const std::vector<Json>& rows) {
        auto top = db.scalar_int(fmt::format("SELECT COALESCE(MAX(sync_seq), 0) FROM \"{}\"", table));
        if (!top || *top <= before) return;
        const std::string cursor = std::to_string(*top);
        if (auto kept = store_watermark(db, peer_id_, table, cursor); !kept) {
            log_warn("релей: курсор таблицы {} не сохранён: {}", table, kept.error().display());
            return;
        }
        sent_cursor_[table] = cursor;
        next_cursor_[table] = cursor;
        for (const auto& r : rows)
            if (r.is_object()) echoes_.erase(echo_key(table, r));
    }

    void remember_echo(std::string_view table, const Json& row) {
        if (echoes_.size() >= kEchoMemory) echoes_.clear();
        echoes_.insert(echo_key(table, row));
    }

    void acknowledged(const relay::Wire& w) {
        if (!w.batch) return;
        auto it = in_flight_.find(*w.batch);
        if (it == in_flight_.end() || it->second.acked) return;
        it->second.acked = true;
        const bool full = it->second.rows >= kBatchSize;
        settle(it->second.table);
        // A full batch: the rest of the table follows at once, as do the tables a full window held back.
        if (full || stalled_) cycle_at_ = Clock::now();
    }

    std::size_t unacknowledged() const {
        std::size_t n = 0;
        for (const auto& [id, f] : in_flight_) n += !f.acked;
        return n;
    }

    // Moves the table's cursor past its acknowledged batches up to the first one still
    // unacknowledged: a later acknowledgement never lets the cursor pass a batch that may be lost.
    // The table by value: the batch that names it is erased here.
    void settle(std::string table) {
        std::optional<std::string> cursor;
        std::size_t rows = 0, frames = 0;
        for (auto it = in_flight_.begin(); it != in_flight_.end();) {
            if (it->second.table != table) {
                ++it;
                continue;
            }
            if (!it->second.acked) break;
            cursor = it->second.cursor;
            rows += it->second.rows;
            frames += it->second.rows > 0;
            it = in_flight_.erase(it);
        }
        if (!cursor) return;
        {
            auto db = lock_db(s_);
            if (auto kept = store_watermark(*db, peer_id_, table, *cursor); !kept) {
                log_warn("релей: курсор таблицы {} не сохранён: {}", table, kept.error().display());
                return;
            }
            if (rows)
                (void)write_sync_log(*db, {.direction = "out",
                                           .peer_id = peer_id_,
                                           .peer_name = std::string(kPeerName),
                                           .table_name = table,
                                           .rows_sent = static_cast<std::int64_t>(rows),
                                           .rows_recv = 0,
                                           .status = "ok",
                                           .detail = {}});
        }
        sent_cursor_[table] = *cursor;
        set_status([&](RelayClientStatus& st) { st.sent_batches += static_cast<std::int64_t>(frames); });
    }

    void resend_all(std::optional<std::int64_t>) {
        auto db = lock_db(s_);
        for (const auto& table : sync_tables()) (void)db->execute(
            "DELETE FROM sync_watermarks WHERE peer_id = ?1 AND table_name = ?2", peer_id_, table);
        sent_cursor_.clear();
        next_cursor_.clear();
        cycle_at_ = Clock::now();
    }

    // Reads with a reader of its own when the state has one, so the sending side does not hold
    // the database others write through.
    Result<ChangeBatch> read_batch(const std::string& table, const std::optional<std::string>& since) {
        if (s_.readers) {
            ReaderLease lease = s_.readers->lease();
            if (lease) return export_changes(*lease, table, since);
        }
        auto db = lock_db(s_);
        return export_changes(*db, table, since);
    }

    // Where the table's next batch starts: after the last one sent on this connection, else at
    // the acknowledged cursor.
    std::optional<std::optional<std::string>> next_since(const std::string& table) {
        if (auto sent = next_cursor_.find(table); sent != next_cursor_.end()) return sent->second;
        if (auto known = sent_cursor_.find(table); known != sent_cursor_.end()) return known->second;
        auto db = lock_db(s_);
        auto w = load_watermark(*db, peer_id_, table);
        if (!w) return std::nullopt;
        return *w;
    }

    void cycle() {
        cycle_at_ = Clock::now() + t_.cycle;
        std::size_t sent_now = 0;
        stalled_ = false;
        bool failed = false;
        // Tables go one after the other, parents first: the next starts only once this one has
        // nothing more to send, so a member applies a row after the rows it refers to.
        for (const auto& table : sync_tables()) {
            bool drained = false;
            while (!drained && connected_ && unacknowledged() < kWindow) {
                auto since = next_since(table);
                if (!since) {
                    failed = true;
                    break;
                }
                Result<ChangeBatch> batch = read_batch(table, *since);
                if (!batch) {
                    log_warn("релей: не удалось прочитать изменения {}: {}", table, batch.error().display());
                    failed = true;
                    break;
                }
                if (batch->rows.empty() || !batch->next_since) {
                    drained = true;
                    break;
                }
                drained = batch->rows.size() < kBatchSize;
                std::string rows_text = "[";
                std::size_t sent = 0;
                for (const auto& r : batch->rows) {
                    if (echoes_.erase(echo_key(table, r))) continue;
                    if (sent++) rows_text += ',';
                    rows_text += r.dump(-1, ' ', false, Json::error_handler_t::replace);
                }
                rows_text += ']';
                next_cursor_[table] = *batch->next_since;
                const std::int64_t id = ++batch_no_;
                if (sent == 0) {
                    // Only rows that came from the relay: nothing goes back, the cursor moves on
                    // with the batches before it.
                    in_flight_[id] = InFlight{table, *batch->next_since, 0, true};
                    settle(table);
                    continue;
                }
                const std::string envelope = relay::write_envelope(p_.device_id, table, rows_text);
                relay::Wire d;
                d.type = "data";
                d.room = p_.room;
                d.device_id = p_.device_id;
                d.payload = relay::seal_payload(p_.key, p_.room, p_.device_id, envelope);
                d.batch = id;
                in_flight_[id] = InFlight{table, *batch->next_since, batch->rows.size()};
                ++sent_now;
                if (!conn_->send(relay::write_wire(d))) {
                    end_connection("релей: соединение закрыто", 1);
                    break;
                }
            }
            // The window is full: the acknowledgements start the next cycle.
            if (!drained) {
                stalled_ = !failed && connected_;
                break;
            }
        }
        const std::string now = now_rfc3339();
        set_status([&](RelayClientStatus& st) { st.last_sync_at = now; });
        if (s_.app) {
            Json payload = {{"room", p_.room},           {"sent_batches", sent_now},
                            {"recv_frames", cycle_recv_}, {"applied", cycle_applied_},
                            {"skipped_lww", cycle_skipped_}, {"last_sync_at", now}};
            s_.app->emit("relay://updated", payload);
        }
        cycle_recv_ = cycle_applied_ = cycle_skipped_ = 0;
    }

    AppState s_;
    Params p_;
    RelayTiming t_;
    std::string peer_id_;
    std::shared_ptr<BackgroundTask> task_;
    mutable Guarded<RelayClientStatus> status_{"relay status poisoned", RelayClientStatus{}};
    Guarded<Inbox> inbox_{"relay inbox poisoned", Inbox{}};
    // Touched only on the task's thread.
    std::shared_ptr<net::RelayConnection> conn_;
    bool connected_ = false;
    bool joined_ = false;
    bool ever_connected_ = false;
    unsigned n_ = 0;
    Clock::time_point retry_at_{};
    Clock::time_point joined_at_{};
    Clock::time_point cycle_at_{};
    std::int64_t batch_no_ = 0;
    bool stalled_ = false;  // the last cycle stopped at a full window
    std::map<std::int64_t, InFlight> in_flight_;
    std::map<std::string, std::string> sent_cursor_;  // acknowledged, as stored
    std::map<std::string, std::string> next_cursor_;  // after the last batch sent on this connection
    std::unordered_set<std::string> echoes_;
    std::uint64_t cycle_recv_ = 0;
    std::uint64_t cycle_applied_ = 0;
    std::uint64_t cycle_skipped_ = 0;
};

RelaySlot& relay_slot(const AppState& s) {
    static std::mutex mu;
    static std::map<const void*, std::shared_ptr<RelaySlot>> slots;
    std::lock_guard l(mu);
    auto& slot = slots[s.config.get()];
    if (!slot) slot = std::make_shared<RelaySlot>();
    return *slot;
}

void stop_relay_client(RelaySlot& slot) {
    auto client = std::move(slot.client);
    if (client) client->stop();
}

Result<RelayClientStatus> run_relay_client(const AppState& s, const RelayConfig& cfg, RelayTiming timing) {
    Params p;
    p.room = trim_white(cfg.room);
    if (p.room.empty()) return fail(ErrorKind::Config, "релей: не задан идентификатор комнаты (Room ID)");
    p.url = trim_white(cfg.url);
    if (p.url.empty()) return fail(ErrorKind::Config, "релей: не задан URL релея");
    TRY(net::parse_relay_url(p.url));
    p.token = trim_white(cfg.token);
    if (p.token.empty()) return fail(ErrorKind::Config, "релей: не задан токен комнаты");
    p.ca_file = trim_white(cfg.ca_file);
    std::string psk;
    {
        auto c = s.config->read();
        p.device_id = c->device_id;
        psk = c->psk;
    }
    p.key = relay::derive_room_key(psk, p.room);
    auto& slot = relay_slot(s);
    std::lock_guard l(slot.mu);
    stop_relay_client(slot);
    auto client = std::make_shared<RelayClient>(s, std::move(p), std::move(timing));
    RelayClientStatus first = client->status();
    client->start();
    slot.client = std::move(client);
    return first;
}

RelayStatus read_relay_status(const AppState& s) {
    SyncConfig cfg = *s.config->read();
    RelayStatus out;
    out.enabled = cfg.relay.enabled;
    out.url = cfg.relay.url;
    out.room = cfg.relay.room;
    out.device_id = cfg.device_id;
    out.has_token = !trim_white(cfg.relay.token).empty();
    out.ca_file = cfg.relay.ca_file;
    auto& slot = relay_slot(s);
    std::lock_guard l(slot.mu);
    if (slot.client) out.status = slot.client->status();
    return out;
}

std::shared_ptr<void> start_relay_client_task(const AppState& s, RelayTiming timing) {
    RelayConfig cfg = s.config->read()->relay;
    if (cfg.enabled) {
        auto started = run_relay_client(s, cfg, std::move(timing));
        if (!started) log_warn("релей не запущен: {}", started.error().display());
    }
    RelaySlot* slot = &relay_slot(s);
    return std::shared_ptr<void>(slot, [](RelaySlot* sl) {
        std::lock_guard l(sl->mu);
        stop_relay_client(*sl);
    });
}

}  // namespace tarvik::sync
