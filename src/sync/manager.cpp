#include "sync/manager.h"

#include "core/json.h"

namespace tarvik::sync {

std::shared_ptr<void> start_sync_manager(net::Runtime& rt, AppState state) {
    using namespace std::chrono_literals;
    return rt.every(2s, 10s, [state] {
        json::Json payload = json::Json::object();
        {
            auto cfg = state.config->read();
            if (!cfg->enabled) return;
            payload["applied"] = 0;
            payload["peers_online"] = 0;
            payload["peers_total"] = cfg->peers.size();
            payload["last_sync_at"] = cfg->last_sync_at ? json::Json(*cfg->last_sync_at) : json::Json(nullptr);
        }
        if (state.app) state.app->emit("sync://updated", payload);
    });
}

}  // namespace tarvik::sync
