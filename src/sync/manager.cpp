#include "sync/manager.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "state/jobs.h"
#include "state/task.h"
#include "sync/discovery.h"
#include "sync/peers.h"
#include "sync/replication.h"
#include "sync/session.h"

namespace tarvik::sync {

namespace {

// The journal is pruned about once an hour of cycles.
constexpr std::uint64_t kPruneEvery = 360;

struct Manager {
    AppState state;
    ManagerOptions options;
    std::shared_ptr<net::SyncListener> server;
    std::shared_ptr<void> discovery;
    std::shared_ptr<BackgroundTask> task;
    std::uint64_t cycles = 0;

    ~Manager() {
        if (task) task->stop();
        discovery.reset();
        if (server) server->stop();
    }

    // The peer's state after its session. A configuration that cannot be saved stays in memory
    // until a later save succeeds; the cycle goes on with the next peer.
    void record(const PeerInfo& peer, const Result<std::uint64_t>& result) {
        {
            auto c = state.config->write();
            PeerInfo* p = find_peer(c->peers, peer.id);
            if (result) {
                std::string now = now_rfc3339();
                if (p) {
                    p->online = true;
                    p->last_error.reset();
                    p->last_error_code.clear();
                    p->last_seen = now;
                    // It answered with the key: no longer only heard of.
                    p->learnt_at.reset();
                }
                c->last_sync_at = now;
            } else if (p) {
                p->online = false;
                p->last_error = result.error().display();
                p->last_error_code = std::string(result.error().code);
                p->last_error_params = error_params_json(result.error());
            }
        }
        if (!result) log_debug("sync with {} failed: {}", peer.id, result.error().display());
        (void)persist_sync_config(state);  // a failure is logged there
    }

    // Whether nothing has been pulled from the peer yet: it holds no cursor here.
    bool first_pull(const PeerInfo& peer) {
        if (!state.jobs) return false;
        auto db = lock_db(state);
        auto st = db->prepare_cached("SELECT 1 FROM sync_watermarks WHERE peer_id = ?1 LIMIT 1");
        if (!st) return false;
        st->bind(1, peer.id);
        auto row = st->step();
        return row && !*row;
    }

    // A first pull takes a while (everything the peer holds): it runs as a job every user sees,
    // with the tables drained as its progress. A cancel stops it between two tables and switches
    // the peer off, so the next cycle does not start it again; switched on, it goes on from there.
    Result<std::uint64_t> pull_as_job(TaskRun& run, const PeerInfo& peer) {
        std::optional<Result<std::uint64_t>> pulled;
        const std::string id = state.jobs->start(state, "sync_first_pull", std::nullopt,
                                                 [&](JobControl& job) -> Result<json::Json> {
                                                     pulled = pull_from_peer(state, peer, {}, &job);
                                                     if (!*pulled) return std::unexpected(pulled->error());
                                                     return json::Json{{"peer_id", peer.id},
                                                                       {"peer_name", peer.name},
                                                                       {"applied", **pulled}};
                                                 });
        // The work refers to this frame: it is waited for to its end.
        while (true) {
            auto v = state.jobs->wait(id, std::chrono::seconds(1));
            if (!v || v->state != "running") {
                if (v && v->state == "cancelled") {
                    {
                        auto c = state.config->write();
                        if (PeerInfo* p = find_peer(c->peers, peer.id)) p->enabled = false;
                    }
                    (void)persist_sync_config(state);
                }
                break;
            }
            if (run.stopping()) (void)state.jobs->cancel(id, std::nullopt);
        }
        if (!pulled) return fail(ErrorKind::Sync, "первая синхронизация не запущена");
        return std::move(*pulled);
    }

    void cycle(TaskRun& run, std::uint64_t n) {
        std::vector<PeerInfo> due;
        std::vector<std::string> gone;
        {
            auto c = state.config->write();
            gone = drop_stale_learnt_peers(*c, std::chrono::system_clock::now());
            for (const PeerInfo& p : c->peers)
                if (peer_due(p, n)) due.push_back(p);
        }
        if (!gone.empty()) {
            (void)persist_sync_config(state);
            // A dropped peer goes as a removed one does: its kept rows and cursors with it.
            auto db = lock_db(state);
            for (const auto& id : gone)
                if (auto f = forget_peer(*db, id); !f) log_warn("kept rows of {} not dropped: {}", id, f.error().display());
        }
        std::uint64_t applied = 0;
        for (const PeerInfo& p : due) {
            if (run.stopping()) return;
            auto r = first_pull(p) ? pull_as_job(run, p) : pull_from_peer(state, p);
            if (r) applied += *r;
            record(p, r);
        }
        if (n % kPruneEvery == 1) {
            auto db = lock_db(state);
            (void)prune_sync_log(*db);
        }
        json::Json payload = json::Json::object();
        {
            auto c = state.config->read();
            std::size_t online = 0;
            for (const PeerInfo& p : c->peers) online += p.online ? 1 : 0;
            payload["applied"] = applied;
            payload["peers_online"] = online;
            payload["peers_total"] = c->peers.size();
            payload["last_sync_at"] = c->last_sync_at ? json::Json(*c->last_sync_at) : json::Json(nullptr);
        }
        if (state.app) state.app->emit("sync://updated", payload);
    }

};

}  // namespace

ManagerOptions manager_options_from_env() {
    ManagerOptions o;
    if (const char* v = std::getenv("TARVIK_SYNC_PAUSE_MS")) {
        char* end = nullptr;
        long ms = std::strtol(v, &end, 10);
        if (end != v && *end == '\0' && ms > 0) o.pause = std::chrono::milliseconds(ms);
    }
    return o;
}

bool peer_due(const PeerInfo& p, std::uint64_t cycle) {
    const bool candidate = p.candidate_addr && !trim_white(*p.candidate_addr).empty();
    if (!p.enabled || (trim_white(p.addr).empty() && !candidate)) return false;
    bool full = cycle == 1 || cycle % 3 == 0;
    return p.online || !p.last_seen || full || candidate;
}

std::shared_ptr<void> start_sync_manager(net::Runtime&, AppState state, ManagerOptions options) {
    bool enabled = false;
    std::uint16_t port = 0;
    {
        auto c = state.config->read();
        enabled = c->enabled;
        port = c->listen_port;
    }
    if (!enabled) {
        set_service_status(state, "sync", "выключена в настройках устройства");
        return std::make_shared<int>(0);
    }
    auto m = std::make_shared<Manager>();
    m->state = state;
    m->options = options;
    // Another program on the port leaves this device unable to serve peers, but its own pulls go on.
    if (auto server = start_lan_server(state, port)) {
        m->server = *server;
        set_service_status(state, "sync", fmt::format("0.0.0.0:{}", m->server->port()));
    } else {
        log_warn("LAN sync server not started: {}", server.error().display());
        set_service_status(state, "sync", "ошибка: " + server.error().display());
    }
    if (options.discovery) m->discovery = start_discovery(state);
    // Each cycle starts a pause after the previous one ended.
    m->task = BackgroundTask::start(state, {.name = "sync_manager", .first = options.pause},
                                    [raw = m.get()](TaskRun& run) {
                                        raw->cycle(run, ++raw->cycles);
                                        return after(raw->options.pause);
                                    });
    return m;
}

}  // namespace tarvik::sync
