/*
 * Keeps the SMTP account settings, builds plain-text messages and sends them, turning failures
 * into advice in Russian. Settings pass through normalize_smtp_settings when they are loaded,
 * merged or saved, and the password is sealed only in the file, not in memory. send_mail checks
 * the header values, parses both mailboxes, builds the message and the server description, then
 * calls smtp_deliver. Its failures go through translate_smtp_error, which tries the error's text
 * before the reply code. The helpers at the top hold the address grammar and the header encoding
 * that these steps share.
 */
#include "notify/mail.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <chrono>
#include <ctime>
#include <initializer_list>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "notify/secrets.h"
#include "notify/smtp_client.h"

namespace tarvik::notify {

namespace {

// Calls f(code point, byte offset, byte length) for each character; a broken byte counts as one.
template <class F>
void each_char(std::string_view s, F&& f) {
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(s.size());
    while (i < n) {
        std::int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i forward and sets c to a negative value for malformed bytes, which is why
        // the callbacks that look at the code point test its sign.
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, n, c);
        f(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
}

// The search is case-sensitive and the ASCII fragments are in lower case, so callers pass text
// that has been through ascii_lower.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> fragments) {
    for (auto f : fragments)
        if (text.find(f) != std::string_view::npos) return true;
    return false;
}

// ---- addresses ------------------------------------------------------------------------------

bool atext(unsigned char ch) {
    if (ch >= 0x80) return true;  // UTF-8 in addresses is left to the server to accept or not
    // The parameter is unsigned because isalnum is undefined for negative values other than EOF.
    if (std::isalnum(ch)) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(ch)) != std::string_view::npos;
}

// Accepts runs of atext joined by single dots: "a.b" passes, while "", ".a", "a." and "a..b" fail.
// It serves for both the local part and the domain.
bool dot_atom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    char prev = 0;
    for (char ch : s) {
        if (ch == '.') {
            if (prev == '.') return false;
        } else if (!atext(static_cast<unsigned char>(ch))) {
            return false;
        }
        prev = ch;
    }
    return true;
}

bool quoted_local(std::string_view s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        auto ch = static_cast<unsigned char>(s[i]);
        if (ch == '\\') {
            // A backslash takes the next character with it, and that character must lie before the
            // closing quote. In the four characters "a\" the backslash is at index 2, i becomes 3,
            // and 3 + 1 reaches the size, so the text is refused: its last quote would be an
            // escaped one.
            if (++i + 1 >= s.size()) return false;
            continue;
        }
        if (ch == '"' || ch < 0x20 || ch == 0x7f) return false;
    }
    return true;
}

// Checks only the brackets and the characters between them; the content is not parsed as an IP
// address. The minimum of 3 rules out an empty "[]".
bool domain_literal(std::string_view s) {
    if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        auto ch = static_cast<unsigned char>(s[i]);
        if (ch <= 0x20 || ch == '[' || ch == ']' || ch == '\\' || ch == 0x7f) return false;
    }
    return true;
}

bool valid_address(std::string_view s) {
    // The last "@" is the divider, because a quoted local part may hold one of its own while
    // neither form of domain can usefully begin before it.
    std::size_t at = s.rfind('@');
    if (at == std::string_view::npos) return false;
    std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
    return (dot_atom(local) || quoted_local(local)) && (dot_atom(domain) || domain_literal(domain));
}

// ---- the message ----------------------------------------------------------------------------

bool plain_ascii(std::string_view s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        // Tab is the one control character let through; CR and LF are not, so text holding them
        // does not count as plain.
        if (c >= 0x80 || (c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// Header text as it goes out: as it is when plain ASCII, else UTF-8 encoded words, split at
// character boundaries and folded so no line grows too long.
std::string header_text(std::string_view s) {
    // Plain text that contains "=?" is encoded as well, since a mail reader could take it for an
    // encoded word and show something else.
    if (plain_ascii(s) && s.find("=?") == std::string_view::npos) return std::string(s);
    std::string out, chunk;
    auto flush = [&] {
        if (chunk.empty()) return;
        // The break and space fold the header. Readers drop white space between neighbouring
        // encoded words, so the pieces join again without a gap.
        if (!out.empty()) out += "\r\n ";
        out += "=?utf-8?B?" + base64_encode(chunk) + "?=";
        chunk.clear();
    };
    each_char(s, [&](UChar32, std::size_t at, std::size_t len) {
        // 45 bytes make 60 base64 characters; with the 10 of the prefix and 2 of the suffix a word
        // is 72 long, within the 75 allowed for an encoded word. Cyrillic letters take 2 bytes
        // each, so 22 of them (44 bytes) fit and the 23rd starts a new chunk instead of being cut
        // in half.
        if (chunk.size() + len > 45) flush();
        chunk.append(s.substr(at, len));
    });
    flush();
    return out;
}

std::string mailbox_header(const Mailbox& m) {
    if (!m.name) return m.address;
    const std::string& name = *m.name;
    // An encoded word is not decoded inside quotes, so a non-ASCII name goes out unquoted.
    if (!plain_ascii(name)) return fmt::format("{} <{}>", header_text(name), m.address);
    std::string quoted = "\"";
    for (char ch : name) {
        // Without the backslash a quote in the name would close the quoted string early. The name
        // A "B" becomes "A \"B\"", and parse_mailbox undoes the same escapes when it reads a name.
        if (ch == '"' || ch == '\\') quoted += '\\';
        quoted += ch;
    }
    return fmt::format("{}\" <{}>", quoted, m.address);
}

// The day and month names are fixed English, as the mail date format requires, and so do not
// follow the locale. The time is broken down in UTC to agree with the "+0000" at the end.
std::string date_header() {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm t{};
    gmtime_r(&now, &t);
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[t.tm_wday], t.tm_mday, kMonths[t.tm_mon],
                       t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

// Every line ended by CR LF, whatever the text used.
std::string crlf_lines(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 32 + 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += "\r\n";
            // The LF of a CR LF pair is skipped here, otherwise one break would turn into two. A
            // lone CR counts as a break too: "a\rb\n" becomes "a\r\nb\r\n".
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else if (s[i] == '\n') {
            out += "\r\n";
        } else {
            out += s[i];
        }
    }
    return out;
}

Result<std::string> build_message(const Mailbox& from, const Mailbox& to, std::string_view subject,
                                  std::string_view body) {
    // A line break would end the header early and let the rest pose as headers of its own.
    if (has_line_break(subject)) return std::unexpected(validation_error("перевод строки в теме письма"));
    // Converted before the scan below, so the line lengths are measured on, and the base64 made
    // from, the very text that is sent.
    std::string text = crlf_lines(body);
    // Plain ASCII in lines the protocol allows goes as it is; anything else in base64.
    bool seven_bit = true;
    std::size_t line = 0;
    for (char ch : text) {
        // The CR is counted with its line: 997 characters before CR LF reach 998 and stay 7bit,
        // while 998 characters reach 999 and switch the whole body to base64.
        line = ch == '\n' ? 0 : line + 1;
        if (static_cast<unsigned char>(ch) >= 0x80 || ch == '\0' || line > 998) seven_bit = false;
    }
    std::string out;
    out += "Date: " + date_header() + "\r\n";
    out += "From: " + mailbox_header(from) + "\r\n";
    out += "To: " + mailbox_header(to) + "\r\n";
    out += "Subject: " + header_text(subject) + "\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    if (seven_bit) {
        // The second CR LF is the empty line that ends the headers; what follows is body.
        out += "Content-Transfer-Encoding: 7bit\r\n\r\n";
        out += text;
    } else {
        out += "Content-Transfer-Encoding: base64\r\n\r\n";
        std::string encoded = base64_encode(text);
        // Base64 lines may hold at most 76 characters. An encoded length of 160 gives lines of 76,
        // 76 and 8, as substr stops at the end of the string.
        for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
    }
    return out;
}

// ---- failures -------------------------------------------------------------------------------

constexpr std::string_view kProviderHosts[] = {"smtp.yandex.ru", "smtp.gmail.com", "smtp.mail.ru"};

// The groups are tried in order and the first match wins, so "ssl connection timeout" is explained
// as a timeout and not as a TLS problem. An empty result tells translate_smtp_error to try the
// next source.
std::string connection_explanation(std::string_view lowered, std::string_view host) {
    // The Windows and resolver library words, then what libcurl and glibc say on Debian.
    if (contains_any(lowered, {"этот хост неизвестен", "non-existent domain", "os error 11001",
                               "failed to lookup address information", "name or service not known",
                               "nodename nor servname provided", "temporary failure in name resolution",
                               "dns error", "could not resolve host", "couldn't resolve host",
                               "no address associated with hostname", "could not resolve to any address"})) {
        std::string typical;
        for (auto h : kProviderHosts) typical += fmt::format("{}{} (порт 465, SSL)", typical.empty() ? "" : ", ", h);
        return fmt::format(
            "SMTP-сервер «{}» не найден (нет такой DNS-записи). Проверьте написание адреса сервера: типовые значения — "
            "{}. Если ящик на своём домене — уточните адрес SMTP-сервера у почтового провайдера.",
            host, typical);
    }
    if (contains_any(lowered, {"connection refused", "os error 10061"}))
        return fmt::format(
            "сервер «{}» отклонил подключение. Проверьте порт и тип шифрования: 465 — SSL/TLS, 587 — STARTTLS, 25 — "
            "без шифрования.",
            host);
    if (contains_any(lowered, {"network is unreachable", "no route to host", "os error 10051", "os error 10065"}))
        return fmt::format(
            "сеть недоступна для «{}»: проверьте подключение к интернету, VPN и настройки брандмауэра.", host);
    if (contains_any(lowered, {"timed out", "timeout", "operation too slow"}))
        return fmt::format(
            "истекло время ожидания ответа от «{}». Проверьте интернет и файрвол, а также порт (465 — SSL/TLS, 587 — "
            "STARTTLS).",
            host);
    if (contains_any(lowered, {"certificate", "tls handshake", "invalid peer", "ssl_connect", "ssl connect error",
                               "wrong version number", "starttls not supported", "requested ssl level failed"}))
        return fmt::format(
            "не удалось установить защищённое соединение с «{}»: проверьте соответствие типа шифрования и порта (465 — "
            "SSL/TLS, 587 — STARTTLS).",
            host);
    return {};
}

// Looks for known phrases in the server's reply. It runs before code_explanation because the
// phrase is more exact: a 535 reply with the access-rights text would otherwise be explained as a
// wrong login or password.
std::string server_explanation(std::string_view lowered, std::string_view host) {
    if (contains_any(lowered, {"does not have access rights to this service"}))
        return fmt::format(
            "{} отказал в доступе к SMTP для этого ящика: почтовым программам запрещено подключаться к этому ящику. "
            "Это не опечатка в пароле. Проверьте: 1) включён ли доступ почтовых программ (Яндекс.Почта → Настройки → "
            "«Почтовые программы» → разрешить IMAP/SMTP); 2) в поле пароля указан именно «пароль приложения» из 16 "
            "символов, а не обычный пароль аккаунта; 3) логин — полный адрес ящика; 4) шифрование SSL и порт 465.",
            provider_name_for_host(host).value_or("Сервер"));
    if (contains_any(lowered, {"application-specific password required"}))
        return "Gmail требует «пароль приложения»: включите двухэтапную аутентификацию в аккаунте Google и создайте "
               "пароль приложения для «Почты» — обычный пароль аккаунта не подходит. Логин — полный адрес Gmail.";
    if (contains_any(lowered, {"please log in via your web browser", "log on via your web browser"}))
        return "Google заблокировал вход почтовой программы и требует подтвердить вход через браузер (обычно вход с "
               "нового устройства) либо использовать «пароль приложения».";
    return {};
}

// The hint names the provider when the host reveals it and is worded more loosely otherwise. Codes
// outside the switch give an empty string, and the caller then shows the raw text alone.
std::string code_explanation(int code, std::string_view host) {
    auto provider = provider_name_for_host(host);
    std::string hint =
        provider ? fmt::format("{} принимает только «пароль приложения» из 16 символов без пробелов (обычный пароль "
                               "аккаунта отклоняется), логин — полный адрес ящика.",
                               *provider)
                 : std::string("Скорее всего нужен «пароль приложения», а не обычный пароль аккаунта, а логин должен "
                               "быть полным адресом ящика.");
    switch (code) {
        case 534:
        case 535:
        case 538:
            return fmt::format("сервер отклонил логин или пароль (код {}). {}", code, hint);
        case 550:
        case 553:
            return "сервер отклонил адрес отправителя: адрес из поля «От кого» должен совпадать с логином ящика.";
        case 554:
            return "сервер отклонил письмо: обычно адрес отправителя не совпадает с логином ящика либо ящик "
                   "заблокирован.";
        case 530:
            return fmt::format("сервер требует аутентификацию (код {}): заполните логин и пароль. {}", code, hint);
        default:
            return {};
    }
}

}  // namespace

// ---- settings -------------------------------------------------------------------------------

Result<std::filesystem::path> email_settings_path(const std::filesystem::path& config_path) {
    // A bare file name has no parent, and the joined path would then depend on the current
    // directory.
    if (!config_path.has_parent_path()) return std::unexpected(config_error("нет каталога конфигурации"));
    return config_path.parent_path() / "email.json";
}

SmtpSettings default_smtp_settings() { return SmtpSettings{}; }

// Reads, checks the UTF-8, parses, fills the record, unseals the password and normalizes, in that
// order. The first step that fails ends the load with an error; defaults are returned only when
// the status query itself reports an error.
Result<SmtpSettings> load_smtp_settings(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec) return default_smtp_settings();  // no such file: loading never creates one
    auto text = read_settings_file(path);
    if (!text) return std::unexpected(config_error(fmt::format("не удалось прочитать {}: {}", path.string(),
                                                               text.error().message)));
    if (!is_valid_utf8(*text))
        return std::unexpected(config_error(
            fmt::format("не удалось прочитать {}: stream did not contain valid UTF-8", path.string())));
    auto unreadable = [&](const std::string& why) {
        return std::unexpected(config_error(fmt::format("не удалось разобрать {}: {}", path.string(), why)));
    };
    auto parsed = json::parse_strict(*text);
    if (!parsed) return unreadable(parsed.error());
    auto settings = json::read_record<SmtpSettings>(*parsed);
    if (!settings) return unreadable(settings.error());
    // Sealed on every save; a clear value of an older file is taken as it is until the next one.
    auto password = unseal_secret(path.parent_path(), kPasswordPurpose, settings->password);
    // Returned as an error rather than as an empty password, so the caller can tell an unreadable
    // password from one that was not set.
    if (!password) return std::unexpected(password.error());
    settings->password = std::move(*password);
    // Comes after the unsealing because clean_password has to work on the clear password, not on
    // its sealed form.
    normalize_smtp_settings(*settings);
    return std::move(*settings);
}

// Takes the settings by value, so the sealed password replaces only this copy and the caller keeps
// the clear one. Normalizing comes before sealing, since afterwards the password can no longer be
// cleaned.
Status save_smtp_settings(const std::filesystem::path& path, SmtpSettings s) {
    normalize_smtp_settings(s);
    const auto dir = path.parent_path();
    std::error_code ec;
    // Must come before seal_secret, which is given this directory; one that already exists is not
    // an error.
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(config_error(fmt::format("не удалось создать {}: {}", dir.string(), ec.message())));
    auto sealed = seal_secret(dir, kPasswordPurpose, s.password);
    if (!sealed) return std::unexpected(sealed.error());
    s.password = std::move(*sealed);
    std::string text = json::dump_pretty(json::write_record(s));
    auto written = write_private_settings(path, text);
    if (!written)
        return std::unexpected(
            config_error(fmt::format("не удалось записать {}: {}", path.string(), written.error().message)));
    return {};
}

// Decides whether a stored password may stay with edited settings. Ports are compared after
// defaults are applied, so an unset port with "ssl" equals an explicit 465. The host ignores ASCII
// case, the user name does not. The encryption mode counts only through the default port it
// implies.
bool same_smtp_account(const SmtpSettings& a, const SmtpSettings& b) {
    return ascii_lower(trim_white(a.host)) == ascii_lower(trim_white(b.host)) && effective_port(a) == effective_port(b) &&
           trim_white(a.username) == trim_white(b.username);
}

SmtpSettings merge_smtp_input(const SmtpSettings& stored, const SmtpSettingsInput& in) {
    SmtpSettings s = stored;
    s.host = trim_white(in.host);
    s.port = in.port;
    s.username = trim_white(in.username);
    s.from = trim_white(in.from);
    // A blank mode keeps the stored one, unlike the other text fields, where a blank overwrites.
    if (std::string mode = trim_white(in.encryption); !mode.empty()) s.encryption = mode;
    // Runs before the account comparison below, so that the comparison sees the new values in
    // their final form.
    normalize_smtp_settings(s);
    // A missing password and one made only of blanks both end up empty here, meaning that nothing
    // was typed.
    std::string typed = in.password ? clean_password(*in.password) : std::string();
    // The order sets the priority: an explicit clear beats a typed password, and a typed one beats
    // the stored one. With neither, the stored password survives only for the same host, port and
    // user name. Changing just the sender keeps it, while changing the host drops it, so it is not
    // offered to another server.
    if (in.clear_password) s.password.clear();
    else if (!typed.empty()) s.password = std::move(typed);
    else if (!same_smtp_account(stored, s)) s.password.clear();
    return s;
}

void normalize_smtp_settings(SmtpSettings& s) {
    s.host = trim_white(s.host);
    s.username = trim_white(s.username);
    s.from = trim_white(s.from);
    s.password = clean_password(s.password);
    s.encryption = normalize_encryption(s.encryption);
    // Port 0 and a missing port mean the same, and storing only the missing form lets
    // effective_port choose by the mode.
    if (s.port == 0) s.port.reset();
}

// Any unknown or misspelt mode becomes "ssl", so a bad value cannot switch encryption off: " NONE
// " gives "none", but "tls" gives "ssl".
std::string normalize_encryption(std::string_view mode) {
    std::string m = ascii_lower(trim_white(mode));
    if (m == "none" || m == "starttls") return m;
    return "ssl";
}

// Drops white space everywhere, not only at the ends, because app passwords are often shown and
// copied in groups: "abcd efgh" becomes "abcdefgh". Zero-width characters go as well, since they
// cannot be seen in a pasted value.
std::string clean_password(std::string_view password) {
    std::string out;
    each_char(password, [&](UChar32 c, std::size_t at, std::size_t len) {
        // Malformed bytes come with a negative c and are kept as they are.
        if (c >= 0 && (u_isUWhiteSpace(c) || c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF)) return;
        out.append(password.substr(at, len));
    });
    return out;
}

std::uint16_t effective_port(const SmtpSettings& s) {
    if (s.port && *s.port != 0) return *s.port;
    std::string mode = normalize_encryption(s.encryption);
    if (mode == "starttls") return 587;
    if (mode == "none") return 25;
    return 465;
}

// A user name is not required, since build_smtp_transport leaves the login out when it is blank.
bool smtp_configured(const SmtpSettings& s) {
    return !trim_white(s.host).empty() && !trim_white(s.from).empty();
}

// ---- addresses ------------------------------------------------------------------------------

Result<Mailbox> parse_mailbox(std::string_view text) {
    std::string t = trim_white(text);
    if (t.empty()) return std::unexpected(validation_error("e-mail не указан"));
    // The whole text is tried as an address first, so the angle-bracket form is looked for only
    // when that fails.
    if (valid_address(t)) return Mailbox{std::nullopt, t};
    auto bad = [&] { return std::unexpected(validation_error(fmt::format("некорректный e-mail: {}", text))); };
    std::size_t open = t.rfind('<');
    if (open == std::string::npos || t.back() != '>') return bad();
    // The 2 stands for the two brackets. "Shop <a@b>" has 10 characters with "<" at 5, so 3
    // characters are taken from index 6: "a@b".
    std::string address = t.substr(open + 1, t.size() - open - 2);
    if (!valid_address(address)) return bad();
    std::string name = trim_white(std::string_view(t).substr(0, open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        std::string unquoted;
        for (std::size_t i = 1; i + 1 < name.size(); ++i) {
            // The bound keeps the escaped character before the closing quote; a backslash that
            // stands last inside the quotes is kept as an ordinary character.
            if (name[i] == '\\' && i + 2 < name.size()) ++i;
            unquoted += name[i];
        }
        name = std::move(unquoted);
    }
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        // Checked after unquoting, so an escape cannot hide these characters. Bytes from 0x80 up
        // pass, which lets UTF-8 names through.
        if (c < 0x20 || c == 0x7f || ch == '<' || ch == '>') return bad();
    }
    // A name left empty, as from a pair of quotes with nothing inside, becomes nullopt, so
    // mailbox_header writes the bare address.
    if (name.empty()) return Mailbox{std::nullopt, address};
    return Mailbox{name, address};
}

// ---- failures -------------------------------------------------------------------------------

std::optional<std::string> provider_name_for_host(std::string_view host) {
    std::string h = ascii_lower(trim_white(host));
    // Gmail is tested before the Mail.ru list because "gmail.ru" also contains "mail.ru".
    // "googlemail" needs its own entry, as it does not contain "gmail".
    if (contains_any(h, {"gmail", "googlemail"})) return "Gmail";
    if (contains_any(h, {"yandex"})) return "Яндекс";
    if (contains_any(h, {"mail.ru", "inbox.ru", "list.ru", "bk.ru", "internet.ru"})) return "Mail.ru";
    return std::nullopt;
}

// Tries the connection phrases, then the server's phrases, then the code, and stops at the first
// that yields text. The original text is kept in the result either way, so the exact reply is not
// lost behind the advice.
std::string translate_smtp_error(std::string_view text, std::optional<int> code, std::string_view host) {
    std::string lowered = ascii_lower(text);
    std::string label = trim_white(host);
    // Only the wording for connection failures uses this label; the provider lookups get the host
    // as given.
    if (label.empty()) label = "указанный хост";
    std::string explanation = connection_explanation(lowered, label);
    if (explanation.empty()) explanation = server_explanation(lowered, host);
    if (explanation.empty() && code) explanation = code_explanation(*code, host);
    if (explanation.empty()) return fmt::format("ошибка SMTP: {}", text);
    return fmt::format("ошибка SMTP: {} Ответ сервера: {}", explanation, text);
}

// ---- sending --------------------------------------------------------------------------------

std::optional<std::string> header_fault(std::string_view value, std::string_view what) {
    bool control = false;
    each_char(value, [&](UChar32 c, std::size_t, std::size_t) {
        // Stricter than plain_ascii: a tab is refused too, and so is malformed UTF-8. ICU also
        // counts invisible format characters, such as the zero-width joiner, as controls.
        if (c < 0 || u_iscntrl(c)) control = true;
    });
    if (!control) return std::nullopt;
    return fmt::format("{} не может содержать перевод строки или другой управляющий символ", what);
}

Result<SmtpServer> build_smtp_transport(const SmtpSettings& settings, const MailOptions& options) {
    SmtpServer server;
    server.host = trim_white(settings.host);
    std::string mode = normalize_encryption(settings.encryption);
    if (!smtp_host_allowed(server.host))
        return std::unexpected(validation_error(fmt::format("некорректный адрес SMTP-сервера: «{}»", server.host)));
    // Without TLS the password and the mail would cross the network readable to anyone on the way.
    if (mode == "none" && !is_loopback_host(server.host))
        return std::unexpected(validation_error(
            "без шифрования можно подключаться только к этому компьютеру (127.0.0.1, localhost): выберите SSL/TLS "
            "или STARTTLS"));
    // Worked out from the same normalized mode as the TLS kind below, so an unset port matches it:
    // 465 for implicit TLS, 587 for STARTTLS, 25 for none.
    server.port = effective_port(settings);
    server.tls = mode == "none" ? SmtpTls::None : mode == "starttls" ? SmtpTls::StartTls : SmtpTls::Implicit;
    server.timeout = options.timeout;
    // A blank user name leaves server.login unset, and the missing-password check applies only
    // when there is one.
    if (std::string login = trim_white(settings.username); !login.empty()) {
        // A login with no password is a server changed since the password was kept: ask for it
        // rather than sign in there with nothing.
        if (settings.password.empty())
            return std::unexpected(validation_error(fmt::format(
                "не указан пароль SMTP для «{}»: введите пароль в настройках почты (при смене сервера, порта или "
                "логина сохранённый пароль удаляется)",
                login)));
        server.login = SmtpLogin{settings.username, settings.password};
    }
    return server;
}

Status send_mail(const SmtpSettings& settings, std::string_view recipient, std::string_view subject,
                 std::string_view body, const MailOptions& options, MailRetry* retry) {
    // Set before the first check, so the early returns below leave Never: trying again cannot mend
    // bad settings or a malformed address.
    if (retry) *retry = MailRetry::Never;
    if (!smtp_configured(settings))
        return std::unexpected(validation_error("SMTP не настроен: укажите сервер и адрес отправителя"));
    // A line break in a header would end it early and let the rest pose as headers of its own.
    if (auto f = header_fault(settings.from, "адрес отправителя")) return std::unexpected(validation_error(*f));
    if (auto f = header_fault(recipient, "e-mail получателя")) return std::unexpected(validation_error(*f));
    if (auto f = header_fault(subject, "тема письма")) return std::unexpected(validation_error(*f));
    Mailbox from = TRY(parse_mailbox(settings.from));
    Mailbox to = TRY(parse_mailbox(recipient));
    auto message = build_message(from, to, subject, body);
    if (!message)
        return std::unexpected(validation_error(fmt::format("не удалось собрать письмо: {}", message.error().message)));
    SmtpServer server = TRY(build_smtp_transport(settings, options));
    // The envelope takes the bare addresses; the display names appear only in the message headers.
    auto sent = smtp_deliver(server, from.address, to.address, *message);
    // Judged by the reply's code, never by the text, which holds the host and port.
    if (!sent && retry && !(sent.error().code && *sent.error().code >= 500)) *retry = MailRetry::Later;
    if (!sent)
        return std::unexpected(
            validation_error(translate_smtp_error(sent.error().text, sent.error().code, settings.host)));
    return {};
}

Result<std::int64_t> write_email_log(db::Db& db, std::string_view recipient, std::string_view subject,
                                     std::string_view entity_type, std::optional<std::int64_t> entity_id,
                                     std::string_view status, std::string_view error) {
    TRY(db.execute(
        "INSERT INTO email_log (recipient, subject, entity_type, entity_id, status, error, created_at)\n"
        "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        recipient, subject, entity_type, entity_id, status, error, now_rfc3339()));
    // The row id belongs to the connection's latest insert, so no other insert may come between
    // the two calls.
    return db.last_insert_rowid();
}

}  // namespace tarvik::notify
