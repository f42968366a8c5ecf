/*
 * Lists, reports, applies and returns industry profiles as operations. The handlers work on the
 * shared store in c.state.profiles. apply_profile changes its selection: it passes
 * require_profile_change, loads the profile, writes the selection file and then updates memory.
 * profile_status reads that selection back, so it follows what was applied last.
 */
#include "industry/operations.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json_writer.h"
#include "ops/operation.h"
#include "profiles/format.h"
#include "profiles/store.h"
#include "users/permissions.h"

namespace tarvik::industry {

namespace {

using profiles::Profile;
using profiles::ProfileDescriptor;
using profiles::ProfilesStore;

Result<std::vector<ProfileDescriptor>> list_profiles(ops::Ctx& c) {
    auto dirs = profiles::read_profiles_store(*c.state.profiles);
    return profiles::scan_profile_dirs(*dirs);
}

Result<profiles::ProfileStatus> profile_status(ops::Ctx& c) {
    ProfilesStore& store = *c.state.profiles;
    auto selected = profiles::selected_profile_id(store);
    // No selection is a normal state and gives a default status, while a selected profile that
    // fails to load is an error.
    if (!selected) return profiles::ProfileStatus{};
    Profile p;
    {
        auto dirs = profiles::read_profiles_store(store);
        p = TRY(profiles::load_profile(*dirs, *selected));
    }
    return profiles::ProfileStatus{*selected, ProfileDescriptor{p.id, p.cluster, p.subtype, p.name, p.description,
                                                                p.is_default}};
}

Result<ops::JsonText> apply_profile(ops::Ctx& c, const std::string& id) {
    // Comes first: on success it also gives back the database connection, so the file work below
    // runs without it.
    TRY(require_profile_change(c));
    ProfilesStore& store = *c.state.profiles;
    Profile p;
    {
        auto dirs = profiles::read_profiles_store(store);
        if (!profiles::profile_exists(*dirs, id))
            return std::unexpected(not_found(fmt::format("профиль «{}» не найден", id), "profiles"));
        p = TRY(profiles::load_profile(*dirs, id));
    }
    auto path = TRY(profiles::profile_json_path(store));
    {
        // The file first, memory only once it is written; the update's last check is kept.
        auto sel = store.selection.write();
        // sel stays held from reading last_check_at to the assignment, so both work on the same
        // selection.
        profiles::StoredSelection next{id, p.profile_version, sel->last_check_at};
        TRY(profiles::write_selection_file(next, path));
        *sel = std::move(next);
    }
    return ops::JsonText{profiles::write_profile_json(p)};
}

Result<ops::JsonText> get_profile(ops::Ctx& c, const std::optional<std::string>& id) {
    Profile p = TRY(profiles::resolve_profile(*c.state.profiles, id));
    return ops::JsonText{profiles::write_profile_json(p)};
}

}  // namespace

Status require_profile_change(ops::Ctx& c) {
    // With nothing selected no permission is asked here; the sign-in comes from the SignedIn
    // access of apply_profile.
    if (profiles::selected_profile_id(*c.state.profiles))
        TRY(users::require_permission(c.db(), c.user, "admin:settings"));
    c.release();
    return {};
}

void register_profile_operations(ops::Registry& r) {
    // The onboarding lists the presets, and the frame behind the sign-in draws the active profile.
    constexpr unsigned kAnybody = ops::Open | ops::NoDb | ops::NoCheck;
    r.add({.name = "list_profiles", .access = kAnybody}, list_profiles);
    r.add({.name = "profile_status", .access = ops::NoDb}, profile_status);
    // NoDb is left out here, since the permission check goes through c.db().
    r.add({.name = "apply_profile", .access = ops::SignedIn}, apply_profile, ops::arg<std::string>("id"));
    r.add({.name = "get_profile", .access = kAnybody}, get_profile, ops::arg<std::optional<std::string>>("id"));
}

}  // namespace tarvik::industry
