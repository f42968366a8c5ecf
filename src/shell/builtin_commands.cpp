#include "shell/builtin_commands.h"

#include <filesystem>

#include <fmt/format.h>

#include "core/config.h"
#include "core/text.h"
#include "core/ui_settings.h"
#include "core/version.h"
#include "ops/operation.h"
#include "sync/peers.h"
#include "users/permissions.h"

namespace tarvik::shell {

namespace {

constexpr std::size_t kMinKeyChars = 16;

// The keys of the interface settings that are the installation's (its picture, logo and
// background, the copy of each day, the print offer) rather than the look a user picks for
// themself (light or dark, accent, skin, compact rows), which stays open to whoever is signed in.
bool same_installation_keys(const UiSettings& a, const UiSettings& b) {
    return a.theme == b.theme && a.logo == b.logo && a.background == b.background && a.auto_backup == b.auto_backup &&
           a.print_after_create == b.print_after_create;
}

}  // namespace

void register_builtin_commands(ops::Registry& r) {
    using ops::Ctx;
    using ops::NoDb;
    // Read by the page before anybody signs in: the badge, the window, the skin.
    constexpr unsigned kBeforeSignIn = ops::Open | NoDb | ops::NoCheck;

    r.add({.name = "health", .access = kBeforeSignIn},
          [](Ctx&) -> Result<std::string> { return fmt::format("{} {}", kPackageName, kVersion); });

    // Keys and tokens stay out of the reply: the page needs none of them to show or save the card.
    r.add({.name = "get_config", .access = NoDb}, [](Ctx& c) -> Result<SyncConfig> {
        SyncConfig shown = *c.state.config->read();
        shown.psk.clear();
        for (auto& p : shown.peers) p.psk.reset();
        shown.relay.token.clear();
        return shown;
    });

    // Only the device card's fields change: the peer list, the identity, the last sync time and
    // the relay stay as they are in memory, which others keep changing meanwhile. The raw value
    // tells whether a key came at all.
    r.add({.name = "set_config", .codename = "admin:sync", .access = ops::ReadOnly},
          [](Ctx& c, const json::Json& incoming, SyncConfig& sent) -> Status {
              c.release();
              // A key shown blank (get_config never sends it) keeps the stored one.
              constexpr std::size_t kPskPosition = 6;
              bool psk_given = !sent.psk.empty() && (incoming.is_object() ? incoming.contains("psk")
                                                                          : incoming.size() > kPskPosition);
              // One captured opening lets a key be tested offline: a short one would be found.
              if (psk_given && char_count(sent.psk) < kMinKeyChars)
                  return std::unexpected(validation_error(
                      fmt::format("ключ синхронизации должен быть не короче {} символов", kMinKeyChars)));
              auto apply = [&](SyncConfig& into) {
                  into.device_name = sent.device_name;
                  into.shop_id = sent.shop_id;
                  into.shop_prefix = sent.shop_prefix;
                  into.listen_port = sent.listen_port;
                  into.api_port = sent.api_port;
                  if (psk_given) into.psk = sent.psk;
                  into.enabled = sent.enabled;
                  into.public_addr = sent.public_addr;
              };
              auto saving_failed = [](const AppError& e) {
                  return fail(ErrorKind::Config, fmt::format("не удалось сохранить конфигурацию: {}", e.display()));
              };
              // The file first: memory changes only once the new configuration is safely on disk.
              SyncConfig staged = *c.state.config->read();
              apply(staged);
              AppState file_only = c.state;
              file_only.config = std::make_shared<RwGuarded<SyncConfig>>("config rwlock poisoned", std::move(staged),
                                                                       LockRank::Configuration);
              if (auto saved = sync::persist_sync_config(file_only); !saved) return saving_failed(saved.error());
              apply(*c.state.config->write());
              // Writes nothing unless another task changed the configuration in between.
              if (auto saved = sync::persist_sync_config(c.state); !saved) return saving_failed(saved.error());
              return {};
          },
          ops::arg<json::Json>("config"), ops::arg<SyncConfig>("config"));

    r.add({.name = "close_splashscreen", .access = kBeforeSignIn}, [](Ctx& c) -> Status {
        if (c.state.app) {
            c.state.app->close_window("splashscreen");
            if (c.state.app->show_window("main")) c.state.app->focus_window("main");
        }
        return {};
    });

    r.add({.name = "get_ui_settings", .access = kBeforeSignIn}, [](Ctx& c) -> Result<UiSettings> {
        auto path = TRY(ui_settings_path(c.state.config_path));
        return load_ui_settings(path);
    });

    r.add({.name = "set_ui_settings", .access = NoDb},
          [](Ctx& c, UiSettings& settings) -> Status {
              auto path = TRY(ui_settings_path(c.state.config_path));
              // A value the file could not keep is refused, not dropped behind the caller's back.
              if (auto refused = ui_settings_refusal(settings)) return std::unexpected(validation_error(*refused));
              sanitize_ui_settings(settings);
              if (!same_installation_keys(settings, TRY(load_ui_settings(path)))) {
                  c.take();
                  TRY(users::require_permission(c.db(), c.user, "admin:settings"));
                  c.release();
              }
              return save_ui_settings(std::move(settings), path);
          },
          ops::arg<UiSettings>("settings"));
}

}  // namespace tarvik::shell
