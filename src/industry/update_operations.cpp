// The profile update. It waits on the network, so it gives the database back once the user is
// checked and runs as a background command; the page hears of installed profiles through an
// event.
#include "core/json.h"
#include "industry/operations.h"
#include "ops/operation.h"
#include "profiles/update.h"

namespace tarvik::industry {

namespace {

Result<profiles::UpdateReport> profiles_update(ops::Ctx& c) {
    TRY(require_profile_change(c));
    auto settings = TRY(profiles::load_profile_service_settings(
        profiles::profile_service_settings_path(c.state.config_path)));
    auto report = TRY(profiles::run_profiles_update(*c.state.profiles, settings.base_url));
    if (report.updated >= 1 && c.state.app) {
        json::Json payload = nullptr;
        if (auto selected = profiles::resolve_profile(*c.state.profiles, std::nullopt))
            if (auto tree = json::parse_strict(profiles::write_profile_json(*selected))) payload = std::move(*tree);
        c.state.app->emit("profiles://updated", payload);
    }
    return report;
}

}  // namespace

void register_update_operations(ops::Registry& r) {
    r.add({.name = "profiles_update", .access = ops::SignedIn, .mode = ops::Mode::Wait}, profiles_update);
}

}  // namespace tarvik::industry
