#include "industry/operations.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json_writer.h"
#include "profiles/format.h"
#include "profiles/store.h"

namespace tarvik::industry {

namespace {

using profiles::Profile;
using profiles::ProfileDescriptor;
using profiles::ProfilesStore;

void write_descriptor(json::Writer& w, const ProfileDescriptor& d) {
    w.begin_object();
    w.plain_key("id");
    w.value(d.id);
    w.plain_key("cluster");
    w.value(d.cluster);
    w.plain_key("subtype");
    w.value(d.subtype);
    w.plain_key("name");
    w.value(d.name);
    w.plain_key("description");
    w.value(d.description);
    w.plain_key("is_default");
    w.value(d.is_default);
    w.end_object();
}

Result<ops::JsonText> finished(std::string text, const json::Writer& w) {
    if (!w.ok()) return fail(ErrorKind::Serialization, w.error());
    return ops::JsonText{std::move(text)};
}

Result<ops::JsonText> list_profiles(ops::Ctx& c) {
    std::vector<ProfileDescriptor> found;
    {
        auto dirs = profiles::read_profiles_store(*c.state.profiles);
        found = TRY(profiles::scan_profile_dirs(*dirs));
    }
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& d : found) write_descriptor(w, d);
    w.end_array();
    return finished(std::move(out), w);
}

Result<ops::JsonText> profile_status(ops::Ctx& c) {
    ProfilesStore& store = *c.state.profiles;
    auto selected = profiles::selected_profile_id(store);
    if (!selected) return ops::JsonText{R"({"selected":null,"meta":null})"};
    Profile p;
    {
        auto dirs = profiles::read_profiles_store(store);
        p = TRY(profiles::load_profile(*dirs, *selected));
    }
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.plain_key("selected");
    w.value(*selected);
    w.plain_key("meta");
    write_descriptor(w, {p.id, p.cluster, p.subtype, p.name, p.description, p.is_default});
    w.end_object();
    return finished(std::move(out), w);
}

Result<ops::JsonText> apply_profile(ops::Ctx& c, const std::string& id) {
    ProfilesStore& store = *c.state.profiles;
    Profile p;
    {
        auto dirs = profiles::read_profiles_store(store);
        if (!profiles::profile_exists(*dirs, id))
            return std::unexpected(not_found(fmt::format("профиль «{}» не найден", id)));
        p = TRY(profiles::load_profile(*dirs, id));
    }
    auto path = profiles::profile_json_path(store);
    {
        // The file first, memory only once it is written; the update's last check is kept.
        auto sel = store.selection.write();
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

void register_profile_operations(ops::Registry& r) {
    r.add({.name = "list_profiles", .access = ops::NoDb}, list_profiles);
    r.add({.name = "profile_status", .access = ops::NoDb}, profile_status);
    r.add({.name = "apply_profile", .access = ops::NoDb}, apply_profile, ops::arg<std::string>("id"));
    r.add({.name = "get_profile", .access = ops::NoDb}, get_profile, ops::arg<std::optional<std::string>>("id"));
}

}  // namespace tarvik::industry
