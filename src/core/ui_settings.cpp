/*
 * Loads, checks, repairs and saves the appearance settings kept as JSON. Loading parses the text
 * strictly and then repairs single values, while saving repairs first and then writes. The refusal
 * check applies the same tests as the repair but reports the first misfit instead of changing it.
 * Unreadable, unparsable and unwritable files come back as Config errors that name the path.
 */
#include "core/json.h"
#include "core/ui_settings.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"

namespace tarvik {

namespace {

// Accepts a known family, a dash and at least one digit: retail-2 passes, while retail, retail-
// and retail-2a do not.
bool theme_ok(const std::string& t) {
    if (t.empty() || t.size() > 40) return false;
    if (!std::ranges::all_of(t, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }))
        return false;
    for (std::string_view family : {"retail", "beauty", "services"}) {
        std::string_view rest(t);
        if (!rest.starts_with(family)) continue;
        rest.remove_prefix(family.size());
        if (!rest.starts_with('-')) continue;
        rest.remove_prefix(1);
        if (!rest.empty() && std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; })) return true;
    }
    return false;
}

// The limit counts the text of the whole URL, prefix included, not the decoded picture. The
// picture data itself is not examined.
bool image_data_url_ok(const std::string& s) {
    return s.starts_with("data:image/") && s.size() <= kMaxImageDataUrlBytes;
}

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s) {
    // Works on a copy of the index, because the ICU macros move it even when the character is not
    // a space. Ill-formed bytes give a negative c and end the trimming. Going backward, i is the
    // position just past the character.
    auto is_space_at = [&](int32_t& i, bool forward) {
        UChar32 c;
        int32_t len = static_cast<int32_t>(s.size());
        int32_t j = i;
        if (forward)
            U8_NEXT(s.data(), j, len, c);
        else
            U8_PREV(s.data(), 0, j, c);
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
        i = j;
        return true;
    };
    int32_t start = 0;
    while (start < static_cast<int32_t>(s.size()) && is_space_at(start, true)) {
    }
    int32_t end = static_cast<int32_t>(s.size());
    while (end > start && is_space_at(end, false)) {
    }
    return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// Trims, then lowers the hex digits: " #FFAA00 " becomes #ffaa00. The short form #fff is refused,
// as exactly seven bytes are needed.
std::optional<std::string> repaired_accent(const std::string& raw) {
    std::string_view t = trim_unicode(raw);
    if (t.size() != 7 || t[0] != '#') return std::nullopt;
    std::string out(t);
    for (size_t i = 1; i < 7; ++i) {
        char c = out[i];
        if (c >= 'A' && c <= 'F')
            out[i] = static_cast<char>(c - 'A' + 'a');
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    }
    return out;
}

}  // namespace

// theme_mode must hold a value, so a bad one becomes light; the optional fields are emptied
// instead. The flags and skin stay as they are.
void sanitize_ui_settings(UiSettings& s) {
    if (s.theme_mode != "light" && s.theme_mode != "dark" && s.theme_mode != "auto") s.theme_mode = "light";
    if (s.theme && !theme_ok(*s.theme)) s.theme.reset();
    if (s.logo && !image_data_url_ok(*s.logo)) s.logo.reset();
    if (s.background && !image_data_url_ok(*s.background)) s.background.reset();
    // Tidies and drops in one step, since a colour that cannot be repaired comes back as nullopt.
    if (s.accent_color) s.accent_color = repaired_accent(*s.accent_color);
}

// Must stay in step with sanitize_ui_settings: a test changed in only one of them would let a
// value be accepted here and then silently dropped on saving.
std::optional<std::string> ui_settings_refusal(const UiSettings& s) {
    if (s.theme_mode != "light" && s.theme_mode != "dark" && s.theme_mode != "auto")
        return fmt::format("поле theme_mode: нужно light, dark или auto, а не «{}»", s.theme_mode);
    if (s.theme && !theme_ok(*s.theme)) return fmt::format("поле theme: неизвестная тема «{}»", *s.theme);
    if (s.logo && !image_data_url_ok(*s.logo))
        return "поле logo: нужна картинка (data:image/...) не больше 4 МиБ";
    if (s.background && !image_data_url_ok(*s.background))
        return "поле background: нужна картинка (data:image/...) не больше 4 МиБ";
    if (s.accent_color && !repaired_accent(*s.accent_color))
        return fmt::format("поле accent_color: нужен цвет вида #rrggbb, а не «{}»", *s.accent_color);
    return std::nullopt;
}

// Does not repair: values come back as the text gave them, and load_ui_settings sanitizes
// afterwards.
Result<UiSettings> parse_ui_settings(std::string_view text) {
    auto j = json::parse_strict(text);
    if (!j) return fail(ErrorKind::Config, std::move(j.error()));
    auto s = json::read_record<UiSettings>(*j);
    if (!s) return fail(ErrorKind::Config, std::move(s.error()));
    return std::move(*s);
}

std::string ui_settings_to_pretty_json(const UiSettings& s) { return json::dump_pretty(json::write_record(s)); }

Result<std::filesystem::path> ui_settings_path(const std::filesystem::path& config_path) {
    auto parent = config_path.parent_path();
    // A bare config.json has an empty parent, and the root directory is its own parent; neither
    // names a folder to put ui.json in.
    if (parent.empty() || parent == config_path) return fail(ErrorKind::Config, "нет каталога конфигурации");
    return parent / "ui.json";
}

Result<UiSettings> load_ui_settings(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    // A path whose status cannot be read gives the defaults too, just as a missing file does.
    if (ec || !std::filesystem::exists(path, ec)) return UiSettings{};
    auto text = read_settings_file(path, kUiSettingsFileLimit);
    // Turns bad UTF-8 into a failed read, so the next line reports both cases with one message.
    if (text && !is_valid_utf8(*text)) text = fail(ErrorKind::Io, "stream did not contain valid UTF-8");
    if (!text) return fail(ErrorKind::Config, fmt::format("не удалось прочитать {}: {}", path.string(), text.error().message));
    auto s = parse_ui_settings(*text);
    if (!s) return fail(ErrorKind::Config, fmt::format("не удалось разобрать {}: {}", path.string(), s.error().message));
    // Runs only after a successful parse: one unfit theme costs just that field, while broken JSON
    // fails the whole load.
    sanitize_ui_settings(*s);
    return std::move(*s);
}

// Takes the record by value, so the repair does not show in the caller's copy.
Status save_ui_settings(UiSettings s, const std::filesystem::path& path) {
    sanitize_ui_settings(s);
    auto dir = path.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Tests ec rather than the return value, which is also false when the folder already exists.
    if (ec) return fail(ErrorKind::Config, fmt::format("не удалось создать {}: {}", dir.string(), ec.message()));
    std::string text;
    // Keeps serialization exceptions from leaving a function that reports failure through its
    // Status.
    try {
        text = ui_settings_to_pretty_json(s);
    } catch (const std::exception& e) {
        return fail(ErrorKind::Config, fmt::format("не удалось сериализовать настройки: {}", e.what()));
    }
    // Never write what loading would refuse.
    if (text.size() > kUiSettingsFileLimit)
        return fail(ErrorKind::Config,
                    fmt::format("не удалось записать {}: больше {} байт", path.string(), kUiSettingsFileLimit));
    // The owner's alone, as every file of the data folder.
    auto w = write_file_atomic(path, text, 0600);
    if (!w) return fail(ErrorKind::Config, fmt::format("не удалось записать {}: {}", path.string(), w.error().message));
    return {};
}

}  // namespace tarvik
