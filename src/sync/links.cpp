#include "sync/links.h"

#include <fmt/format.h>

#include "core/text.h"

namespace tarvik::sync {

namespace {

constexpr std::string_view kPrefix = "tarvik://connect?";

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The pairs of the query after the prefix, in order; pieces without "=" are skipped.
template <class Visit>
Status each_pair(std::string_view link, Visit&& visit) {
    if (link.size() <= 16 || !link.starts_with(kPrefix))
        return std::unexpected(config_error("неверная ссылка подключения (ожидается tarvik://connect?...)")
                .with(err::sync_bad_link));
    std::string_view rest = link.substr(kPrefix.size());
    for (;;) {
        auto amp = rest.find('&');
        // Without a further "&" the piece is all that is left; a link of the prefix alone gives
        // one empty piece, which is no pair, and succeeds.
        std::string_view piece = rest.substr(0, amp);
        // Split at the first "=": "a=b=c" is key "a" and value "b=c". Keys are passed on as
        // written, not decoded.
        if (auto eq = piece.find('='); eq != std::string_view::npos) visit(piece.substr(0, eq), piece.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

// An optional "+" and digits only, 0 to 65535; leading zeros allowed.
bool is_port_text(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return false;
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested at each digit, so a long string cannot overflow `value`: 70000 fails at its fifth
        // digit, and the largest value reached is 655359.
        if (value > 65535) return false;
    }
    return true;
}

}  // namespace

// Works byte by byte: "я" is D1 8F in UTF-8 and becomes "%D1%8F".
std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // A plain char may be signed; as unsigned, a byte above 127 formats as two hex digits
        // without a minus.
        auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c))
            out += ch;
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be there: "%4" at the end or "%zz" stays as written. A "+" stays a
        // plus, not a space.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_digit(text[i + 1]);
            int lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    // Repaired only once whole, since the bytes of one character may come from several escapes.
    return repair_utf8(bytes);
}

std::string build_connection_link(std::string_view device_id, std::string_view device_name, std::string_view host,
                                  std::uint16_t port, std::string_view psk) {
    std::string link = fmt::format("{}v=1&id={}&name={}&host={}&port={}", kPrefix, percent_encode(device_id),
                                   percent_encode(device_name), percent_encode(host), port);
    if (!psk.empty()) link += "&psk=" + percent_encode(psk);
    return link;
}

Result<PeerInfo> parse_connection_link(std::string_view link) {
    std::optional<std::string> id, name, host, port, psk;
    TRY(each_pair(link, [&](std::string_view key, std::string_view value) {
        std::optional<std::string>* slot = key == "id"     ? &id
                                           : key == "name" ? &name
                                           : key == "host" ? &host
                                           : key == "port" ? &port
                                           : key == "psk"  ? &psk
                                                           : nullptr;
        // A repeated key overwrites, so the last one counts, even when empty. Other keys, such as
        // the "v" that build_connection_link() writes, are ignored.
        if (slot) *slot = percent_decode(value);
    }));
    if (!id || id->empty()) return std::unexpected(config_error("в ссылке отсутствует id устройства"));
    if (!host || host->empty()) return std::unexpected(config_error("в ссылке отсутствует адрес (host)"));
    if (!port || port->empty()) return std::unexpected(config_error("в ссылке отсутствует порт (port)"));
    if (!is_port_text(*port)) return std::unexpected(config_error(fmt::format("неверный порт в ссылке: {}", *port)));
    PeerInfo p;
    p.id = std::move(*id);
    // An empty name is turned into none here, because peer_name_or_default() replaces only none.
    p.name = peer_name_or_default(name && !name->empty() ? name : std::nullopt);
    p.addr = fmt::format("{}:{}", *host, *port);
    p.online = false;
    if (psk && !psk->empty()) p.psk = std::move(*psk);
    // Unlike a peer found by discovery, which joins the list disabled.
    p.enabled = true;
    return p;
}

Result<InviteParams> parse_invite_params(std::string_view link) {
    InviteParams out;
    TRY(each_pair(link, [&](std::string_view key, std::string_view value) {
        std::optional<std::string>* slot = (key == "invite" || key == "token") ? &out.token
                                           : key == "role"                     ? &out.role
                                           : key == "email"                    ? &out.email
                                                                               : nullptr;
        if (!slot) return;
        std::string decoded = percent_decode(value);
        // An empty value is skipped, so unlike in parse_connection_link() it does not erase an
        // earlier one.
        if (!decoded.empty()) *slot = std::move(decoded);
    }));
    return out;
}

std::string peer_name_or_default(const std::optional<std::string>& name) { return name ? *name : "tarvik-peer"; }

}  // namespace tarvik::sync
