// The commands of the sync view: status, connection links and the peer list; invites with the
// guest's preview and acceptance; the relay panel, which this version does not serve. Keys and
// tokens never leave in a reply that does not need them, and no command holds the database and
// the configuration together, nor either of them across a network wait.
#include "sync/operations.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "core/time.h"
#include "db/app_meta.h"
#include "db/tables.h"
#include "ops/operation.h"
#include "sync/invites.h"
#include "sync/links.h"
#include "net/relay_socket.h"
#include "sync/peers.h"
#include "sync/relay_client.h"
#include "sync/replication.h"
#include "sync/session.h"
#include "users/permissions.h"
#include "users/records.h"
#include "users/session.h"
#include "users/store.h"

namespace tarvik::sync {

namespace {

using ops::Ctx;

constexpr std::string_view kAdminSync = "admin:sync";
constexpr std::string_view kAdminInvites = "admin:invites";
// Guarded on a reader connection, which the work gives back before it touches the configuration.
constexpr unsigned kConfigOnly = ops::ReadOnly;

constexpr std::int64_t kMaxInviteHours = 720;

// ---- replies ------------------------------------------------------------------------------

struct PeerStatus {
    std::string id;
    std::string name;
    std::string addr;
    bool online = false;
    std::optional<std::string> last_seen;
    std::optional<std::string> last_error;
    bool enabled = true;
    std::optional<std::string> last_error_code{};
    rec::RawJson last_error_params{};

    static constexpr auto fields() {
        using rec::field;
        return rec::fields(field("id", &PeerStatus::id), field("name", &PeerStatus::name),
                           field("addr", &PeerStatus::addr), field("online", &PeerStatus::online),
                           field("last_seen", &PeerStatus::last_seen), field("last_error", &PeerStatus::last_error),
                           field("enabled", &PeerStatus::enabled), field("last_error_code", &PeerStatus::last_error_code),
                           field("last_error_params", &PeerStatus::last_error_params));
    }
};

// Received rows of one peer that wait here, and the first reasons.
struct PeerWaiting {
    std::string peer_id;
    std::int64_t rows = 0;
    std::int64_t rejected = 0;  // of them, those whose values can never be stored here
    std::vector<std::string> reasons;

    static constexpr auto fields() {
        using rec::field;
        return rec::fields(field("peer_id", &PeerWaiting::peer_id), field("rows", &PeerWaiting::rows),
                           field("rejected", &PeerWaiting::rejected), field("reasons", &PeerWaiting::reasons));
    }
};

struct SyncStatus {
    std::string device_id;
    std::string device_name;
    std::optional<std::int64_t> shop_id;
    std::optional<std::string> shop_prefix;
    bool enabled = false;
    std::int64_t peers_online = 0;
    std::int64_t peers_total = 0;
    std::optional<std::string> last_sync_at;
    std::map<std::string, std::int64_t> counts;
    std::vector<PeerStatus> peers;
    bool sync_gate_ok = false;
    std::optional<std::string> sync_gate_reason;
    std::optional<std::string> local_ip;
    std::optional<std::string> public_addr;
    std::vector<PeerWaiting> waiting;

    static constexpr auto fields() {
        using rec::field;
        return rec::fields(field("device_id", &SyncStatus::device_id), field("device_name", &SyncStatus::device_name),
                           field("shop_id", &SyncStatus::shop_id), field("shop_prefix", &SyncStatus::shop_prefix),
                           field("enabled", &SyncStatus::enabled), field("peers_online", &SyncStatus::peers_online),
                           field("peers_total", &SyncStatus::peers_total),
                           field("last_sync_at", &SyncStatus::last_sync_at), field("counts", &SyncStatus::counts),
                           field("peers", &SyncStatus::peers), field("sync_gate_ok", &SyncStatus::sync_gate_ok),
                           field("sync_gate_reason", &SyncStatus::sync_gate_reason),
                           field("local_ip", &SyncStatus::local_ip), field("public_addr", &SyncStatus::public_addr),
                           field("waiting", &SyncStatus::waiting));
    }
};

struct ConnectLinksResult {
    std::vector<PeerInfo> added;
    std::vector<std::string> skipped;

    static constexpr auto fields() {
        return rec::fields(rec::field("added", &ConnectLinksResult::added),
                           rec::field("skipped", &ConnectLinksResult::skipped));
    }
};

struct InviteView {
    std::int64_t id = 0;
    std::string token;
    std::string role_name;
    std::optional<std::int64_t> shop_id;
    std::string invited_email;
    std::string note;
    std::string created_at;
    std::optional<std::string> expires_at;
    std::optional<std::string> accepted_at;
    std::optional<std::string> revoked_at;
    std::string status;
    std::string link;

    static constexpr auto fields() {
        using rec::field;
        return rec::fields(field("id", &InviteView::id), field("token", &InviteView::token),
                           field("role_name", &InviteView::role_name), field("shop_id", &InviteView::shop_id),
                           field("invited_email", &InviteView::invited_email), field("note", &InviteView::note),
                           field("created_at", &InviteView::created_at), field("expires_at", &InviteView::expires_at),
                           field("accepted_at", &InviteView::accepted_at), field("revoked_at", &InviteView::revoked_at),
                           field("status", &InviteView::status), field("link", &InviteView::link));
    }
};

struct InvitePreview {
    bool valid = false;
    std::string token;
    std::string role_name;
    std::string email;
    std::string peer_name;
    std::string peer_addr;
    std::string reason;

    static constexpr auto fields() {
        using rec::field;
        return rec::fields(field("valid", &InvitePreview::valid), field("token", &InvitePreview::token),
                           field("role_name", &InvitePreview::role_name), field("email", &InvitePreview::email),
                           field("peer_name", &InvitePreview::peer_name), field("peer_addr", &InvitePreview::peer_addr),
                           field("reason", &InvitePreview::reason));
    }
};

// ---- shared steps -------------------------------------------------------------------------

SyncConfig copy_config(const AppState& s) { return *s.config->read(); }

PeerInfo without_key(PeerInfo p) {
    p.psk.reset();
    return p;
}

// The peer a pasted link stands for, merged into the list (the configuration write lock held).
// Pasting it is the user's word on that device: it is switched on, also when discovery found it
// first and added it disabled. A known peer takes the link's name and address, and its key only
// when the link carries one; its state and history stay.
PeerInfo merge_link_peer(SyncConfig& c, const PeerInfo& from_link) {
    PeerInfo* known = find_peer(c.peers, from_link.id);
    if (!known) {
        c.peers.push_back(from_link);
        known = &c.peers.back();
    }
    known->name = from_link.name;
    known->addr = from_link.addr;
    if (from_link.psk) known->psk = from_link.psk;
    known->enabled = true;
    confirm_peer(*known);
    return *known;
}

bool is_link_separator(char32_t c) {
    return c == ',' || (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The pieces of pasted text between white space and commas; a malformed UTF-8 byte is kept
// inside its piece.
std::vector<std::string> split_links(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    auto flush = [&] {
        if (!current.empty()) pieces.push_back(std::move(current));
        current.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
        if (i + len > text.size()) len = 1;
        char32_t c = len == 1 ? b : static_cast<char32_t>(b & (0xFF >> (len + 1)));
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (is_link_separator(c))
            flush();
        else
            current.append(text.substr(i, len));
        i += len;
    }
    flush();
    return pieces;
}

// ---- sync status, links and peers ---------------------------------------------------------

void register_status_and_links(ops::Registry& r) {
    // Open: the start-up reads the counts before anybody signs in; what waits is told without its
    // reasons then.
    r.add({.name = "sync_status", .access = ops::Open | ops::ReadOnly}, [](Ctx& c) -> Result<SyncStatus> {
        // The configuration is copied first, with no connection held, then the rows are counted.
        c.release();
        SyncConfig cfg = copy_config(c.state);
        SyncStatus out;
        out.device_id = cfg.device_id;
        out.device_name = cfg.device_name;
        out.shop_id = cfg.shop_id;
        out.shop_prefix = cfg.shop_prefix;
        out.enabled = cfg.enabled;
        out.peers_total = static_cast<std::int64_t>(cfg.peers.size());
        out.last_sync_at = cfg.last_sync_at;
        for (const auto& p : cfg.peers) {
            if (p.online) ++out.peers_online;
            const bool coded = p.last_error && !p.last_error_code.empty();
            out.peers.push_back({p.id, p.name, p.addr, p.online, p.last_seen, p.last_error, p.enabled,
                                 coded ? std::optional<std::string>(p.last_error_code) : std::nullopt,
                                 rec::RawJson{coded ? p.last_error_params : std::string("{}")}});
        }
        out.sync_gate_ok = cfg.enabled;
        if (!cfg.enabled) out.sync_gate_reason = "синхронизация отключена в настройках устройства";
        out.public_addr = cfg.public_addr;

        c.take();
        for (std::string_view table : db::table_names<db::Counted>()) {
            auto st = TRY(c.db().prepare_cached(fmt::format("SELECT COUNT(*) FROM {} WHERE deleted = 0", table)));
            out.counts[std::string(table)] = TRY(st.step()) ? st.col_int(0) : 0;
        }
        // The reasons quote business values (articles, numbers, INNs): only for a signed-in user.
        for (auto& w : TRY(waiting_rows(c.db()))) {
            if (!c.user) w.reasons.clear();
            out.waiting.push_back({std::move(w.peer_id), w.rows, w.rejected, std::move(w.reasons)});
        }
        c.release();
        out.local_ip = detect_lan_address();
        return out;
    });

    // The link carries the key, so only who may set up synchronisation gets it.
    r.add({.name = "create_connection_link", .codename = kAdminSync, .access = kConfigOnly},
          [](Ctx& c) -> Result<std::string> {
              c.release();
              SyncConfig cfg = copy_config(c.state);
              if (cfg.device_id.empty()) return fail(ErrorKind::Config, "устройство не инициализировано");
              auto [host, port] = advertised_address(cfg);
              return build_connection_link(cfg.device_id, cfg.device_name, host, port, cfg.psk);
          });

    r.add({.name = "connect_by_link", .codename = kAdminSync, .access = kConfigOnly},
          [](Ctx& c, const std::string& link) -> Result<PeerInfo> {
              c.release();
              PeerInfo from_link = TRY(parse_connection_link(link));
              PeerInfo merged;
              TRY(change_sync_config(c.state, [&](SyncConfig& cfg) -> Result<bool> {
                  if (from_link.id == cfg.device_id)
                      return std::unexpected(
                          config_error("нельзя подключиться к собственному устройству").with(err::sync_own_device));
                  merged = merge_link_peer(cfg, from_link);
                  return true;
              }));
              return without_key(std::move(merged));
          },
          ops::arg<std::string>("link"));

    r.add({.name = "connect_by_links", .codename = kAdminSync, .access = kConfigOnly},
          [](Ctx& c, const std::string& text) -> Result<ConnectLinksResult> {
              c.release();
              ConnectLinksResult out;
              // Every link in, memory and file together, or none.
              TRY(change_sync_config(c.state, [&](SyncConfig& cfg) -> Result<bool> {
                  const std::string own = cfg.device_id;
                  for (const std::string& raw : split_links(text)) {
                      std::string piece = trim_white(raw);
                      if (piece.empty()) continue;
                      auto from_link = parse_connection_link(piece);
                      if (!from_link) {
                          out.skipped.push_back(fmt::format("{} — {}", piece, from_link.error().display()));
                          continue;
                      }
                      if (from_link->id == own) {
                          out.skipped.push_back(fmt::format("{} — это текущее устройство", from_link->name));
                          continue;
                      }
                      out.added.push_back(without_key(merge_link_peer(cfg, *from_link)));
                  }
                  return !out.added.empty();
              }));
              if (out.added.empty() && out.skipped.empty())
                  return std::unexpected(config_error("не найдено ни одной ссылки").with(err::sync_no_links));
              return out;
          },
          ops::arg<std::string>("text"));

    r.add({.name = "update_peer", .codename = kAdminSync, .access = kConfigOnly},
          [](Ctx& c, const std::string& id, const std::optional<std::string>& addr,
             const std::optional<bool>& enabled) -> Result<PeerInfo> {
              c.release();
              PeerInfo updated;
              {
                  auto cfg = c.state.config->write();
                  PeerInfo* p = find_peer(cfg->peers, id);
                  if (!p) return fail(ErrorKind::Config, fmt::format("устройство {} не найдено", id));
                  if (addr) {
                      std::string typed = trim_white(*addr);
                      if (!typed.empty()) {
                          auto read = parse_peer_address(typed, kDefaultSyncPort);
                          if (!read) return std::unexpected(read.error());
                          // An IPv6 host goes in brackets, so the stored address can be connected to.
                          std::string normalised = join_host_port(read->host, read->port);
                          if (normalised != p->addr) {
                              p->addr = std::move(normalised);
                              p->online = false;
                              p->last_error.reset();
                          }
                      }
                  }
                  if (enabled && *enabled != p->enabled) {
                      p->enabled = *enabled;
                      if (!*enabled) p->online = false;
                  }
                  confirm_peer(*p);
                  updated = *p;
              }
              TRY(persist_sync_config(c.state));
              return without_key(std::move(updated));
          },
          ops::arg<std::string>("id"), ops::arg<std::optional<std::string>>("addr"),
          ops::arg<std::optional<bool>>("enabled"));

    r.add({.name = "remove_peer", .codename = kAdminSync, .access = kConfigOnly},
          [](Ctx& c, const std::string& id) -> Status {
              c.release();
              {
                  auto cfg = c.state.config->write();
                  std::erase_if(cfg->peers, [&](const PeerInfo& p) { return p.id == id; });
              }
              TRY(persist_sync_config(c.state));
              // Its kept rows and cursors go with it (the configuration no longer held).
              auto db = lock_db(c.state);
              return forget_peer(*db, id);
          },
          ops::arg<std::string>("id"));
}

// ---- invites: the owner's commands --------------------------------------------------------

// The link rebuilt from the configuration as it is now, so it always carries the current name,
// address and key of this device.
InviteView build_invite_view(const SyncConfig& cfg, const Invite& i) {
    InviteView v;
    v.id = i.id;
    v.token = i.token;
    v.role_name = i.role_name.value_or("");
    v.shop_id = i.shop_id;
    v.invited_email = i.invited_email;
    v.note = i.note;
    v.created_at = i.created_at;
    v.expires_at = i.expires_at;
    v.accepted_at = i.accepted_at;
    v.revoked_at = i.revoked_at;
    v.status = invite_status(i);
    if (!cfg.device_id.empty()) {
        auto [host, port] = advertised_address(cfg);
        v.link = build_connection_link(cfg.device_id, cfg.device_name, host, port, cfg.psk);
        v.link += "&invite=" + percent_encode(i.token);
        if (!v.role_name.empty()) v.link += "&role=" + percent_encode(v.role_name);
        if (!i.invited_email.empty()) v.link += "&email=" + percent_encode(i.invited_email);
    }
    return v;
}

std::string expiry_after_hours(std::int64_t hours) {
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return format_rfc3339(SysTime(now + std::chrono::hours(hours)));
}

Result<InviteView> create_invite(Ctx& c, const std::optional<std::int64_t>& role_id,
                                 const std::optional<std::int64_t>& shop_id, const std::string& email,
                                 const std::string& note, const std::optional<std::int64_t>& ttl_hours) {
    if (ttl_hours && *ttl_hours > kMaxInviteHours)
        return std::unexpected(validation_error("срок действия приглашения — не больше 720 часов"));
    if (!c.user) return std::unexpected(unauthorized("требуется вход в систему"));
    if (!TRY(users::fetch_user(c.db(), *c.user)))
        return std::unexpected(not_found(fmt::format("пользователь не найден: {}", *c.user), "users", *c.user));
    // An invite always names the role it gives: there is no default to fall back on.
    if (!role_id) return std::unexpected(validation_error("выберите роль нового пользователя"));
    if (!TRY(users::fetch_role(c.db(), *role_id)))
        return std::unexpected(not_found(fmt::format("роль не найдена: {}", *role_id), "roles", *role_id));
    // Inviting hands the role out: the creator must hold all it grants, as when assigning it.
    auto may = users::require_may_pass_on_role(c.db(), c.user, *role_id);
    if (!may) {
        if (may.error().kind == ErrorKind::Forbidden)
            return std::unexpected(forbidden("нельзя пригласить с ролью выше своей").with(err::invite_above_own_role));
        return std::unexpected(std::move(may.error()));
    }
    std::string token = uuid_v4();
    std::string created_at = now_rfc3339();
    std::optional<std::string> expires_at;
    if (ttl_hours && *ttl_hours > 0) expires_at = expiry_after_hours(*ttl_hours);
    auto inserted = c.db().execute(
        "INSERT INTO invites (token, role_id, shop_id, invited_email, note, created_by_id, created_at, expires_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        token, role_id, shop_id, trim_white(email), trim_white(note), c.user, created_at, expires_at);
    if (!inserted) return std::unexpected(map_unique_error(std::move(inserted.error()), "приглашение"));
    auto row = TRY(find_invite_by_token(c.db(), token));
    if (!row) return fail(ErrorKind::Other, "не удалось создать приглашение");
    c.release();
    return build_invite_view(copy_config(c.state), *row);
}

void register_owner_invites(ops::Registry& r) {
    r.add({.name = "create_invite", .codename = kAdminInvites}, create_invite,
          ops::arg<std::optional<std::int64_t>>("roleId"), ops::arg<std::optional<std::int64_t>>("shopId"),
          ops::arg<std::string>("invitedEmail"), ops::arg<std::string>("note"),
          ops::arg<std::optional<std::int64_t>>("ttlHours"));

    // Its links carry the key and the tokens.
    r.add({.name = "list_invites", .codename = kAdminInvites, .access = ops::ReadOnly},
          [](Ctx& c) -> Result<std::vector<InviteView>> {
              std::vector<Invite> invites = TRY(fetch_invites(c.db()));
              c.release();
              SyncConfig cfg = copy_config(c.state);
              std::vector<InviteView> views;
              views.reserve(invites.size());
              for (const auto& i : invites) views.push_back(build_invite_view(cfg, i));
              return views;
          });

    r.add({.name = "revoke_invite", .codename = kAdminInvites},
          [](Ctx& c, std::int64_t id) -> Status {
              int changed = TRY(c.db().execute(
                  "UPDATE invites SET revoked_at = ?1 WHERE id = ?2 AND revoked_at IS NULL", now_rfc3339(), id));
              if (changed == 0) return std::unexpected(not_found(fmt::format("приглашение не найдено: {}", id), "invites", id));
              return {};
          },
          ops::arg<std::int64_t>("id"));

    r.add({.name = "delete_invite", .codename = kAdminInvites},
          [](Ctx& c, std::int64_t id) -> Status {
              int changed = TRY(c.db().execute("DELETE FROM invites WHERE id = ?1", id));
              if (changed == 0) return std::unexpected(not_found(fmt::format("приглашение не найдено: {}", id), "invites", id));
              return {};
          },
          ops::arg<std::int64_t>("id"));
}

// ---- invites: the guest's preview and acceptance ------------------------------------------

struct InviteLink {
    PeerInfo host;
    InviteParams params;
};

Result<InviteLink> read_invite_link(std::string_view link) {
    InviteLink out;
    out.host = TRY(parse_connection_link(link));
    out.params = TRY(parse_invite_params(link));
    return out;
}

// The host that answers must be the device the link names, or the grant is not its to give.
Status check_grant_host(const InviteLink& link, const server::JoinGrant& grant) {
    if (grant.host_id != link.host.id)
        return fail(ErrorKind::Other, fmt::format("хост {} представился другим устройством", link.host.addr));
    return {};
}

// What insert_user would refuse, asked before the host is told to consume the invite, so a
// typing mistake does not burn it.
Status check_new_account(db::Db& db, const users::UserInput& in) {
    std::string name = trim_white(in.username);
    if (name.empty()) return std::unexpected(validation_error("имя пользователя обязательно")
            .with(err::field_required, {{"field", "username"}}));
    if (in.password.empty()) return std::unexpected(validation_error("пароль обязательно")
            .with(err::field_required, {{"field", "password"}}));
    if (TRY(db.scalar_int("SELECT COUNT(*) FROM users WHERE username = ?1 COLLATE NOCASE", name)) > 0)
        return std::unexpected(validation_error("пользователь уже существует").with(err::user_exists));
    return {};
}

// The acceptance on the installation that holds the invite; all of it or nothing.
Result<users::User> accept_invite_locally(db::Db& db, std::string_view token, const users::UserInput& in) {
    auto tx = TRY(db::Transaction::begin(db));
    auto invite = TRY(find_invite_by_token(db, trim_white(token)));
    if (!invite) return std::unexpected(not_found("приглашение не найдено", "invites"));
    if (auto why = check_invite_usable(*invite)) return std::unexpected(validation_error(*why));
    // The role is checked as it is now: it may have been deleted, or gained rights its creator lacks.
    if (auto why = TRY(invite_role_refusal(db, *invite))) return std::unexpected(validation_error(*why));
    users::User user = TRY(users::insert_user(db, in, std::nullopt));
    // The creator's account may be gone since (a role that grants nothing passes the check); the
    // assignment then names nobody.
    std::optional<std::int64_t> by = invite->created_by_id;
    if (by && !TRY(users::fetch_user(db, *by))) by.reset();
    TRY(users::upsert_user_role(db, user.id, *invite->role_id, invite->shop_id, by));
    TRY(set_app_meta(db, meta_keys::kSetupComplete, "1"));
    TRY(db.execute("UPDATE invites SET accepted_by_id = ?1, accepted_at = ?2 WHERE id = ?3", user.id, now_rfc3339(),
                   invite->id));
    TRY(tx.commit());
    return user;
}

// The role of this installation that the host's grant names; roles are not synchronised, so it
// must exist here under that name.
Result<users::Role> granted_role(db::Db& db, const server::JoinGrant& grant) {
    std::string name = trim_white(grant.role_name.value_or(""));
    if (name.empty()) return std::unexpected(validation_error("роль приглашения не задана или удалена"));
    auto role = TRY(users::find_role_by_name(db, name));
    if (!role) return std::unexpected(validation_error(fmt::format("роли «{}» нет на этом устройстве", name)));
    return std::move(*role);
}

// The guest's account after the host granted the invite; all of it or nothing.
Result<users::User> create_granted_user(db::Db& db, const users::UserInput& in, const server::JoinGrant& grant) {
    auto tx = TRY(db::Transaction::begin(db));
    users::Role role = TRY(granted_role(db, grant));
    users::User user = TRY(users::insert_user(db, in, std::nullopt));
    TRY(users::upsert_user_role(db, user.id, role.id, std::nullopt, std::nullopt));
    TRY(set_app_meta(db, meta_keys::kSetupComplete, "1"));
    TRY(tx.commit());
    return user;
}

// Accepting an invite of another installation is the user's confirmation of that host: it is
// switched on (also when discovery found it first), and this new installation, with nothing of
// its own to protect yet, takes the key the link carries, so the host's pulls get through too.
void join_host_peer(SyncConfig& cfg, const PeerInfo& host) {
    PeerInfo& p = [&]() -> PeerInfo& {
        if (PeerInfo* known = find_peer(cfg.peers, host.id)) return *known;
        cfg.peers.push_back(host);
        return cfg.peers.back();
    }();
    p.name = host.name;
    p.addr = host.addr;
    p.enabled = true;
    confirm_peer(p);
    if (host.psk && !host.psk->empty()) {
        cfg.psk = *host.psk;
        // The device's own key is now the host's; a copy kept here would outlive a later change.
        p.psk.reset();
    }
}

Result<InvitePreview> preview_invite(Ctx& c, const std::string& link_text) {
    InviteLink link = TRY(read_invite_link(link_text));
    InvitePreview out;
    out.token = link.params.token.value_or("");
    out.role_name = link.params.role.value_or("");
    out.email = link.params.email.value_or("");
    out.peer_name = link.host.name;
    out.peer_addr = link.host.addr;
    if (!link.params.token) {
        out.reason = "ссылка не содержит приглашения";
        return out;
    }
    c.take();
    std::optional<Invite> local = TRY(find_invite_by_token(c.db(), *link.params.token));
    std::optional<std::string> role_refusal;
    if (local) role_refusal = TRY(invite_role_refusal(c.db(), *local));
    c.release();
    if (local) {
        std::string status = invite_status(*local);
        if (status == "accepted") {
            out.reason = "приглашение уже использовано";
        } else if (status == "revoked") {
            out.reason = "приглашение отозвано владельцем";
        } else if (status == "expired") {
            out.reason = "срок действия приглашения истёк";
        } else if (role_refusal) {
            out.reason = *role_refusal;
        } else {
            out.valid = true;
            if (local->role_name) out.role_name = *local->role_name;
            if (out.email.empty()) out.email = local->invited_email;
        }
        return out;
    }
    auto grant = join_host(c.state, link.host.addr, *link.params.token, link.host.psk, false);
    Status host_ok = grant ? check_grant_host(link, *grant) : Status(std::unexpected(grant.error()));
    if (!host_ok) {
        out.reason = host_ok.error().display();
        return out;
    }
    out.valid = true;
    if (grant->role_name) out.role_name = *grant->role_name;
    if (out.email.empty() && grant->email) out.email = *grant->email;
    if (!trim_white(grant->host_name).empty()) out.peer_name = grant->host_name;
    return out;
}

Result<users::User> accept_invite(Ctx& c, const std::string& link_text, users::UserInput& input) {
    InviteLink link = TRY(read_invite_link(link_text));
    if (!link.params.token) return fail(ErrorKind::Config, "ссылка не содержит приглашения");
    const std::string& token = *link.params.token;
    // Whatever the form says, an invite makes an active, ordinary account.
    input.is_superuser = false;
    input.is_active = true;

    users::User user;
    c.take();
    std::optional<Invite> local = TRY(find_invite_by_token(c.db(), token));
    if (local) {
        // The invite is this installation's own: only the code counts. The link's host, port and
        // key are anybody's to write, so no peer is taken from them; peers come from keyed
        // sessions alone.
        user = TRY(accept_invite_locally(c.db(), token, input));
        c.release();
    } else {
        // The role of a remote invite is the host's word alone, and whoever crafts the link
        // picks the host: on an installation that already has its people, that would let anyone
        // at the sign-in screen name their own role. Joining another installation is for a new one.
        auto setup = TRY(get_app_meta(c.db(), meta_keys::kSetupComplete));
        if (setup && *setup == "1")
            return std::unexpected(validation_error(
                "приглашение другого устройства принимается только на новой установке, до регистрации владельца"));
        TRY(check_new_account(c.db(), input));
        c.release();
        // Asked first without consuming: a role this installation lacks must not burn the invite.
        server::JoinGrant offered = TRY(join_host(c.state, link.host.addr, token, link.host.psk, false));
        TRY(check_grant_host(link, offered));
        c.take();
        TRY(granted_role(c.db(), offered));
        c.release();
        server::JoinGrant grant = TRY(join_host(c.state, link.host.addr, token, link.host.psk, true));
        TRY(check_grant_host(link, grant));
        c.take();
        user = TRY(create_granted_user(c.db(), input, grant));
        c.release();
        {
            auto cfg = c.state.config->write();
            join_host_peer(*cfg, link.host);
        }
        TRY(persist_sync_config(c.state));
    }
    users::set_session_user(c.state, user.id);
    return user;
}

void register_guest_invites(ops::Registry& r) {
    // Open, and the connection is taken by the work itself: the guest has no account yet, and
    // the host is asked with nothing held.
    constexpr unsigned kGuest = ops::Open | ops::NoDb | ops::NoCheck;
    r.add({.name = "preview_invite", .access = kGuest, .mode = ops::Mode::Wait}, preview_invite,
          ops::arg<std::string>("link"));
    r.add({.name = "accept_invite", .access = kGuest, .mode = ops::Mode::Wait}, accept_invite,
          ops::arg<std::string>("link"), ops::body<users::UserInput>("input"));
}

}  // namespace

static void register_invites(ops::Registry& r) {
    register_owner_invites(r);
    register_guest_invites(r);
}

static void register_relay(ops::Registry& r) {
    // On the pool for waits: starting or stopping a client waits for its connection to end. The
    // configuration is changed with nothing else held, and the slot after it.
    constexpr auto kWaits = ops::Mode::Wait;
    r.add({.name = "relay_status", .access = kConfigOnly, .mode = kWaits}, [](Ctx& c) -> Result<RelayStatus> {
        c.release();
        return read_relay_status(c.state);
    });
    r.add({.name = "relay_connect", .codename = kAdminSync, .access = kConfigOnly, .mode = kWaits},
          [](Ctx& c, const std::string& url_in, const std::string& room_in, const std::string& token_in,
             const std::optional<std::string>& ca_in) -> Result<RelayStatus> {
              c.release();
              const std::string url = trim_white(url_in);
              const std::string room = trim_white(room_in);
              std::string token = trim_white(token_in);
              if (url.empty() || room.empty())
                  return std::unexpected(config_error("для подключения к релею нужны URL и Room ID")
                          .with(err::relay_needs_url_room));
              TRY(net::parse_relay_url(url));
              if (token.empty()) {
                  // A kept token goes only to the relay it was entered for, trusted through the same certificate.
                  const RelayConfig kept = copy_config(c.state).relay;
                  const std::string ca = ca_in ? trim_white(*ca_in) : trim_white(kept.ca_file);
                  const bool same_relay = url == trim_white(kept.url) && ca == trim_white(kept.ca_file);
                  if (!same_relay && !trim_white(kept.token).empty())
                      return std::unexpected(
                          config_error("укажите токен комнаты: сохранённый токен передаётся только тому релею, для "
                                       "которого он был введён")
                              .with(err::relay_token_again));
                  token = trim_white(kept.token);
              }
              if (token.empty())
                  return std::unexpected(config_error("укажите токен комнаты").with(err::relay_token_required));
              // The room id is shared openly between the installations; the token must not be it.
              if (token == room)
                  return std::unexpected(
                      config_error("токен комнаты не должен совпадать с Room ID").with(err::relay_token_is_room));
              RelayConfig next;
              TRY(change_sync_config(c.state, [&](SyncConfig& cfg) -> Result<bool> {
                  cfg.relay.enabled = true;
                  cfg.relay.url = url;
                  cfg.relay.room = room;
                  cfg.relay.token = token;
                  if (ca_in) cfg.relay.ca_file = trim_white(*ca_in);
                  next = cfg.relay;
                  return true;
              }));
              TRY(run_relay_client(c.state, next));
              return read_relay_status(c.state);
          },
          ops::arg<std::string>("url"), ops::arg<std::string>("room"), ops::arg<std::string>("token"),
          ops::arg<std::optional<std::string>>("caFile"));
    r.add({.name = "relay_disconnect", .codename = kAdminSync, .access = kConfigOnly, .mode = kWaits},
          [](Ctx& c) -> Result<RelayStatus> {
              c.release();
              TRY(change_sync_config(c.state, [](SyncConfig& cfg) -> Result<bool> {
                  const bool was = cfg.relay.enabled;
                  cfg.relay.enabled = false;
                  return was;
              }));
              auto& slot = relay_slot(c.state);
              {
                  std::lock_guard l(slot.mu);
                  stop_relay_client(slot);
              }
              return read_relay_status(c.state);
          });
}

void register_sync_operations(ops::Registry& r) {
    register_status_and_links(r);
    register_invites(r);
    register_relay(r);
}

}  // namespace tarvik::sync
