#pragma once
// A small multicast DNS responder and DNS-SD browser (RFC 6762, 6763), enough for installations
// to announce themselves and find each other on the local network: one UDP socket on port 5353
// shared with any other program on the machine, a background task of its own that polls it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "state/app_state.h"

namespace tarvik::sync::mdns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr const char* kMdnsGroup = "224.0.0.251";

// ---- the wire format -------------------------------------------------------------------

// A domain name as its labels, without the empty root label.
using Name = std::vector<std::string>;

// "a.b.c." with "." and "\" inside a label escaped by "\"; the root is ".".
std::string name_text(const Name& n);
// The reverse; none for an empty label, a label over 63 bytes or a name over 255 bytes.
std::optional<Name> parse_name_text(std::string_view text);
// DNS names compare without regard to ASCII case.
bool same_name(const Name& a, const Name& b);

struct Question {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t cls = kClassIn;
    bool unicast_response = false;  // the top bit of the class
};

struct Record {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t cls = kClassIn;
    bool cache_flush = false;  // the top bit of the class
    std::uint32_t ttl = 0;
    Name target;                  // PTR: the name pointed to; SRV: the host
    std::uint16_t priority = 0;   // SRV
    std::uint16_t weight = 0;     // SRV
    std::uint16_t port = 0;       // SRV
    std::vector<std::string> txt; // TXT: its strings
    std::string address;          // A, AAAA: the address as text
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authority;
    std::vector<Record> additional;

    bool is_response() const { return (flags & 0x8000) != 0; }
};

// Reads one packet. Every count, length and compression pointer is checked (a pointer must
// point before itself, so no loop is possible); any fault gives none. Records of other types
// keep only their header fields; bytes after the last record are ignored.
std::optional<Message> parse_message(std::span<const std::uint8_t> packet);
// Writes one packet, names compressed; none when a name or TXT string does not fit the format.
std::optional<std::vector<std::uint8_t>> encode_message(const Message& m);

// ---- services ------------------------------------------------------------------------

struct CaseInsensitiveLess {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};
// TXT properties by key without regard to ASCII case; a key without "=" has an empty value; of
// repeated keys the first counts.
using TxtProperties = std::map<std::string, std::string, CaseInsensitiveLess>;
TxtProperties parse_txt(const std::vector<std::string>& strings);

struct ServiceDescription {
    Name type;            // e.g. "_tarvik-crm._tcp.local."
    std::string instance; // one label
    Name host;            // e.g. "192.168.1.20.local."
    std::vector<std::string> addresses;  // IPv4 texts
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;  // in announced order
    // Also announce the IPv4 addresses of the machine's network interfaces (loopback aside).
    bool auto_addresses = false;

    Name full_name() const;
};

// Checks every part against the wire format (labels, an IPv4 address, TXT strings of at most
// 255 bytes with a key that has no "="); the refusal says which is wrong.
Result<ServiceDescription> make_service(std::string_view type, std::string_view instance, std::string_view host,
                                        std::string_view address, std::uint16_t port,
                                        std::vector<std::pair<std::string, std::string>> txt);

struct ResolvedService {
    std::string type;       // name text of the type
    std::string full_name;  // name text of the instance's full name
    std::string instance;   // the first label of the full name, unescaped
    TxtProperties txt;
    // IPv4 addresses reachable from elsewhere first, then loopback ones, then IPv6.
    std::vector<std::string> addresses;
    std::uint16_t port = 0;
};

struct RemovedService {
    std::string type;
    std::string full_name;
    std::string instance;
    // The IPv4 address that sent the goodbye, or for records that expired the one that last
    // sent the instance's SRV record; empty when not known.
    std::string from;
};

using BrowseEvent = std::variant<ResolvedService, RemovedService>;
// Called on the responder's thread, never with any lock of the responder held.
using BrowseHandler = std::function<void(const BrowseEvent&)>;

struct ResponderOptions {
    std::uint32_t ttl = 120;                                    // seconds, every record
    std::chrono::milliseconds announce_every = std::chrono::seconds(60);
    std::chrono::milliseconds max_query_interval = std::chrono::seconds(60);
    // The board its task's line is kept on (none: no line), under this name.
    std::shared_ptr<ServiceStatusBoard> status = {};
    std::string status_name = "discovery";
};

// The responder and browser of this process; several may run on one machine, even in one
// process. Dropping it says goodbye for the registered services and ends its thread.
class Responder {
public:
    // Binds 0.0.0.0:5353 (shared), joins the group on every multicast interface and starts the
    // thread. Failure: Io with the socket call that failed.
    static Result<std::unique_ptr<Responder>> start(ResponderOptions options = {});
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // Announces the service now (three times, a second apart), then every `announce_every`,
    // and answers queries for it. Refused when a service of the same full name is registered.
    Status register_service(ServiceDescription service);
    // Queries for the type now and then at growing intervals; `on_event` hears every instance
    // resolved (its SRV, TXT and an address known; again when one of them changes) and removed
    // (a goodbye, or its records expired).
    Status browse(std::string_view type, BrowseHandler on_event);
    // Goodbye for the registered services, then the thread ends; no event is delivered after.
    void stop();

    struct Impl;

private:
    explicit Responder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik::sync::mdns
