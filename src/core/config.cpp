/*
 * Reads, completes and writes the device's synchronisation settings as JSON. Loading either
 * creates the file from first-run values or parses the existing one, and a flag from the parser
 * tells the loader whether an identity was drawn and must be stored. Both paths save through the
 * same function, and failures come back as results whose text names the path.
 */
#include "core/json.h"
#include "core/config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/files.h"
#include "core/random.h"
#include "core/text.h"

namespace tarvik {

// The first variable that is set wins; the fixed name serves when neither is.
std::string default_device_name() {
    for (const char* var : {"COMPUTERNAME", "HOSTNAME"})
        if (const char* v = std::getenv(var)) return v;
    return "tarvik-desktop";
}

SyncConfig SyncConfig::json_defaults() {
    SyncConfig c;
    c.device_id = uuid_v4();
    c.psk = uuid_v4();
    c.device_name = default_device_name();
    return c;
}

Result<SyncConfig> parse_sync_config(std::string_view text, bool& drew_identity) {
    auto j = json::parse_strict(text);
    if (!j) return fail(ErrorKind::Config, std::move(j.error()));
    auto c = json::read_record<SyncConfig>(*j);
    if (!c) return fail(ErrorKind::Config, std::move(c.error()));
    // Asks the JSON, not the record, where a drawn value looks just like a stored one. Text with
    // only a device_id sets the flag because the key is missing.
    drew_identity = !j->is_object() || !j->contains("device_id") || !j->contains("psk");
    // A blank id names no device: rows stamped with it could not be told apart from another
    // installation's, so it is drawn anew as if it were missing.
    if (trim_white(c->device_id).empty()) {
        c->device_id = uuid_v4();
        drew_identity = true;
    }
    return std::move(*c);
}

Result<SyncConfig> parse_sync_config(std::string_view text) {
    // The flag is dropped, so nothing tells the caller that an identity is new: parsing the same
    // text without a device_id twice gives two different ids.
    bool drew = false;
    return parse_sync_config(text, drew);
}

std::string sync_config_to_pretty_json(const SyncConfig& c) { return json::dump_pretty(json::write_record(c)); }

Status save_sync_config(const SyncConfig& c, const std::filesystem::path& path) {
    // The text is complete and its size checked before the file is touched, so a failure up to
    // there leaves the old settings in place.
    std::string text;
    try {
        text = sync_config_to_pretty_json(c);
    } catch (const std::exception& e) {
        return fail(ErrorKind::Serialization, e.what());
    }
    // Never write what the next start would refuse to read.
    if (text.size() > kSettingsFileLimit)
        return fail(ErrorKind::Io,
                    fmt::format("не удалось записать {}: больше {} байт", path.string(), kSettingsFileLimit));
    auto written = write_file_atomic(path, text, 0600);
    if (!written)
        return fail(ErrorKind::Io, fmt::format("не удалось записать {}: {}", path.string(), written.error().message));
    return {};
}

Result<SyncConfig> load_sync_config(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        SyncConfig c = SyncConfig::json_defaults();
        // Stored before it is returned: if saving fails the caller gets the error, not an identity
        // that the next start would not find.
        TRY(save_sync_config(c, path));
        return c;
    }
    auto text = read_settings_file(path);
    if (!text)
        return fail(ErrorKind::Io, fmt::format("не удалось прочитать {}: {}", path.string(), text.error().message));
    bool drew_identity = false;
    auto c = parse_sync_config(*text, drew_identity);
    if (!c) return fail(ErrorKind::Config, fmt::format("не удалось прочитать {}: {}", path.string(), c.error().message));
    // A file that already holds its identity is not rewritten by loading.
    if (drew_identity) TRY(save_sync_config(*c, path));
    return std::move(*c);
}

}  // namespace tarvik
