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
#include "core/random.h"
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
// The largest frame sent to a relay that does not say what it takes: the relay's own bound, or
// that of a broker behind it at its default payload (1 MiB) less room for its own framing,
// whichever is smaller. A relay that says more is still held to what this side reads itself.
constexpr std::size_t kDefaultMaxFrame = 1024u * 1024 - 64u * 1024;
// The smallest bound a refused frame shrinks the limit to.
constexpr std::size_t kMinFrame = 16u * 1024;
// An envelope too large for one frame travels in parts whose text begins with this word; the
// receiver joins the parts of one sender before reading the envelope. Bounded by what one row
// may hold (a picture of 2 MiB, in Base64) with room to spare.
constexpr std::string_view kPartWord = "part ";
constexpr std::size_t kMaxJoined = 32u * 1024 * 1024;
// Where the last resend request taken from a device is kept, so one replayed is not obeyed twice.
constexpr std::string_view kResendKey = "#relay-resend:";
// Kept by the running client beside its cursors: a restore drops every cursor, and this with
// them, which tells the client the file under it was replaced.
constexpr std::string_view kFileKey = "#relay-file";
constexpr std::string_view kResendWord = "resend ";
constexpr std::string_view kUrlKey = "#relay-url";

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

std::size_t relay_frame_limit(std::optional<std::int64_t> announced) {
    std::size_t limit = kDefaultMaxFrame;
    if (announced && *announced > 0) limit = static_cast<std::size_t>(*announced);
    return std::clamp(limit, kMinFrame, net::kRelayMaxMessage);
}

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
        std::optional<std::string> cursor;  // none for the leading parts of a split envelope
        bool more = false;                  // the table had more rows than the batch took
        std::size_t sent = 0;               // rows that went out in it
        bool acked = false;
        std::size_t bytes = 0;
        Clock::time_point at{};
    };
    // The parts of a split envelope received so far from one sender.
    struct Joining {
        std::string id;
        std::size_t next = 0, parts = 0;
        std::string text;
        std::optional<std::int64_t> first_seq;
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
        retry_waiting();
        if (!connected_) return retry_at_;
        if (joined_ && n_ > 0 && Clock::now() - joined_at_ >= t_.settled) n_ = 0;
        if (joined_ && !check_acknowledgements()) return retry_at_;
        if (joined_ && Clock::now() >= cycle_at_) cycle();
        if (!connected_) return retry_at_;
        return joined_ ? std::min({cycle_at_, Clock::now() + t_.settled, ack_due()})
                       : Clock::now() + t_.connect_timeout;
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
            set_status([&](RelayClientStatus& st) {
                st.state = "reconnecting";
                st.attempts = n_;
                keep_error(st, conn.error());
            });
            retry_at_ = Clock::now() + t_.backoff(n_);
            return false;
        }
        conn_ = *conn;
        connected_ = true;
        joined_ = false;
        in_flight_.clear();
        next_cursor_.clear();
        joining_.clear();
        frame_limit_ = std::min(relay_frame_limit(std::nullopt), shrunk_limit_);
        relay::Wire join;
        join.type = "join";
        join.room = p_.room;
        join.device_id = p_.device_id;
        join.token = p_.token;
        moved_to(p_.url);
        auto since = last_seq();
        if (!since) {
            // A cursor that cannot be read is never taken for 0: that would replay the whole room.
            log_warn("{}", since.error().message);
            end_connection(make_error(ErrorKind::Sync, since.error().message), n_ + 1);
            return false;
        }
        joined_since_ = *since;
        resent_ = false;
        join.since = joined_since_;
        if (!conn_->send(relay::write_wire(join))) {
            end_connection(trouble("релей: не удалось отправить join", err::relay_join_not_sent), 1);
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

    // A trouble of the connection: its Russian text for the status, with its code.
    static AppError trouble(std::string text, const err::Code& code, std::initializer_list<ErrorParam> params = {}) {
        return make_error(ErrorKind::Sync, std::move(text)).with(code, params);
    }

    static void keep_error(RelayClientStatus& st, const AppError& e) {
        st.last_error = e.message;
        st.last_error_code = e.code.empty() ? std::nullopt : std::optional<std::string>(e.code);
        st.last_error_params = rec::RawJson{error_params_json(e)};
    }

    static void clear_error(RelayClientStatus& st) {
        st.last_error.reset();
        st.last_error_code.reset();
        st.last_error_params = {};
    }

    void end_connection(std::optional<AppError> error, unsigned next_n) {
        // Closed before the room was joined (a full relay closes at once): the waits grow as
        // after any failed attempt, rather than starting over at the first.
        const bool early = !joined_;
        if (early) next_n = std::max(next_n, n_ + 1);
        conn_.reset();
        connected_ = false;
        joined_ = false;
        in_flight_.clear();
        next_cursor_.clear();
        joining_.clear();
        n_ = next_n;
        set_status([&](RelayClientStatus& st) {
            st.state = "reconnecting";
            if (early) st.attempts = n_;
            if (!error)
                clear_error(st);
            else
                keep_error(st, *error);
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
                std::optional<AppError> why;
                if (!reason.empty())
                    why = trouble("релей: ошибка чтения: " + reason, err::relay_read_error, {{"reason", reason}});
                else if (!joined_)
                    why = refused_ ? *refused_
                                   : trouble("релей закрыл соединение до входа в комнату", err::relay_closed_before_join);
                end_connection(std::move(why), 1);
                return;
            }
            auto w = relay::read_wire(text);
            if (!w) continue;
            if (w->type == "joined") {
                frame_limit_ = std::min(relay_frame_limit(w->max_frame), shrunk_limit_);
                refused_.reset();
                check_file();
                joined_ = true;
                // A room whose numbers end before the last one this device applied is not the
                // one it left (a relay that lost its state): it lost what this device sent too,
                // and what it keeps now this device has not had: joining again from the start
                // brings that.
                if (w->seq && *w->seq < joined_since_) {
                    lost(0);
                    end_connection({}, 1);
                    retry_at_ = Clock::now();
                    return;
                }
                ever_connected_ = true;
                joined_at_ = Clock::now();
                cycle_at_ = Clock::now();
                // A refused or lost frame stays reported until a frame is acknowledged again.
                set_status([&](RelayClientStatus& st) {
                    st.state = "connected";
                    st.attempts = 0;
                    if (!frame_trouble_) clear_error(st);
                });
            } else if (w->type == "error") {
                if (w->reason == "invalid_token") {
                    end_connection(trouble("join отклонён: invalid_token", err::relay_join_refused_token), 7);
                    return;
                }
                if (w->batch) {
                    if (!refused(*w)) return;
                } else {
                    // "busy" and the like come before the relay closes: the close reports it.
                    refused_ = trouble(fmt::format("релей отказал: {}", w->reason.value_or("без причины")),
                                       err::relay_refused, {{"reason", w->reason.value_or("")}});
                }
            } else if (w->type == "ping") {
                conn_->send(std::string(relay::kPong));
            } else if (w->type == "data") {
                receive(*w);
            } else if (w->type == "ack") {
                acknowledged(*w);
            } else if (w->type == "behind") {
                lost(std::nullopt);
            } else if (w->type == "resend") {
                asked_to_resend(*w);
            }
        }
    }

    // The number kept is never past the first part of an envelope still being joined, so a
    // connection lost meanwhile brings those parts again.
    // Rows that came before what they need (a status line before its order, an order waiting
    // for its creator to renumber another) get their next chance once later envelopes were
    // applied, as after a LAN session.
    void retry_waiting() {
        if (!retry_due_) return;
        retry_due_ = false;
        auto db = lock_db(s_);
        auto waiting = db->scalar_int("SELECT COUNT(*) FROM sync_pending WHERE peer_id = ?1 AND state = 'waiting'",
                                      peer_id_);
        if (!waiting || *waiting == 0) return;
        auto retried = retry_pending(*db, peer_id_, p_.device_id);
        if (!retried) log_warn("релей: не удалось применить ожидающие строки: {}", retried.error().display());
    }

    void note_seq(db::Db& db, std::optional<std::int64_t> seq) {
        if (!seq) return;
        std::int64_t at = *seq;
        for (const auto& [from, j] : joining_)
            if (j.first_seq) at = std::min(at, *j.first_seq - 1);
        if (auto kept = store_watermark(db, peer_id_, kSeqKey, std::to_string(at)); !kept)
            log_warn("релей: номер кадра {} не сохранён: {}", at, kept.error().display());
    }

    // A resend request opens with the room key like data, so only holders of the shared key
    // can make one; each sender's is obeyed once, by the time it carries.
    void asked_to_resend(const relay::Wire& w) {
        const std::string device = w.device_id.value_or(std::string());
        auto plain = relay::open_payload(p_.key, p_.room, device, w.payload.value_or(std::string()));
        const bool sealed = plain && plain->starts_with(kResendWord);
        if (!sealed) set_status([](RelayClientStatus& st) { ++st.dropped_frames; });
        bool obey = false;
        {
            auto db = lock_db(s_);
            note_seq(*db, w.seq);
            if (!sealed || device == p_.device_id) return;
            const std::string stamp = plain->substr(kResendWord.size());
            const std::string key = std::string(kResendKey) + device;
            auto last = load_watermark(*db, peer_id_, key);
            obey = last && (!*last || **last < stamp) && keep_mark(*db, key, stamp);
        }
        if (obey) resend_all();
    }

    // The relay refused one of this device's frames: that is reported, and the frames are made
    // smaller when it may have been its size, so the same frame is not refused for ever.
    bool refused(const relay::Wire& w) {
        auto it = in_flight_.find(*w.batch);
        if (it == in_flight_.end()) return true;
        const std::string reason = w.reason.value_or("без причины");
        const std::size_t bytes = it->second.bytes;
        if (reason != "unavailable" && bytes > kMinFrame) shrunk_limit_ = std::max(kMinFrame, bytes / 2);
        frame_trouble_ = true;
        end_connection(trouble(fmt::format("релей не принял пакет {} ({} байт): {}", it->second.table, bytes, reason),
                               err::relay_batch_refused,
                               {{"table", it->second.table}, {"bytes", bytes}, {"reason", w.reason.value_or("")}}),
                       n_ + 1);
        return false;
    }

    // A frame the relay has not acknowledged in time was lost behind it (a broker that did not
    // take it): the connection starts over, with smaller frames when that one was large.
    bool check_acknowledgements() {
        const auto now = Clock::now();
        for (const auto& [id, f] : in_flight_) {
            if (f.acked || now - f.at < t_.ack_timeout) continue;
            if (f.bytes > kMinFrame) shrunk_limit_ = std::max(kMinFrame, f.bytes / 2);
            frame_trouble_ = true;
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t_.ack_timeout).count();
            end_connection(trouble(fmt::format("релей не подтвердил пакет {} ({} байт) за {} с", f.table, f.bytes, seconds),
                                   err::relay_batch_unacknowledged,
                                   {{"table", f.table}, {"bytes", f.bytes}, {"seconds", seconds}}),
                           n_ + 1);
            return false;
        }
        return true;
    }

    Clock::time_point ack_due() const {
        auto due = Clock::time_point::max();
        for (const auto& [id, f] : in_flight_)
            if (!f.acked) due = std::min(due, f.at + t_.ack_timeout);
        return due;
    }

    // A restore drops every cursor of the file: then nothing this client remembers of what was
    // sent holds, everything goes again and the relay is asked for all it keeps.
    // A mark that could not be written is logged with its reason; the caller decides what follows.
    bool keep_mark(db::Db& db, std::string_view key, std::string_view value) {
        if (auto kept = store_watermark(db, peer_id_, key, value); !kept) {
            log_warn("релей: отметка {} не сохранена: {}", key, kept.error().display());
            return false;
        }
        return true;
    }

    // False when the connection was ended for it.
    bool check_file() {
        const std::string mark = random_hex(8);
        {
            auto db = lock_db(s_);
            auto kept = load_watermark(*db, peer_id_, kFileKey);
            if (!kept || (*kept && **kept == file_mark_)) return true;
            if (!keep_mark(*db, kFileKey, mark)) return true;
        }
        const bool replaced = !file_mark_.empty();
        file_mark_ = mark;
        if (!replaced) return true;
        sent_cursor_.clear();
        next_cursor_.clear();
        in_flight_.clear();
        echoes_.clear();
        if (!joined_) return true;
        // Joined with the number of the file before: joining again asks for all the relay keeps.
        end_connection({}, 1);
        retry_at_ = Clock::now();
        return false;
    }

    // One part of a split envelope; the whole envelope once its last part is here.
    std::optional<std::string> join_part(const std::string& device, std::optional<std::int64_t> seq,
                                         std::string_view plain) {
        plain.remove_prefix(kPartWord.size());
        const auto eol = plain.find('\n');
        std::string id;
        std::size_t i = 0, n = 0;
        if (eol == std::string_view::npos) return std::nullopt;
        {
            const std::string head(plain.substr(0, eol));
            char idbuf[80] = {};
            if (std::sscanf(head.c_str(), "%79s %zu %zu", idbuf, &i, &n) != 3 || n == 0 || i >= n) return std::nullopt;
            id = idbuf;
        }
        plain.remove_prefix(eol + 1);
        auto& j = joining_[device];
        if (i == 0) j = Joining{id, 0, n, {}, seq};
        if (j.id != id || j.next != i || j.parts != n || j.text.size() + plain.size() > kMaxJoined) {
            joining_.erase(device);
            return std::nullopt;
        }
        j.text.append(plain);
        if (++j.next < n) return std::nullopt;
        std::string whole = std::move(j.text);
        joining_.erase(device);
        return whole;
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
        if (plain->starts_with(kPartWord)) {
            auto whole = join_part(device, w.seq, *plain);
            if (!whole) {
                auto db = lock_db(s_);
                note_seq(*db, w.seq);
                return;
            }
            *plain = std::move(*whole);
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
            if (quiet) pass_own_echoes(*db, table, *quiet);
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
        if (out.applied) retry_due_ = true;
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

    // The changes of the table after `before` were all written under this same hold: those that
    // are the rows the relay just brought, as received, the cursor passes, rather than reading
    // them back only to leave them out. It stops at the first one written here otherwise (a row
    // the application renamed or renumbered, a line it added): that one must go out.
    void pass_own_echoes(db::Db& db, const std::string& table, std::int64_t before) {
        auto st = db.prepare_cached(fmt::format(
            "SELECT sync_seq, record_uid, updated_utc, device_id FROM \"{}\" WHERE sync_seq > ?1 ORDER BY sync_seq",
            table));
        if (!st) return;
        st->bind(1, before);
        std::int64_t upto = before;
        std::vector<std::string> passed;
        for (;;) {
            auto more = st->step();
            if (!more || !*more) break;
            std::string key = fmt::format("{}|{}|{}|{}", table, st->col_text(1), st->col_text(2), st->col_text(3));
            if (!echoes_.contains(key)) break;
            upto = st->col_int(0);
            passed.push_back(std::move(key));
        }
        if (upto == before) return;
        const std::string cursor = std::to_string(upto);
        if (auto kept = store_watermark(db, peer_id_, table, cursor); !kept) {
            log_warn("релей: курсор таблицы {} не сохранён: {}", table, kept.error().display());
            return;
        }
        sent_cursor_[table] = cursor;
        next_cursor_[table] = cursor;
        for (const auto& k : passed) echoes_.erase(k);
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
        if (frame_trouble_) {
            frame_trouble_ = false;
            set_status([](RelayClientStatus& st) { clear_error(st); });
        }
        const bool full = it->second.more;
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
            if (it->second.cursor) cursor = it->second.cursor;
            rows += it->second.sent;
            frames += it->second.sent > 0;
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

    // What this device missed is gone from the relay, and with it what this device had sent:
    // the others are asked to send all again, and this one does. `from`: the number this device
    // counts on from.
    void lost(std::optional<std::int64_t> from) {
        if (from) {
            auto db = lock_db(s_);
            keep_mark(*db, kSeqKey, std::to_string(*from));
        }
        if (resent_) return;
        resent_ = true;
        relay::Wire ask;
        ask.type = "resend";
        ask.room = p_.room;
        ask.device_id = p_.device_id;
        ask.payload =
            relay::seal_payload(p_.key, p_.room, p_.device_id, std::string(kResendWord) + normalized_utc(now_rfc3339()));
        conn_->send(relay::write_wire(ask));
        resend_all();
    }

    // A relay at another address holds nothing of what this device sent to the last one, and
    // numbers its frames its own way: everything goes again and its numbers count from the start.
    // A file that never named one (kept by an older version) takes this one as it is.
    void moved_to(const std::string& url) {
        bool moved = false;
        {
            auto db = lock_db(s_);
            auto kept = load_watermark(*db, peer_id_, kUrlKey);
            if (!kept || (*kept && **kept == url)) return;
            moved = kept->has_value();
            if (!keep_mark(*db, kUrlKey, url)) return;
            if (moved) keep_mark(*db, kSeqKey, "0");
        }
        if (moved) resend_all();
    }

    void resend_all() {
        auto db = lock_db(s_);
        for (const auto& table : sync_tables()) (void)db->execute(
            "DELETE FROM sync_watermarks WHERE peer_id = ?1 AND table_name = ?2", peer_id_, table);
        // Everything held goes, rows that came from the relay too (their authors may be gone),
        // and no acknowledgement still due moves a cursor on again.
        sent_cursor_.clear();
        next_cursor_.clear();
        in_flight_.clear();
        echoes_.clear();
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

    // The bytes of the data frame that carries `plain` sealed, for this batch number.
    std::size_t frame_bytes(std::size_t plain, std::int64_t id) const {
        relay::Wire d;
        d.type = "data";
        d.room = p_.room;
        d.device_id = p_.device_id;
        d.payload = std::string();
        d.batch = id;
        return relay::write_wire(d).size() + (plain + 28 + 2) / 3 * 4;  // nonce, tag, Base64
    }

    // Seals and sends one envelope: in one frame when it fits the relay's limit, else in parts
    // the receiver joins. Each frame is a batch of its own; the cursor passes the envelope only
    // with its last part. False when the connection ended.
    bool send_envelope(const std::string& table, const std::string& envelope, std::optional<std::string> cursor,
                       bool more, std::size_t sent) {
        std::vector<std::string> plains;
        const std::int64_t first = batch_no_ + 1;
        if (frame_bytes(envelope.size(), first) <= frame_limit_) {
            plains.push_back(envelope);
        } else {
            const std::string id = fmt::format("{}-{}", run_mark_, first);
            const std::size_t head = kPartWord.size() + id.size() + 2 * 21 + 3;
            const std::size_t room = (frame_limit_ - frame_bytes(0, first + 1000000)) / 4 * 3 - 30 - head;
            const std::size_t n = (envelope.size() + room - 1) / room;
            for (std::size_t i = 0; i < n; ++i)
                plains.push_back(fmt::format("{}{} {} {}\n", kPartWord, id, i, n) +
                                 envelope.substr(i * room, room));
        }
        for (std::size_t i = 0; i < plains.size(); ++i) {
            const bool last = i + 1 == plains.size();
            relay::Wire d;
            d.type = "data";
            d.room = p_.room;
            d.device_id = p_.device_id;
            d.payload = relay::seal_payload(p_.key, p_.room, p_.device_id, plains[i]);
            d.batch = ++batch_no_;
            std::string frame = relay::write_wire(d);
            in_flight_[*d.batch] = InFlight{table,       last ? cursor : std::nullopt, last && more, last ? sent : 0,
                                            false,       frame.size(),                 Clock::now()};
            if (!conn_->send(std::move(frame))) {
                end_connection(trouble("релей: соединение закрыто", err::relay_closed), 1);
                return false;
            }
        }
        return true;
    }

    void cycle() {
        cycle_at_ = Clock::now() + t_.cycle;
        if (!check_file()) return;
        std::size_t sent_now = 0;
        stalled_ = false;
        bool failed = false;
        const std::size_t base = relay::write_envelope(p_.device_id, "", "[]").size() + 2;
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
                // Rows go while the frame stays within the relay's limit; a row alone over it
                // travels by itself, in parts. Rows that came from the relay as they are here
                // are passed over: only a version written here goes out.
                std::string rows_text = "[";
                std::size_t sent = 0, read = 0;
                std::vector<std::string> passed;
                const std::size_t fixed = frame_bytes(base + table.size(), batch_no_ + 1);
                for (const auto& r : batch->rows) {
                    std::string key = echo_key(table, r);
                    if (echoes_.contains(key)) {
                        passed.push_back(std::move(key));
                        ++read;
                        continue;
                    }
                    std::string text = r.dump(-1, ' ', false, Json::error_handler_t::replace);
                    if (sent > 0 && fixed + (rows_text.size() + text.size() + 2) / 3 * 4 + 4 > frame_limit_) {
                        drained = false;
                        break;
                    }
                    if (sent++) rows_text += ',';
                    rows_text += text;
                    ++read;
                }
                rows_text += ']';
                for (const auto& k : passed) echoes_.erase(k);
                const std::string cursor = std::to_string(batch->positions[read - 1]);
                next_cursor_[table] = cursor;
                if (sent == 0) {
                    // Only rows that came from the relay: nothing goes back, the cursor moves on
                    // with the batches before it.
                    in_flight_[++batch_no_] = InFlight{table, cursor, !drained, 0, true, 0, Clock::now()};
                    settle(table);
                    continue;
                }
                ++sent_now;
                if (!send_envelope(table, relay::write_envelope(p_.device_id, table, rows_text), cursor,
                                   !drained, sent))
                    break;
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
    std::map<std::string, Joining> joining_;  // by sending device
    std::size_t frame_limit_ = kDefaultMaxFrame;
    std::size_t shrunk_limit_ = net::kRelayMaxMessage;  // after a refused or lost frame
    std::optional<AppError> refused_;                  // the relay's reason before it closed
    std::string file_mark_;
    std::int64_t joined_since_ = 0;  // the number sent with the last join
    bool resent_ = false;            // everything was sent again on this connection
    bool frame_trouble_ = false;
    bool retry_due_ = false;  // rows were applied since waiting rows were last tried     // a frame was refused or lost since the last acknowledgement
    const std::string run_mark_ = random_hex(6);
    std::uint64_t cycle_recv_ = 0;
    std::uint64_t cycle_applied_ = 0;
    std::uint64_t cycle_skipped_ = 0;
};

RelaySlot& relay_slot(const AppState& s) { return *s.relay; }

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
    return std::shared_ptr<void>(s.relay.get(), [held = s.relay](RelaySlot* sl) {
        std::lock_guard l(sl->mu);
        stop_relay_client(*sl);
    });
}

}  // namespace tarvik::sync
