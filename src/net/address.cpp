/*
 * Splits address text into a host and a port and joins them again, leaving the URL grammar to
 * curl. parse_host_port first turns away characters that curl would give another meaning and
 * unbracketed text with several colons, then lets curl read the rest and maps its errors to an
 * AddressFault. The port curl finds still passes through parse_port, which is where zero is
 * refused. join_host_port puts back the brackets that parsing took off.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

namespace tarvik::net {

namespace {

// inet_pton needs a terminated string, hence the copy. It takes no brackets and no zone suffix, so
// "fe80::1%eth0" is not a literal here.
bool is_ipv6_literal(std::string_view host) {
    in6_addr a{};
    return ::inet_pton(AF_INET6, std::string(host).c_str(), &a) == 1;
}

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextFree {
    void operator()(char* p) const { curl_free(p); }
};

// No flags are passed, so a port that was not written comes back as an error, and thus as nullopt,
// which the caller reads as "use the default".
std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
    std::unique_ptr<char, TextFree> held(raw);
    return std::string(raw);
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Five digits keep the sum at 99999 or less, so it cannot overflow before the range check.
    // "00080" reads as 80, while "000080" is refused for its length.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::expected<HostPort, AddressFault> parse_host_port(std::string_view text, std::optional<std::uint16_t> default_port,
                                                       bool bare_ipv6) {
    auto no_port = [&](std::string host) -> std::expected<HostPort, AddressFault> {
        if (!default_port) return std::unexpected(AddressFault::NotANumber);
        return HostPort{std::move(host), *default_port};
    };
    if (text.empty()) return std::unexpected(AddressFault::NoHost);
    // curl would read these as a user, a path, a query or a fragment.
    if (text.find_first_of("@/?#\\ \t\r\n") != std::string_view::npos) return std::unexpected(AddressFault::Extra);
    // Two different colon positions mean at least two colons: "::1" enters here, "host:80" and
    // "host" do not.
    if (!text.starts_with('[') && text.find(':') != text.rfind(':')) {
        if (bare_ipv6 && is_ipv6_literal(text)) return no_port(std::string(text));
        return std::unexpected(AddressFault::Bracket);
    }
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url) return std::unexpected(AddressFault::NoHost);
    // curl parses full URLs, so a scheme is put in front; CURLU_NON_SUPPORT_SCHEME makes it accept
    // one it does not know.
    const std::string whole = fmt::format("tarvik://{}", text);
    switch (curl_url_set(url.get(), CURLUPART_URL, whole.c_str(), CURLU_NON_SUPPORT_SCHEME)) {
        case CURLUE_OK: break;
        case CURLUE_BAD_PORT_NUMBER: {
            // Digits past the range, or not digits at all (also text after "]").
            const auto colon = text.rfind(':');
            const auto close = text.rfind(']');
            if (text.starts_with('[') && (close == std::string_view::npos || (colon != std::string_view::npos && colon < close) ||
                                          (close + 1 < text.size() && text[close + 1] != ':')))
                return std::unexpected(AddressFault::Extra);
            const std::string_view digits = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
            // "host:70000" is OutOfRange, "host:8a" is NotANumber.
            const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
            return std::unexpected(all_digits ? AddressFault::OutOfRange : AddressFault::NotANumber);
        }
        case CURLUE_BAD_IPV6: return std::unexpected(AddressFault::Bracket);
        default: return std::unexpected(AddressFault::NoHost);
    }
    auto host = part(url.get(), CURLUPART_HOST);
    if (!host || host->empty()) return std::unexpected(AddressFault::NoHost);
    // curl keeps the brackets of an IPv6 host, but HostPort holds it bare: "[::1]" becomes "::1".
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    if (host->empty()) return std::unexpected(AddressFault::NoHost);
    auto port = part(url.get(), CURLUPART_PORT);
    if (!port) return no_port(std::move(*host));
    auto number = parse_port(*port);  // curl gives it without leading zeros
    if (!number) return std::unexpected(AddressFault::OutOfRange);
    return HostPort{std::move(*host), *number};
}

std::string_view address_fault_text(AddressFault fault) {
    switch (fault) {
        case AddressFault::NoHost: return "не указан узел";
        case AddressFault::Bracket: return "адрес IPv6 пишется в скобках: [адрес]:порт";
        case AddressFault::NotANumber: return "порт должен быть числом";
        case AddressFault::OutOfRange: return "порт вне диапазона 1–65535";
        case AddressFault::Extra: return "лишние знаки в адресе";
    }
    return "неверный адрес";
}

// The host must come without brackets, as HostPort keeps it: "::1" and 7654 give "[::1]:7654", but
// "[::1]" would be bracketed twice.
std::string join_host_port(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

}  // namespace tarvik::net
