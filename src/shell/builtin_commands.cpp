#include "shell/builtin_commands.h"

#include <filesystem>

#include <fmt/format.h>

#include "core/config.h"
#include "core/ui_settings.h"
#include "core/version.h"

namespace tarvik::shell {

void register_builtin_operations(ops::Registry& r) {
    using ops::Ctx;
    using ops::NoDb;

    r.add({.name = "health", .access = NoDb},
          [](Ctx&) -> Result<std::string> { return fmt::format("{} {}", kPackageName, kVersion); });

    r.add({.name = "get_config", .access = NoDb}, [](Ctx& c) -> Result<SyncConfig> { return *c.state.config->read(); });

    // The raw value tells which keys came; the record is the same value read strictly.
    r.add({.name = "set_config", .access = NoDb},
          [](Ctx& c, const json::Json& incoming, SyncConfig& next) -> Status {
              SyncConfig current = *c.state.config->read();
              // A record without the device's identity keeps it rather than drawing a new one.
              if (!incoming.contains("device_id")) next.device_id = current.device_id;
              if (!incoming.contains("psk")) next.psk = current.psk;
              // The file first: memory changes only once the new configuration is safely on disk.
              if (auto saved = save_sync_config(next, c.state.config_path); !saved)
                  return fail(ErrorKind::Config,
                              fmt::format("не удалось сохранить конфигурацию: {}", saved.error().display()));
              *c.state.config->write() = std::move(next);
              return {};
          },
          ops::arg<json::Json>("config"), ops::arg<SyncConfig>("config"));

    r.add({.name = "close_splashscreen", .access = NoDb}, [](Ctx& c) -> Status {
        if (c.state.app) {
            c.state.app->close_window("splashscreen");
            if (c.state.app->show_window("main")) c.state.app->focus_window("main");
        }
        return {};
    });

    r.add({.name = "import_legacy_db", .access = NoDb},
          [](Ctx&, const std::string& path) -> Status {
              std::error_code ec;
              if (!std::filesystem::exists(path, ec))
                  return fail(ErrorKind::Other, fmt::format("файл базы не найден: {}", path));
              return fail(ErrorKind::Other, "импорт базы прежней версии пока не поддерживается");
          },
          ops::arg<std::string>("path"));

    r.add({.name = "get_ui_settings", .access = NoDb}, [](Ctx& c) -> Result<UiSettings> {
        auto path = TRY(ui_settings_path(c.state.config_path));
        return load_ui_settings(path);
    });

    r.add({.name = "set_ui_settings", .access = NoDb},
          [](Ctx& c, UiSettings& settings) -> Status {
              auto path = TRY(ui_settings_path(c.state.config_path));
              return save_ui_settings(std::move(settings), path);
          },
          ops::arg<UiSettings>("settings"));
}

}  // namespace tarvik::shell
