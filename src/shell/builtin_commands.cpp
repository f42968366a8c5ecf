#include "shell/builtin_commands.h"

#include <filesystem>

#include <fmt/format.h>

#include "core/config.h"
#include "core/ui_settings.h"
#include "core/version.h"

namespace tarvik::shell {

namespace {

Result<json::Json> health(AppState&, const Args&, const CallInfo&) {
    return json::Json(fmt::format("{} {}", kPackageName, kVersion));
}

Result<json::Json> get_config(AppState& s, const Args&, const CallInfo&) {
    SyncConfig copy = *s.config->read();
    return json::write_record(copy);
}

Result<json::Json> set_config(AppState& s, const Args& a, const CallInfo&) {
    auto incoming = TRY(a.value("config"));
    SyncConfig next = TRY(a.record<SyncConfig>("config"));
    SyncConfig current = *s.config->read();
    // A record without the device's identity keeps it rather than drawing a new one.
    if (!incoming.contains("device_id")) next.device_id = current.device_id;
    if (!incoming.contains("psk")) next.psk = current.psk;
    // The file first: memory changes only once the new configuration is safely on disk.
    if (auto saved = save_sync_config(next, s.config_path); !saved)
        return fail(ErrorKind::Config, fmt::format("не удалось сохранить конфигурацию: {}", saved.error().display()));
    *s.config->write() = std::move(next);
    return json::Json(nullptr);
}

Result<json::Json> close_splashscreen(AppState& s, const Args&, const CallInfo&) {
    if (s.app) {
        s.app->close_window("splashscreen");
        if (s.app->show_window("main")) s.app->focus_window("main");
    }
    return json::Json(nullptr);
}

Result<json::Json> import_legacy_db(AppState&, const Args& a, const CallInfo&) {
    std::string path = TRY(a.text("path"));
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return fail(ErrorKind::Other, fmt::format("файл базы не найден: {}", path));
    return fail(ErrorKind::Other, "импорт базы прежней версии пока не поддерживается");
}

Result<json::Json> get_ui_settings(AppState& s, const Args&, const CallInfo&) {
    auto path = TRY(ui_settings_path(s.config_path));
    return json::write_record(TRY(load_ui_settings(path)));
}

Result<json::Json> set_ui_settings(AppState& s, const Args& a, const CallInfo&) {
    UiSettings settings = TRY(a.record<UiSettings>("settings"));
    auto path = TRY(ui_settings_path(s.config_path));
    TRY(save_ui_settings(std::move(settings), path));
    return json::Json(nullptr);
}

}  // namespace

void register_builtin_commands(CommandRegistry& r) {
    r.add("health", health);
    r.add("get_config", get_config);
    r.add("set_config", set_config);
    r.add("close_splashscreen", close_splashscreen);
    r.add("import_legacy_db", import_legacy_db);
    r.add("get_ui_settings", get_ui_settings);
    r.add("set_ui_settings", set_ui_settings);
}

}  // namespace tarvik::shell
