#include "relayd/nats_store.h"

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <span>

#include "core/hex.h"
#include "core/random.h"
#include "net/relay_socket.h"

namespace tarvik::relayd {

namespace {

constexpr const char* kType = "Tarvik-Type";
constexpr const char* kDevice = "Tarvik-Device";
constexpr const char* kPrev = "Tarvik-Prev";      // the room's frame before this one, 0 for none
constexpr const char* kOrigin = "Tarvik-Origin";  // instance id "/" connection
constexpr const char* kExpectLast = "Nats-Expected-Last-Subject-Sequence";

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

std::string header(natsMsg* m, const char* key) {
    const char* v = nullptr;
    if (natsMsgHeader_Get(m, key, &v) != NATS_OK || !v) return {};
    return v;
}

std::int64_t header_int(natsMsg* m, const char* key) {
    const std::string v = header(m, key);
    return v.empty() ? 0 : std::strtoll(v.c_str(), nullptr, 10);
}

struct MsgGuard {
    natsMsg* m = nullptr;
    ~MsgGuard() {
        if (m) natsMsg_Destroy(m);
    }
};

class NatsStore final : public Store {
public:
    NatsStore(NatsOptions options) : o_(std::move(options)), instance_(uuid_v4_hex()) {}

    ~NatsStore() override {
        if (sub_) {
            closing_ = true;
            if (natsSubscription_Unsubscribe(sub_) == NATS_OK) {
                std::unique_lock l(m_);
                cv_.wait_for(l, std::chrono::seconds(5), [&] { return sub_done_; });
            }
            natsSubscription_Destroy(sub_);
        }
        if (kv_) kvStore_Destroy(kv_);
        if (js_) jsCtx_Destroy(js_);
        if (nc_) {
            natsConnection_Close(nc_);
            natsConnection_Destroy(nc_);
        }
    }

    Status open(const Limits& limits) {
        natsOptions* opts = nullptr;
        natsStatus s = natsOptions_Create(&opts);
        if (s == NATS_OK) s = natsOptions_SetURL(opts, o_.url.c_str());
        // A broker that restarts is waited for rather than given up on.
        if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
        if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 250);
        if (s == NATS_OK) s = natsConnection_Connect(&nc_, opts);
        if (opts) natsOptions_Destroy(opts);
        if (s != NATS_OK) return std::unexpected(broker_error("нет соединения с " + o_.url, s));
        s = natsConnection_JetStream(&js_, nc_, nullptr);
        if (s != NATS_OK) return std::unexpected(broker_error("JetStream", s));

        jsStreamConfig sc;
        jsStreamConfig_Init(&sc);
        const std::string wildcard = o_.subject_prefix + ">";
        const char* subjects[] = {wildcard.c_str()};
        sc.Name = o_.stream.c_str();
        sc.Subjects = subjects;
        sc.SubjectsLen = 1;
        sc.Storage = js_FileStorage;
        sc.MaxMsgsPerSubject = static_cast<int64_t>(limits.backlog_frames);
        sc.MaxMsgSize = static_cast<int32_t>(net::kRelayMaxMessage);
        sc.AllowDirect = true;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        jsStreamInfo* si = nullptr;
        s = js_AddStream(&si, js_, &sc, nullptr, &jerr);
        if (s != NATS_OK && jerr == JSStreamNameExistErr) s = js_UpdateStream(&si, js_, &sc, nullptr, &jerr);
        if (si) jsStreamInfo_Destroy(si);
        if (s != NATS_OK) return std::unexpected(broker_error("поток " + o_.stream, s, jerr));

        if (js_KeyValue(&kv_, js_, o_.bucket.c_str()) != NATS_OK) {
            kvConfig kc;
            kvConfig_Init(&kc);
            kc.Bucket = o_.bucket.c_str();
            kc.History = 1;
            kc.StorageType = js_FileStorage;
            s = js_CreateKeyValue(&kv_, js_, &kc);
            // Another instance may have made it meanwhile.
            if (s != NATS_OK) s = js_KeyValue(&kv_, js_, o_.bucket.c_str());
            if (s != NATS_OK) return std::unexpected(broker_error("хранилище " + o_.bucket, s));
        }

        // Every frame of every room, from now on, in stream order.
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Ordered = true;
        so.Config.DeliverPolicy = js_DeliverNew;
        s = js_Subscribe(&sub_, js_, wildcard.c_str(), &NatsStore::on_msg, this, nullptr, &so, &jerr);
        if (s == NATS_OK) s = natsSubscription_SetOnCompleteCB(sub_, &NatsStore::on_complete, this);
        if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub_, -1, -1);
        if (s != NATS_OK) return std::unexpected(broker_error("подписка", s, jerr));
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
                                std::string_view payload, const Limits&, std::uint64_t sender) override {
        const std::string subject = o_.subject_prefix + hex_of(room);
        const std::string origin = instance_ + "/" + std::to_string(sender);
        std::int64_t prev = TRY(last_of(std::string(room), subject, false));
        // Published only onto the room's last frame, so every frame names the one before it;
        // another instance that came first makes us read the head again.
        for (int attempt = 0; attempt < 50; ++attempt) {
            MsgGuard msg;
            natsStatus s = natsMsg_Create(&msg.m, subject.c_str(), nullptr, payload.data(),
                                          static_cast<int>(payload.size()));
            const std::string prev_text = std::to_string(prev);
            const std::string type_text(type), device_text(device_id);
            if (s == NATS_OK) s = natsMsgHeader_Set(msg.m, kType, type_text.c_str());
            if (s == NATS_OK) s = natsMsgHeader_Set(msg.m, kDevice, device_text.c_str());
            if (s == NATS_OK) s = natsMsgHeader_Set(msg.m, kOrigin, origin.c_str());
            if (s == NATS_OK) s = natsMsgHeader_Set(msg.m, kPrev, prev_text.c_str());
            if (s == NATS_OK) s = natsMsgHeader_Set(msg.m, kExpectLast, prev_text.c_str());
            if (s != NATS_OK) return std::unexpected(broker_error("кадр", s));
            jsPubAck* ack = nullptr;
            jsErrCode jerr = static_cast<jsErrCode>(0);
            s = js_PublishMsg(&ack, js_, msg.m, nullptr, &jerr);
            if (s == NATS_OK) {
                const auto seq = static_cast<std::int64_t>(ack->Sequence);
                jsPubAck_Destroy(ack);
                note_last(std::string(room), seq);
                return seq;
            }
            if (jerr != JSStreamWrongLastSequenceErr) return std::unexpected(broker_error("публикация", s, jerr));
            prev = TRY(last_of(std::string(room), subject, true));
        }
        return std::unexpected(broker_error("публикация", NATS_ERR));
    }

    Result<std::vector<Frame>> frames_after(std::string_view room, std::int64_t since, std::int64_t& first_kept,
                                            std::int64_t& head) override {
        const std::string subject = o_.subject_prefix + hex_of(room);
        std::vector<Frame> out;
        head = TRY(last_of(std::string(room), subject, true));
        first_kept = head + 1;
        if (head == 0) return out;
        // The number after the last frame gone: past since + 1 when something the member
        // never applied was dropped.
        MsgGuard oldest;
        TRY(next_by_subject(subject, 1, oldest.m));
        if (!oldest.m) return out;
        first_kept = header_int(oldest.m, kPrev) + 1;
        if (head <= since) return out;
        std::uint64_t from = static_cast<std::uint64_t>(since) + 1;
        while (true) {
            MsgGuard m;
            TRY(next_by_subject(subject, from, m.m));
            if (!m.m) break;
            Frame f;
            f.seq = sequence_of(m.m);
            f.type = header(m.m, kType);
            f.device_id = header(m.m, kDevice);
            f.payload.assign(natsMsg_GetData(m.m), static_cast<std::size_t>(natsMsg_GetDataLength(m.m)));
            if (f.seq <= 0) break;
            from = static_cast<std::uint64_t>(f.seq) + 1;
            const bool last = f.seq >= head;
            out.push_back(std::move(f));
            if (last) break;
        }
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

    bool shared() const override { return true; }

    std::vector<Arrival> take_arrivals() override {
        std::lock_guard l(m_);
        std::vector<Arrival> out;
        out.swap(arrivals_);
        return out;
    }

private:
    static std::int64_t sequence_of(natsMsg* m) {
        const auto s = static_cast<std::int64_t>(natsMsg_GetSequence(m));
        return s > 0 ? s : header_int(m, "Nats-Sequence");
    }

    // The first frame of the subject at or after `from`, or none.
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

    // The room's last number: remembered, or read from the broker when `fresh` or unknown.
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
        note_last(room, seq);
        return seq;
    }

    void note_last(const std::string& room, std::int64_t seq) {
        std::lock_guard l(m_);
        auto& v = last_[room];
        v = std::max(v, seq);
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
        Arrival a;
        a.room = std::move(*room);
        a.frame.seq = seq;
        a.frame.type = header(msg, kType);
        a.frame.device_id = header(msg, kDevice);
        a.frame.payload.assign(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
        const std::string origin = header(msg, kOrigin);
        const auto slash = origin.find('/');
        if (slash != std::string::npos && std::string_view(origin).substr(0, slash) == self->instance_)
            a.sender = std::strtoull(origin.c_str() + slash + 1, nullptr, 10);
        {
            std::lock_guard l(self->m_);
            auto& last = self->last_[a.room];
            last = std::max(last, seq);
            self->arrivals_.push_back(std::move(a));
        }
        if (self->o_.wake) self->o_.wake();
    }

    static void on_complete(void* closure) {
        auto* self = static_cast<NatsStore*>(closure);
        std::lock_guard l(self->m_);
        self->sub_done_ = true;
        self->cv_.notify_all();
    }

    NatsOptions o_;
    std::string instance_;
    natsConnection* nc_ = nullptr;
    jsCtx* js_ = nullptr;
    kvStore* kv_ = nullptr;
    natsSubscription* sub_ = nullptr;
    std::atomic<bool> closing_ = false;
    std::mutex m_;
    std::condition_variable cv_;
    bool sub_done_ = false;
    std::map<std::string, std::int64_t> last_;
    std::vector<Arrival> arrivals_;
};

}  // namespace

Result<std::unique_ptr<Store>> open_nats_store(const NatsOptions& options, const Limits& limits) {
    auto store = std::make_unique<NatsStore>(options);
    TRY(store->open(limits));
    return std::unique_ptr<Store>(std::move(store));
}

}  // namespace tarvik::relayd
