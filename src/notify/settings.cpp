/*
 * Loads, merges, saves and presents the notification settings, and works out which channels can be
 * used. Loading reads the file, opens the token, normalises the values and then adds the sender
 * flag from the SMTP settings. An edit is meant to pass through merge_notify_input over the loaded
 * record and then save_notify_settings, which seals the token on a copy. In memory the token is
 * therefore clear, and the channel helpers need only look at whether it is empty.
 */
#include "notify/settings.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "notify/mail.h"
#include "notify/secrets.h"
#include "notify/telegram.h"

namespace tarvik::notify {

namespace {

constexpr std::string_view kKnownChannels[] = {"os", "email", "telegram"};
// Loading and saving must pass the same purpose; if it changed, tokens already stored would no
// longer open and would load as empty.
constexpr std::string_view kTokenPurpose = "telegramBotToken";

// Keeps the first occurrence of each known name in the given order, which is also the order
// next_ready_channel walks. For example, {" Email ", "sms", "email"} becomes {"email"}, and
// {"sms"} becomes {"os"}.
void normalise_channels(std::vector<std::string>& channels) {
    std::vector<std::string> kept;
    for (const auto& raw : channels) {
        std::string name = ascii_lower(trim_white(raw));
        if (std::ranges::find(kKnownChannels, name) == std::end(kKnownChannels)) continue;
        if (std::ranges::find(kept, name) != kept.end()) continue;
        kept.push_back(std::move(name));
    }
    if (kept.empty()) kept.emplace_back("os");
    channels = std::move(kept);
}

// A missing path or SMTP settings that fail to load count as no sender, so trouble there does not
// stop the notification settings from loading.
bool smtp_sender_known(const std::filesystem::path& config_path) {
    auto path = email_settings_path(config_path);
    if (!path) return false;
    auto smtp = load_smtp_settings(*path);
    return smtp && smtp_configured(*smtp);
}

// The Bot API server a setting sends the token to: blank is the public one, and trailing
// slashes name the same address.
std::string telegram_destination(std::string_view setting) {
    std::string url = trim_white(setting);
    while (url.ends_with('/')) url.pop_back();
    return url.empty() ? std::string(kTelegramPublicApi) : url;
}

}  // namespace

Result<std::filesystem::path> config_dir(const std::filesystem::path& config_path) {
    // A bare file name such as "config.json" has no parent path and is refused, not taken as the
    // current directory.
    if (!config_path.has_parent_path()) return std::unexpected(config_error("нет каталога конфигурации"));
    return config_path.parent_path();
}

Result<std::filesystem::path> notify_settings_path(const std::filesystem::path& config_path) {
    return TRY(config_dir(config_path)) / "notifications.json";
}

NotifySettings default_notify_settings() { return NotifySettings{}; }

void normalize_notify_settings(NotifySettings& s) {
    normalise_channels(s.channels);
    // Out-of-range numbers are pulled to the nearest bound, not rejected: 0 becomes 1 and 1000
    // becomes 720.
    s.remind_hours_before = std::clamp<std::int64_t>(s.remind_hours_before, 1, 720);
    s.check_interval_minutes = std::clamp<std::int64_t>(s.check_interval_minutes, 1, 1440);
    s.email_recipient = trim_white(s.email_recipient);
    s.telegram_bot_token = trim_white(s.telegram_bot_token);
    s.telegram_chat_id = trim_white(s.telegram_chat_id);
    s.telegram_api_url = trim_white(s.telegram_api_url);
}

Result<NotifySettings> load_notify_settings(const std::filesystem::path& config_path) {
    auto dir = TRY(config_dir(config_path));
    std::filesystem::path file = dir / "notifications.json";
    NotifySettings s = default_notify_settings();
    std::error_code ec;
    // exists returns false both for a missing file and for a failed check; ec tells them apart, so
    // only a file known to be missing quietly yields the defaults.
    if (std::filesystem::exists(file, ec)) {
        auto text = read_settings_file(file);
        if (!text) return std::unexpected(io_error(fmt::format("{}: {}", file.string(), text.error().message)));
        if (!is_valid_utf8(*text)) return std::unexpected(io_error(fmt::format("{}: не UTF-8", file.string())));
        if (auto parsed = json::parse_strict(*text)) {
            // The defaults are replaced only by a record that was read successfully; otherwise s
            // stays whole and the steps below still run on it.
            if (auto read = json::read_record<NotifySettings>(*parsed)) s = std::move(*read);
        }
        // A token that does not open (the key lost, another installation's file) counts as none,
        // so the settings stay usable and a new token can be saved over it.
        auto token = unseal_secret(dir, kTokenPurpose, s.telegram_bot_token);
        s.telegram_bot_token = token ? std::move(*token) : std::string();
    } else if (ec) {
        return std::unexpected(io_error(fmt::format("{}: {}", file.string(), ec.message())));
    }
    // Runs after unsealing, so the trimming applies to the clear token and not to its sealed form.
    normalize_notify_settings(s);
    s.smtp_sender_known = smtp_sender_known(config_path);
    return s;
}

Status save_notify_settings(const std::filesystem::path& config_path, const NotifySettings& s) {
    auto dir = TRY(config_dir(config_path));
    // The caller's record keeps its clear token; only this copy receives the sealed one.
    NotifySettings stored = s;
    // A failure to seal returns before the write, so the existing file is left untouched.
    stored.telegram_bot_token = TRY(seal_secret(dir, kTokenPurpose, s.telegram_bot_token));
    std::string text;
    // Exceptions from building the JSON become an error result here, also before the file is
    // touched.
    try {
        text = json::dump_pretty(json::write_record(stored));
    } catch (const std::exception& e) {
        return std::unexpected(validation_error(fmt::format("не удалось сохранить настройки уведомлений: {}", e.what())));
    }
    return write_private_settings(dir / "notifications.json", text);
}

Result<NotifySettings> merge_notify_input(const NotifySettings& current, const NotifySettingsInput& in) {
    const NotifySettings d = default_notify_settings();
    // Starting from the current record is what carries over the token, the API address and the
    // sender flag; the other fields are overwritten below.
    NotifySettings s = current;
    s.enabled = in.enabled.value_or(d.enabled);
    s.channels = in.channels.value_or(d.channels);
    s.remind_hours_before = in.remind_hours_before.value_or(d.remind_hours_before);
    s.notify_task_due = in.notify_task_due.value_or(d.notify_task_due);
    s.notify_overdue = in.notify_overdue.value_or(d.notify_overdue);
    s.notify_order_created = in.notify_order_created.value_or(d.notify_order_created);
    s.check_interval_minutes = in.check_interval_minutes.value_or(d.check_interval_minutes);
    s.email_recipient = trim_white(in.email_recipient.value_or(""));
    s.telegram_chat_id = trim_white(in.telegram_chat_id.value_or(""));
    // Unlike the recipient and the chat id, a missing address keeps the current one. A blank one
    // is stored as blank, which selects the public server.
    if (in.telegram_api_url) s.telegram_api_url = trim_white(*in.telegram_api_url);
    // The token follows its server: another Bot API address drops it unless a new one comes along.
    if (telegram_destination(s.telegram_api_url) != telegram_destination(current.telegram_api_url))
        s.telegram_bot_token.clear();
    // Clearing comes before the new token is applied, so a request that asks to clear and also
    // brings a token ends with the new token.
    if (in.clear_telegram_token.value_or(false)) s.telegram_bot_token.clear();
    if (in.telegram_bot_token) {
        std::string token = trim_white(*in.telegram_bot_token);
        // A blank token changes nothing, so whatever the two steps above left, kept or cleared,
        // stands.
        if (!token.empty()) s.telegram_bot_token = std::move(token);
    }
    normalize_notify_settings(s);
    return s;
}

NotifySettingsView notify_settings_view(const std::filesystem::path& config_path, const NotifySettings& s) {
    NotifySettingsView v;
    v.enabled = s.enabled;
    v.channels = s.channels;
    v.remind_hours_before = s.remind_hours_before;
    v.notify_task_due = s.notify_task_due;
    v.notify_overdue = s.notify_overdue;
    v.notify_order_created = s.notify_order_created;
    v.check_interval_minutes = s.check_interval_minutes;
    v.email_recipient = s.email_recipient;
    v.telegram_chat_id = s.telegram_chat_id;
    v.telegram_api_url = s.telegram_api_url;
    v.has_token = !s.telegram_bot_token.empty();
    // Read again from the SMTP settings, not taken from s.smtp_sender_known, which a merged record
    // inherits from the earlier load.
    v.has_smtp = smtp_sender_known(config_path);
    return v;
}

bool channel_ready(const NotifySettings& s, std::string_view channel) {
    if (channel == "os") return true;
    if (channel == "email") return !s.email_recipient.empty() || s.smtp_sender_known;
    if (channel == "telegram") return !s.telegram_bot_token.empty() && !s.telegram_chat_id.empty();
    return false;
}

// Start with pos at 0 and pass the same variable back. With {"telegram", "os"} and no token, the
// first call skips telegram, returns "os" and leaves pos at 2; the next call returns none.
std::optional<std::string> next_ready_channel(const NotifySettings& s, std::size_t& pos) {
    while (pos < s.channels.size()) {
        const std::string& name = s.channels[pos++];
        if (channel_ready(s, name)) return name;
    }
    return std::nullopt;
}

std::vector<std::string> ready_channels(const NotifySettings& s) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (auto channel = next_ready_channel(s, pos)) out.push_back(std::move(*channel));
    return out;
}

}  // namespace tarvik::notify
