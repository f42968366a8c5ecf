#include "relayd/nats_store.h"

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>

#include "core/hex.h"
#include "core/random.h"
#include "net/relay_socket.h"

namespace tarvik::relayd {

namespace {

// One broker message carries the frames of a room that waited together, at most kPerMessage;
// frame i of n in message s is numbered s * kPerMessage + kPerMessage - n + i, so the last frame
// of every message ends its block and a member that applied it has missed nothing of it.
constexpr std::int64_t kPerMessage = 1024;
constexpr std::size_t kBundleBytes = 1u << 20;  // more frames wait for the next message

std::int64_t frame_number(std::int64_t msg, std::size_t n, std::size_t i) {
    return msg * kPerMessage + kPerMessage - static_cast<std::int64_t>(n) + static_cast<std::int64_t>(i);
}
std::int64_t last_number(std::int64_t msg) { return msg * kPerMessage + kPerMessage - 1; }

struct Record {
    std::string type, device_id, origin, payload;  // origin: instance id "/" connection
};

void put_field(std::string& out, std::string_view v) {
    const auto n = static_cast<std::uint32_t>(v.size());
    char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                   static_cast<char>(n)};
    out.append(len, 4);
    out.append(v);
}

bool take_field(std::string_view& in, std::string& v) {
    if (in.size() < 4) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
    in.remove_prefix(4);
    if (in.size() < n) return false;
    v.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
}

std::vector<Record> read_bundle(std::string_view body) {
    std::vector<Record> out;
    while (!body.empty()) {
        Record r;
        if (!take_field(body, r.type) || !take_field(body, r.device_id) || !take_field(body, r.origin) ||
            !take_field(body, r.payload))
            return {};
        out.push_back(std::move(r));
    }
    return out;
}

AppError broker_error(std::string_view what, natsStatus s, jsErrCode jerr = static_cast<jsErrCode>(0)) {
    std::string text = "брокер NATS: " + std::string(what) + ": " + natsStatus_GetText(s);
    if (jerr != 0) text += " (" + std::to_string(static_cast<int>(jerr)) + ")";
    return make_error(ErrorKind::Io, std::move(text));
}

std::string hex_of(std::string_view s) {
    return hex_lower(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::optional<std::string> unhex(std::string_view h) {
    if (h.size() % 2) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(h.size() / 2);
    for (std::size_t i = 0; i < h.size(); i += 2) {
        const int hi = digit(h[i]), lo = digit(h[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

std::int64_t header_int(natsMsg* m, const char* key) {
    const char* v = nullptr;
    if (natsMsgHeader_Get(m, key, &v) != NATS_OK || !v) return 0;
    return std::strtoll(v, nullptr, 10);
}

std::vector<Record> records_of(natsMsg* m) {
    return read_bundle(std::string_view(natsMsg_GetData(m), static_cast<std::size_t>(natsMsg_GetDataLength(m))));
}

struct MsgGuard {
    natsMsg* m = nullptr;
    ~MsgGuard() {
        if (m) natsMsg_Destroy(m);
    }
};

// Beside its payload a frame's text and its broker message carry the type, the device id, the
// origin and the headers: well under this.
constexpr std::size_t kFrameOverhead = 1024;

class NatsStore final : public Store {
public:
    NatsStore(NatsOptions options) : o_(std::move(options)), instance_(uuid_v4_hex()) {}

    ~NatsStore() override {
        {
            std::lock_guard l(work_m_);
            work_stop_ = true;
            work_cv_.notify_all();
        }
        if (worker_.joinable()) worker_.join();
        if (js_) {
            // Messages already with the broker are kept whether or not their answer is waited for.
            jsPubOptions po;
            jsPubOptions_Init(&po);
            po.MaxWait = 2000;
            (void)js_PublishAsyncComplete(js_, &po);
        }
        closing_ = true;
        if (sub_) {
            if (natsSubscription_Unsubscribe(sub_) == NATS_OK) {
                std::unique_lock l(m_);
                cv_.wait_for(l, std::chrono::seconds(5), [&] { return sub_done_; });
            }
            natsSubscription_Destroy(sub_);
        }
        if (kv_) kvStore_Destroy(kv_);
        if (marks_) kvStore_Destroy(marks_);
        if (js_) jsCtx_Destroy(js_);
        if (nc_) {
            natsConnection_Close(nc_);
            natsConnection_Destroy(nc_);
        }
    }

    Status open(const Limits& limits) {
        limits_ = limits;
        natsOptions* opts = nullptr;
        natsStatus s = natsOptions_Create(&opts);
        if (s == NATS_OK) s = natsOptions_SetURL(opts, o_.url.c_str());
        // A broker that restarts is waited for rather than given up on.
        if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
        if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 250);
        if (s == NATS_OK) s = natsConnection_Connect(&nc_, opts);
        if (opts) natsOptions_Destroy(opts);
        if (s != NATS_OK) return std::unexpected(broker_error("нет соединения с " + o_.url, s));
        // Messages go to the broker without waiting for each answer: one room's one at a time,
        // many rooms' at once.
        jsOptions jo;
        jsOptions_Init(&jo);
        jo.PublishAsync.AckHandler = &NatsStore::on_ack;
        jo.PublishAsync.AckHandlerClosure = this;
        jo.PublishAsync.MaxPending = 1 << 16;
        s = natsConnection_JetStream(&js_, nc_, &jo);
        if (s != NATS_OK) return std::unexpected(broker_error("JetStream", s));

        jsStreamConfig sc;
        jsStreamConfig_Init(&sc);
        const std::string wildcard = o_.subject_prefix + ">";
        const char* subjects[] = {wildcard.c_str()};
        sc.Name = o_.stream.c_str();
        sc.Subjects = subjects;
        sc.SubjectsLen = 1;
        sc.Storage = js_FileStorage;
        // The broker never drops a room's messages itself: every drop is a purge made after its
        // mark (note_size), so a joining member learns what it missed. Rooms are purged well
        // before this cap; one past it (its counts lost with the instances) refuses new messages
        // until the oldest go.
        sc.MaxMsgsPerSubject = static_cast<int64_t>(2 * limits.backlog_frames);
        sc.Discard = js_DiscardNew;
        sc.DiscardNewPerSubject = true;
        sc.MaxMsgSize = static_cast<int32_t>(net::kRelayMaxMessage + (64u << 10));
        sc.AllowDirect = true;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        jsStreamInfo* si = nullptr;
        s = js_AddStream(&si, js_, &sc, nullptr, &jerr);
        if (s != NATS_OK && jerr == JSStreamNameExistErr) s = js_UpdateStream(&si, js_, &sc, nullptr, &jerr);
        if (si) jsStreamInfo_Destroy(si);
        if (s != NATS_OK) return std::unexpected(broker_error("поток " + o_.stream, s, jerr));

        TRY(open_bucket(kv_, o_.bucket));
        TRY(open_bucket(marks_, o_.marks_bucket));

        // Every message of every room, from now on, in stream order.
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Ordered = true;
        so.Config.DeliverPolicy = js_DeliverNew;
        s = js_Subscribe(&sub_, js_, wildcard.c_str(), &NatsStore::on_msg, this, nullptr, &so, &jerr);
        if (s == NATS_OK) s = natsSubscription_SetOnCompleteCB(sub_, &NatsStore::on_complete, this);
        if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub_, -1, -1);
        if (s != NATS_OK) return std::unexpected(broker_error("подписка", s, jerr));
        worker_ = std::thread([this] { work(); });
        return {};
    }

    Status open_bucket(kvStore*& kv, const std::string& name) {
        if (js_KeyValue(&kv, js_, name.c_str()) == NATS_OK) return {};
        kvConfig kc;
        kvConfig_Init(&kc);
        kc.Bucket = name.c_str();
        kc.History = 1;
        kc.StorageType = js_FileStorage;
        natsStatus s = js_CreateKeyValue(&kv, js_, &kc);
        // Another instance may have made it meanwhile.
        if (s != NATS_OK) s = js_KeyValue(&kv, js_, name.c_str());
        if (s != NATS_OK) return std::unexpected(broker_error("хранилище " + name, s));
        return {};
    }

    Result<std::optional<std::string>> room_binding(std::string_view room) override {
        kvEntry* e = nullptr;
        const natsStatus s = kvStore_Get(&e, kv_, hex_of(room).c_str());
        if (s == NATS_NOT_FOUND) return std::optional<std::string>();
        if (s != NATS_OK) return std::unexpected(broker_error("комната", s));
        std::string value(static_cast<const char*>(kvEntry_Value(e)), static_cast<std::size_t>(kvEntry_ValueLen(e)));
        kvEntry_Destroy(e);
        return std::optional<std::string>(std::move(value));
    }

    Result<bool> bind_room(std::string_view room, std::string_view token_hash) override {
        std::uint64_t rev = 0;
        const natsStatus s = kvStore_Create(&rev, kv_, hex_of(room).c_str(), token_hash.data(),
                                            static_cast<int>(token_hash.size()));
        if (s == NATS_OK) return true;
        // Refused: bound by another instance first, or the broker failed.
        auto bound = TRY(room_binding(room));
        if (bound) return false;
        return std::unexpected(broker_error("привязка комнаты", s));
    }

    Result<std::int64_t> append(std::string_view room, std::string_view type, std::string_view device_id,
                                std::string_view payload, const Limits& limits, std::uint64_t sender,
                                std::optional<std::int64_t> batch) override {
        std::string r(room);
        {
            std::lock_guard l(m_);
            // A broker that does not keep up must not fill the relay's memory: the sender hears
            // "unavailable" and sends again later.
            if (unkept_bytes_ > 0 && unkept_bytes_ + payload.size() > limits.pending_bytes)
                return fail(ErrorKind::Io, "брокер NATS не успевает");
            unkept_bytes_ += payload.size();
            auto& q = outgoing_[r];
            q.waiting.push_back(Out{std::string(type), std::string(device_id), std::string(payload), sender, batch});
            if (!q.flying.empty()) return 0;
            take_bundle(q);
        }
        publish_flying(r);
        return 0;
    }

    std::vector<Kept> take_kept(const Limits&) override {
        std::lock_guard l(m_);
        wake_due_ = false;
        std::vector<Kept> out;
        out.swap(kept_);
        return out;
    }

    Result<std::vector<Frame>> frames_after(std::string_view room, std::int64_t since, std::size_t max_bytes,
                                            std::int64_t& first_kept, std::int64_t& head) override {
        const std::string subject = o_.subject_prefix + hex_of(room);
        std::vector<Frame> out;
        const std::int64_t head_msg = TRY(last_of(std::string(room), subject, true));
        head = head_msg > 0 ? last_number(head_msg) : 0;
        first_kept = 1;
        if (head_msg == 0 || head <= since) return out;
        // From the message that holds `since`: the member may have stopped within it.
        std::uint64_t from = static_cast<std::uint64_t>(std::max<std::int64_t>(1, since / kPerMessage));
        std::size_t bytes = 0;
        while (bytes < max_bytes) {
            MsgGuard m;
            TRY(next_by_subject(subject, from, m.m));
            if (!m.m) break;
            const std::int64_t msg = sequence_of(m.m);
            if (msg <= 0) break;
            auto records = records_of(m.m);
            for (std::size_t i = 0; i < records.size(); ++i) {
                const std::int64_t n = frame_number(msg, records.size(), i);
                if (n <= since) continue;
                bytes += records[i].payload.size();
                out.push_back(Frame{n, std::move(records[i].type), std::move(records[i].device_id),
                                    std::move(records[i].payload)});
            }
            from = static_cast<std::uint64_t>(msg) + 1;
            if (msg >= head_msg) break;
        }
        // Read after the frames: a purge meanwhile has its mark by then, so what the member
        // lacks and is gone shows as behind rather than as a silent gap.
        first_kept = TRY(dropped_upto(room)) + 1;
        return out;
    }

    Result<std::size_t> room_count() override {
        kvStatus* st = nullptr;
        const natsStatus s = kvStore_Status(&st, kv_);
        if (s != NATS_OK) return std::unexpected(broker_error("комнаты", s));
        const auto n = static_cast<std::size_t>(kvStatus_Values(st));
        kvStatus_Destroy(st);
        return n;
    }

    // Rooms on the broker are shared by every instance, which may each hold members of one; an
    // instance does not know another's, so it frees none of them.
    Result<std::size_t> free_idle_rooms(std::int64_t, std::size_t, const std::function<bool(std::string_view)>&) override {
        return std::size_t{0};
    }

    // A frame goes to the broker in a message of its own at most: its payload, the sender's
    // fields and the message's headers.
    std::optional<std::size_t> max_payload() const override {
        const std::int64_t broker = nc_ ? natsConnection_GetMaxPayload(nc_) : 0;
        if (broker <= static_cast<std::int64_t>(kFrameOverhead)) return std::nullopt;
        return static_cast<std::size_t>(broker) - kFrameOverhead;
    }

    bool shared() const override { return true; }

    std::vector<Arrival> take_arrivals() override {
        std::lock_guard l(m_);
        std::vector<Arrival> out;
        out.swap(arrivals_);
        return out;
    }

    // A long replay is many requests to the broker: read off the hub's thread.
    bool replays_later() const override { return true; }
    void start_replay(std::uint64_t conn, std::string room, std::int64_t since, std::size_t max_bytes) override {
        run_later([this, conn, room = std::move(room), since, max_bytes] {
            Replay r;
            r.conn = conn;
            r.since = since;
            r.frames = frames_after(room, since, max_bytes, r.first_kept, r.head);
            {
                std::lock_guard l(m_);
                replays_.push_back(std::move(r));
            }
            nudge();
        });
    }
    std::vector<Replay> take_replays() override {
        std::lock_guard l(m_);
        std::vector<Replay> out;
        out.swap(replays_);
        return out;
    }

private:
    std::size_t unkept_bytes_ = 0;  // payloads appended and not yet answered by the broker (under m_)
    struct Out {
        std::string type, device_id, payload;
        std::uint64_t sender = 0;
        std::optional<std::int64_t> batch;
    };
    struct Outgoing {
        std::deque<Out> waiting;
        std::vector<Out> flying;  // with the broker, as one message
        int attempts = 0;
    };
    struct Sizes {
        struct Message {
            std::int64_t seq;
            std::size_t bytes, frames;
        };
        std::deque<Message> messages;
        std::size_t bytes = 0, frames = 0;
    };

    // The frames that waited go together, up to a message's share (under m_).
    static void take_bundle(Outgoing& q) {
        std::size_t bytes = 0;
        q.attempts = 0;
        while (!q.waiting.empty() && q.flying.size() < static_cast<std::size_t>(kPerMessage)) {
            const std::size_t b = q.waiting.front().payload.size() + 256;
            if (!q.flying.empty() && bytes + b > kBundleBytes) break;
            bytes += b;
            q.flying.push_back(std::move(q.waiting.front()));
            q.waiting.pop_front();
        }
    }

    // Sends the room's message in flight; one that cannot even be sent fails its frames and the
    // next ones go.
    void publish_flying(const std::string& room) {
        const std::string subject = o_.subject_prefix + hex_of(room);
        for (;;) {
            std::string body;
            {
                std::lock_guard l(m_);
                auto& q = outgoing_[room];
                for (const auto& o : q.flying) {
                    put_field(body, o.type);
                    put_field(body, o.device_id);
                    put_field(body, instance_ + "/" + std::to_string(o.sender));
                    put_field(body, o.payload);
                }
            }
            natsMsg* msg = nullptr;
            natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
            jsPubOptions po;
            jsPubOptions_Init(&po);
            po.MaxWait = 5000;  // a broker that does not answer fails the frames
            if (s == NATS_OK) s = js_PublishMsgAsync(js_, &msg, &po);
            if (msg) natsMsg_Destroy(msg);
            if (s == NATS_OK) return;
            if (!settle_answer(room, 0)) return;
        }
    }

    // The broker's answer for the room's message in flight (0: not kept); true when the next
    // one is to be sent.
    bool settle_answer(const std::string& room, std::int64_t msg) {
        bool more = false;
        {
            std::lock_guard l(m_);
            auto it = outgoing_.find(room);
            if (it == outgoing_.end()) return false;
            auto& q = it->second;
            const std::size_t n = q.flying.size();
            for (std::size_t i = 0; i < n; ++i) {
                kept_.push_back(Kept{q.flying[i].sender, q.flying[i].batch, msg > 0 ? frame_number(msg, n, i) : 0});
                unkept_bytes_ -= q.flying[i].payload.size();
            }
            q.flying.clear();
            if (msg > 0) {
                auto& last = last_[room];
                last = std::max(last, msg);
            }
            more = !q.waiting.empty();
            if (more)
                take_bundle(q);
            else
                outgoing_.erase(it);
        }
        nudge();
        return more;
    }

    static void on_ack(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
        auto* self = static_cast<NatsStore*>(closure);
        MsgGuard guard{msg};
        if (self->closing_ || !msg) return;
        const std::string_view subject = natsMsg_GetSubject(msg);
        if (!subject.starts_with(self->o_.subject_prefix)) return;
        auto room = unhex(subject.substr(self->o_.subject_prefix.size()));
        if (!room) return;
        if (pa) {
            if (self->settle_answer(*room, static_cast<std::int64_t>(pa->Sequence))) self->publish_flying(*room);
            return;
        }
        const std::string_view why = pae && pae->ErrText ? pae->ErrText : "";
        if (pae && pae->ErrCode == JSStreamStoreFailedErr && why.find("per subject") != std::string_view::npos) {
            // A room past the broker's cap: its oldest message goes, and this one again.
            bool again = false;
            {
                std::lock_guard l(self->m_);
                auto it = self->outgoing_.find(*room);
                again = it != self->outgoing_.end() && ++it->second.attempts < 50;
            }
            if (again) {
                self->run_later([self, room = *room] {
                    (void)self->drop_oldest(room);
                    self->publish_flying(room);
                });
                return;
            }
        }
        if (self->settle_answer(*room, 0)) self->publish_flying(*room);
    }

    // Wakes the hub once for whatever has come since it last looked.
    void nudge() {
        bool call = false;
        {
            std::lock_guard l(m_);
            call = !wake_due_;
            wake_due_ = true;
        }
        if (call && o_.wake) o_.wake();
    }

    // The broker's requests that wait for an answer, off the hub's thread.
    void run_later(std::function<void()> task) {
        std::lock_guard l(work_m_);
        work_.push_back(std::move(task));
        work_cv_.notify_all();
    }
    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock l(work_m_);
                work_cv_.wait(l, [&] { return work_stop_ || !work_.empty(); });
                if (work_stop_) return;
                task = std::move(work_.front());
                work_.pop_front();
            }
            task();
        }
    }

    // A room past its share of frames or bytes loses its oldest messages: the instance whose
    // message went over asks the broker to drop them. The counts are those of the messages this
    // instance has seen since it started.
    void note_size(const std::string& room, std::int64_t msg, std::size_t bytes, std::size_t frames, bool ours) {
        std::uint64_t upto = 0;
        std::int64_t last_dropped = 0;
        {
            std::lock_guard l(m_);
            auto& z = sizes_[room];
            z.messages.push_back({msg, bytes, frames});
            z.bytes += bytes;
            z.frames += frames;
            while ((z.bytes > limits_.backlog_bytes || z.frames > limits_.backlog_frames) && z.messages.size() > 1) {
                z.bytes -= z.messages.front().bytes;
                z.frames -= z.messages.front().frames;
                last_dropped = z.messages.front().seq;
                z.messages.pop_front();
                upto = static_cast<std::uint64_t>(z.messages.front().seq);
            }
        }
        if (!ours || upto == 0) return;
        run_later([this, room, upto, last_dropped] { (void)purge(room, upto, last_dropped); });
    }

    // Drops the room's messages before `upto`, the last of them `last_dropped`, once its mark is kept.
    Status purge(const std::string& room, std::uint64_t upto, std::int64_t last_dropped) {
        TRY(mark_dropped(room, last_number(last_dropped)));
        const std::string subject = o_.subject_prefix + hex_of(room);
        jsOptions po;
        jsOptions_Init(&po);
        po.Stream.Purge.Subject = subject.c_str();
        po.Stream.Purge.Sequence = upto;  // up to, not including, the first message kept
        jsErrCode jerr = static_cast<jsErrCode>(0);
        const natsStatus s = js_PurgeStream(js_, o_.stream.c_str(), &po, &jerr);
        if (s != NATS_OK) return std::unexpected(broker_error("очистка комнаты", s, jerr));
        return {};
    }

    // The room's oldest message goes (its counts are not known here).
    Status drop_oldest(const std::string& room) {
        MsgGuard oldest;
        TRY(next_by_subject(o_.subject_prefix + hex_of(room), 1, oldest.m));
        if (!oldest.m) return {};
        const std::int64_t seq = sequence_of(oldest.m);
        return purge(room, static_cast<std::uint64_t>(seq) + 1, seq);
    }

    // The last frame number dropped from the room, 0 for none.
    Result<std::int64_t> dropped_upto(std::string_view room) {
        kvEntry* e = nullptr;
        const natsStatus s = kvStore_Get(&e, marks_, hex_of(room).c_str());
        if (s == NATS_NOT_FOUND) return 0;
        if (s != NATS_OK) return std::unexpected(broker_error("чтение комнаты", s));
        const std::string value(static_cast<const char*>(kvEntry_Value(e)), static_cast<std::size_t>(kvEntry_ValueLen(e)));
        kvEntry_Destroy(e);
        return std::strtoll(value.c_str(), nullptr, 10);
    }

    // Raises the room's mark to `number`; instances purging at once leave the highest.
    Status mark_dropped(const std::string& room, std::int64_t number) {
        const std::string key = hex_of(room), value = std::to_string(number);
        for (int attempt = 0; attempt < 20; ++attempt) {
            kvEntry* e = nullptr;
            natsStatus s = kvStore_Get(&e, marks_, key.c_str());
            std::uint64_t rev = 0;
            if (s == NATS_OK) {
                const std::string now(static_cast<const char*>(kvEntry_Value(e)),
                                      static_cast<std::size_t>(kvEntry_ValueLen(e)));
                const std::uint64_t last = kvEntry_Revision(e);
                kvEntry_Destroy(e);
                if (std::strtoll(now.c_str(), nullptr, 10) >= number) return {};
                s = kvStore_Update(&rev, marks_, key.c_str(), value.data(), static_cast<int>(value.size()), last);
            } else if (s == NATS_NOT_FOUND) {
                s = kvStore_Create(&rev, marks_, key.c_str(), value.data(), static_cast<int>(value.size()));
            } else {
                return std::unexpected(broker_error("отметка комнаты", s));
            }
            if (s == NATS_OK) return {};
            // Another instance moved it meanwhile: compared again.
        }
        return fail(ErrorKind::Io, "брокер NATS: отметка комнаты не сохранилась");
    }

    static std::int64_t sequence_of(natsMsg* m) {
        const auto s = static_cast<std::int64_t>(natsMsg_GetSequence(m));
        return s > 0 ? s : header_int(m, "Nats-Sequence");
    }

    // The first message of the subject at or after `from`, or none.
    Status next_by_subject(const std::string& subject, std::uint64_t from, natsMsg*& out) {
        jsDirectGetMsgOptions dg;
        jsDirectGetMsgOptions_Init(&dg);
        dg.Sequence = from;
        dg.NextBySubject = subject.c_str();
        const natsStatus s = js_DirectGetMsg(&out, js_, o_.stream.c_str(), nullptr, &dg);
        if (s == NATS_NOT_FOUND) {
            out = nullptr;
            return {};
        }
        if (s != NATS_OK) return std::unexpected(broker_error("чтение кадров", s));
        return {};
    }

    // The room's last message: remembered, or read from the broker when `fresh` or unknown.
    Result<std::int64_t> last_of(const std::string& room, const std::string& subject, bool fresh) {
        if (!fresh) {
            std::lock_guard l(m_);
            auto it = last_.find(room);
            if (it != last_.end()) return it->second;
        }
        jsDirectGetMsgOptions dg;
        jsDirectGetMsgOptions_Init(&dg);
        dg.LastBySubject = subject.c_str();
        MsgGuard m;
        const natsStatus s = js_DirectGetMsg(&m.m, js_, o_.stream.c_str(), nullptr, &dg);
        std::int64_t seq = 0;
        if (s == NATS_OK) seq = sequence_of(m.m);
        else if (s != NATS_NOT_FOUND) return std::unexpected(broker_error("чтение комнаты", s));
        std::lock_guard l(m_);
        auto& v = last_[room];
        v = std::max(v, seq);
        return seq;
    }

    static void on_msg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        auto* self = static_cast<NatsStore*>(closure);
        MsgGuard guard{msg};
        if (self->closing_) return;
        jsMsgMetaData* meta = nullptr;
        if (natsMsg_GetMetaData(&meta, msg) != NATS_OK) return;
        const auto seq = static_cast<std::int64_t>(meta->Sequence.Stream);
        jsMsgMetaData_Destroy(meta);
        const std::string_view subject = natsMsg_GetSubject(msg);
        if (!subject.starts_with(self->o_.subject_prefix)) return;
        auto room = unhex(subject.substr(self->o_.subject_prefix.size()));
        if (!room) return;
        const std::size_t bytes = static_cast<std::size_t>(natsMsg_GetDataLength(msg));
        auto records = records_of(msg);
        bool ours = false;
        {
            std::lock_guard l(self->m_);
            auto& last = self->last_[*room];
            last = std::max(last, seq);
            for (std::size_t i = 0; i < records.size(); ++i) {
                Arrival a;
                a.room = *room;
                a.frame.seq = frame_number(seq, records.size(), i);
                a.frame.type = std::move(records[i].type);
                a.frame.device_id = std::move(records[i].device_id);
                a.frame.payload = std::move(records[i].payload);
                const std::string& origin = records[i].origin;
                const auto slash = origin.find('/');
                if (slash != std::string::npos && std::string_view(origin).substr(0, slash) == self->instance_) {
                    a.sender = std::strtoull(origin.c_str() + slash + 1, nullptr, 10);
                    ours = true;
                }
                self->arrivals_.push_back(std::move(a));
            }
        }
        self->note_size(*room, seq, bytes, records.size(), ours);
        self->nudge();
    }

    static void on_complete(void* closure) {
        auto* self = static_cast<NatsStore*>(closure);
        std::lock_guard l(self->m_);
        self->sub_done_ = true;
        self->cv_.notify_all();
    }

    NatsOptions o_;
    std::string instance_;
    Limits limits_;
    natsConnection* nc_ = nullptr;
    jsCtx* js_ = nullptr;
    kvStore* kv_ = nullptr;
    kvStore* marks_ = nullptr;  // per room: the last frame number dropped
    natsSubscription* sub_ = nullptr;
    std::atomic<bool> closing_ = false;
    std::mutex m_;
    std::condition_variable cv_;
    bool sub_done_ = false;
    std::unordered_map<std::string, std::int64_t> last_;  // the room's last message known here
    std::vector<Arrival> arrivals_;
    std::unordered_map<std::string, Outgoing> outgoing_;
    std::vector<Kept> kept_;
    std::vector<Replay> replays_;
    std::unordered_map<std::string, Sizes> sizes_;
    bool wake_due_ = false;
    std::mutex work_m_;
    std::condition_variable work_cv_;
    std::deque<std::function<void()>> work_;
    bool work_stop_ = false;
    std::thread worker_;
};

}  // namespace

Result<std::unique_ptr<Store>> open_nats_store(const NatsOptions& options, const Limits& limits) {
    auto store = std::make_unique<NatsStore>(options);
    TRY(store->open(limits));
    return std::unique_ptr<Store>(std::move(store));
}

}  // namespace tarvik::relayd
