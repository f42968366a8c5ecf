/*
 * Implements a multicast DNS responder and service browser over one IPv4 UDP socket, with its own
 * encoder and decoder for DNS messages. A background task alternates between a wait in poll and a
 * step, which reads the packets that have arrived and then runs the timers that fell due. Queries
 * are answered from the registered services; responses fill a cache of service instances and host
 * addresses. One mutex guards the services and the cache, while events found under it are queued
 * and handed to the browse handlers after it is released. Stopping ends the task first and sends
 * the goodbyes last.
 */
#include "sync/mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/text.h"
#include "state/task.h"

namespace tarvik::sync::mdns {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The wire format keeps the top two bits of a length byte for compression pointers, which leaves
// six bits for the length of a label.
constexpr std::size_t kMaxLabel = 63;
// Counted as on the wire: a length byte per label, the labels themselves and the closing zero.
constexpr std::size_t kMaxName = 255;
// Serves both ways: messages that encode to more are not sent, and it is the size of the receive
// buffer, so longer datagrams arrive truncated and are dropped.
constexpr std::size_t kMaxPacket = 9000;
// A hostile neighbour announcing without end must not grow the cache without end.
constexpr std::size_t kMaxInstances = 256;
constexpr std::size_t kMaxHosts = 512;
constexpr std::size_t kMaxHostAddresses = 16;

bool same_label(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// The key a name is cached and compressed under.
std::string name_key(const Name& n) { return ascii_lower(name_text(n)); }

// The sender's IPv4 address as text; empty when it does not convert.
std::string address_text(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return {};
    return text;
}

// The labels from index `from` to the end; `from` must not exceed the number of labels.
Name suffix(const Name& n, std::size_t from) { return Name(n.begin() + static_cast<std::ptrdiff_t>(from), n.end()); }

std::size_t wire_length(const Name& n) {
    // Starts at one for the closing zero byte, so the root name has length 1 and {"_udp", "local"}
    // has 1 + 5 + 6 = 12.
    std::size_t len = 1;
    for (const auto& l : n) len += 1 + l.size();
    return len;
}

bool valid_name(const Name& n) {
    // The root name, with no labels, passes. Writer::name relies on this check: a label of at most
    // 63 bytes has a length byte that cannot be mistaken for a pointer.
    for (const auto& l : n)
        if (l.empty() || l.size() > kMaxLabel) return false;
    return wire_length(n) <= kMaxName;
}

// ---- reading ---------------------------------------------------------------------------

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}

    // The bounds are checked before anything is read, so on false both the value and the position
    // are unchanged. The other fixed-size reads keep the same rule.
    bool u16(std::uint16_t& v) {
        if (pos_ + 2 > p_.size()) return false;
        v = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (pos_ + 4 > p_.size()) return false;
        v = (std::uint32_t{p_[pos_]} << 24) | (std::uint32_t{p_[pos_ + 1]} << 16) | (std::uint32_t{p_[pos_ + 2]} << 8) |
            std::uint32_t{p_[pos_ + 3]};
        pos_ += 4;
        return true;
    }
    // A name at the current position, following compression pointers. Each pointer must land
    // before the run of labels it ends, so the runs move strictly backwards and cannot loop.
    bool name(Name& out) {
        out.clear();
        // The walk uses its own cursor; pos_ moves just once, to the first byte after the name as
        // it stands in place, wherever the pointers lead.
        std::size_t cur = pos_;
        std::size_t run_start = pos_;
        // The limit covers the whole name across jumps, so short runs chained by pointers cannot
        // build an overlong one. It starts at one for the closing zero.
        std::size_t length = 1;
        bool jumped = false;
        for (int hops = 0; hops < 128; ++hops) {
            for (;;) {
                if (cur >= p_.size()) return false;
                const std::uint8_t len = p_[cur];
                if (len == 0) {
                    // After a jump pos_ already stands behind the first pointer; moving it here
                    // would send the caller back to an earlier part of the packet.
                    if (!jumped) pos_ = cur + 1;
                    return true;
                }
                if ((len & 0xC0) == 0xC0) {
                    if (cur + 1 >= p_.size()) return false;
                    // The offset has 14 bits and counts from the start of the packet: the bytes C0
                    // 0C give 12, the first byte after the message header.
                    const std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | p_[cur + 1];
                    if (target >= run_start) return false;
                    if (!jumped) pos_ = cur + 2;
                    jumped = true;
                    // The run now begins at the target, so the next pointer has to land before
                    // that one.
                    cur = run_start = target;
                    break;
                }
                if ((len & 0xC0) != 0) return false;  // the extended label types are not in use
                if (cur + 1 + len > p_.size()) return false;
                length += 1 + len;
                if (length > kMaxName) return false;
                out.emplace_back(reinterpret_cast<const char*>(p_.data() + cur + 1), len);
                cur += 1 + len;
            }
        }
        return false;
    }
    bool skip(std::size_t n) {
        if (pos_ + n > p_.size()) return false;
        pos_ += n;
        return true;
    }
    std::size_t pos() const { return pos_; }
    // Does no bounds check of its own: read_record compares the end of the record with the packet
    // size before it seeks there.
    void seek(std::size_t pos) { pos_ = pos; }
    std::span<const std::uint8_t> bytes() const { return p_; }

private:
    std::span<const std::uint8_t> p_;
    std::size_t pos_ = 0;
};

bool read_question(Reader& r, Question& q) {
    std::uint16_t cls = 0;
    if (!r.name(q.name) || !r.u16(q.type) || !r.u16(cls)) return false;
    // mDNS takes the top bit of the class for a flag, here the wish for a unicast answer: 0x8001
    // is class 1 with the flag set. In a record the same bit means cache flush.
    q.unicast_response = (cls & 0x8000) != 0;
    q.cls = cls & 0x7FFF;
    return true;
}

bool read_record(Reader& r, Record& rec) {
    std::uint16_t cls = 0, rdlen = 0;
    if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(cls) || !r.u32(rec.ttl) || !r.u16(rdlen)) return false;
    rec.cache_flush = (cls & 0x8000) != 0;
    rec.cls = cls & 0x7FFF;
    // A TTL with the top bit set counts as zero (RFC 2181).
    if (rec.ttl > 0x7FFFFFFF) rec.ttl = 0;
    const std::size_t start = r.pos();
    const std::size_t end = start + rdlen;
    // Checked before the span is cut, since subspan past the end is undefined behaviour.
    if (end > r.bytes().size()) return false;
    const auto data = r.bytes().subspan(start, rdlen);
    switch (rec.type) {
        case kTypeA:
        case kTypeAaaa: {
            const bool v4 = rec.type == kTypeA;
            // inet_ntop reads a fixed 4 or 16 bytes whatever the record claims, so the length must
            // match exactly before the call.
            if (rdlen != (v4 ? 4u : 16u)) return false;
            char text[INET6_ADDRSTRLEN] = {};
            if (!inet_ntop(v4 ? AF_INET : AF_INET6, data.data(), text, sizeof text)) return false;
            rec.address = text;
            break;
        }
        case kTypePtr:
            // The target is read through the reader and not from `data`, because a compression
            // pointer may lead anywhere earlier in the packet. The position must then match the
            // end, so a name that stops short of the record or runs past it refuses the packet.
            if (!r.name(rec.target) || r.pos() != end) return false;
            break;
        case kTypeSrv:
            if (!r.u16(rec.priority) || !r.u16(rec.weight) || !r.u16(rec.port) || !r.name(rec.target) || r.pos() != end)
                return false;
            break;
        case kTypeTxt: {
            // A run of strings, each behind its length byte; a string that would pass the end of
            // the record refuses the packet. A single zero byte gives one empty string, which
            // parse_txt then leaves out.
            std::size_t i = 0;
            while (i < data.size()) {
                const std::size_t len = data[i];
                if (i + 1 + len > data.size()) return false;
                rec.txt.emplace_back(reinterpret_cast<const char*>(data.data() + i + 1), len);
                i += 1 + len;
            }
            break;
        }
        default:
            // Other types keep their name, class and TTL and are otherwise stepped over, so an
            // unfamiliar record does not cost the rest of the message.
            break;
    }
    // The address, text and unknown cases read from `data` or not at all and leave the reader at
    // the start of the record data; this brings it to the next record.
    r.seek(end);
    return true;
}

// ---- writing ---------------------------------------------------------------------------

class Writer {
public:
    void u16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
        out_.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    bool name(const Name& n) {
        // Checked before the first byte goes out, so a refused name leaves the output as it was.
        if (!valid_name(n)) return false;
        // Looks for the longest tail that is already written. With "_udp.local." at offset 12, the
        // name "x._udp.local." becomes the byte 1, the letter x and the pointer C0 0C; a pointer
        // ends the name, so no zero byte follows it.
        for (std::size_t i = 0; i < n.size(); ++i) {
            // Exact text, so a pointer never changes the case a label was given.
            const std::string key = name_text(suffix(n, i));
            if (auto it = offsets_.find(key); it != offsets_.end()) {
                u16(static_cast<std::uint16_t>(0xC000 | it->second));
                return true;
            }
            // A pointer has 14 bits for the offset, so names starting further into the message are
            // written out but not remembered as targets.
            if (out_.size() < 0x3FFF) offsets_.emplace(key, static_cast<std::uint16_t>(out_.size()));
            out_.push_back(static_cast<std::uint8_t>(n[i].size()));
            out_.insert(out_.end(), n[i].begin(), n[i].end());
        }
        out_.push_back(0);
        return true;
    }
    std::size_t size() const { return out_.size(); }
    // Overwrites two bytes already written; `at` must be an offset taken from size() before they
    // were put there.
    void patch_u16(std::size_t at, std::uint16_t v) {
        out_[at] = static_cast<std::uint8_t>(v >> 8);
        out_[at + 1] = static_cast<std::uint8_t>(v);
    }
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    // Moves the buffer out, so this is the last call on a writer.
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    std::vector<std::uint8_t> out_;
    std::map<std::string, std::uint16_t> offsets_;
};

bool write_record(Writer& w, const Record& rec) {
    // A false return, here or below, can leave half a record behind. encode_message then throws
    // the whole buffer away.
    if (!w.name(rec.name)) return false;
    w.u16(rec.type);
    w.u16(static_cast<std::uint16_t>((rec.cls & 0x7FFF) | (rec.cache_flush ? 0x8000 : 0)));
    w.u32(rec.ttl);
    const std::size_t len_at = w.size();
    // A placeholder for the data length, which is known only after the data is written, because
    // compression can shorten the target name.
    w.u16(0);
    const std::size_t start = w.size();
    switch (rec.type) {
        case kTypeA: {
            in_addr a{};
            if (inet_pton(AF_INET, rec.address.c_str(), &a) != 1) return false;
            // inet_pton already stores the address in network byte order, so the bytes go out as
            // they lie in memory.
            w.bytes(&a, 4);
            break;
        }
        case kTypeAaaa: {
            in6_addr a{};
            if (inet_pton(AF_INET6, rec.address.c_str(), &a) != 1) return false;
            w.bytes(&a, 16);
            break;
        }
        case kTypePtr:
            if (!w.name(rec.target)) return false;
            break;
        case kTypeSrv:
            w.u16(rec.priority);
            w.u16(rec.weight);
            w.u16(rec.port);
            if (!w.name(rec.target)) return false;
            break;
        case kTypeTxt:
            // The data of a TXT record may not be empty; a service without properties sends one
            // string of length zero (RFC 6763, 6.1).
            if (rec.txt.empty()) {
                const std::uint8_t zero = 0;
                w.bytes(&zero, 1);
            }
            for (const auto& s : rec.txt) {
                // The length goes into a single byte, so a longer string would be cut to a wrong
                // length and shift what follows.
                if (s.size() > 255) return false;
                const auto len = static_cast<std::uint8_t>(s.size());
                w.bytes(&len, 1);
                w.bytes(s.data(), s.size());
            }
            break;
        default:
            // A type with no encoding here fails the whole message instead of going out with empty
            // data.
            return false;
    }
    const std::size_t rdlen = w.size() - start;
    if (rdlen > 0xFFFF) return false;
    w.patch_u16(len_at, static_cast<std::uint16_t>(rdlen));
    return true;
}

bool is_loopback_v4(const std::string& a) { return a.starts_with("127."); }
// Works on address text alone: a colon occurs in IPv6 text and not in dotted IPv4.
bool is_v4(const std::string& a) { return a.find(':') == std::string::npos; }

// Addresses reachable from other machines before loopback ones, IPv4 before IPv6, otherwise
// in the order they were learnt.
void order_addresses(std::vector<std::string>& a) {
    // The lowest rank comes first. A list learnt as IPv6, loopback IPv4, LAN IPv4 has ranks 2, 1,
    // 0 and ends up as LAN, loopback, IPv6; the stable sort keeps equal ranks in the order they
    // came.
    auto rank = [](const std::string& s) { return !is_v4(s) ? 2 : is_loopback_v4(s) ? 1 : 0; };
    std::stable_sort(a.begin(), a.end(), [&](const std::string& x, const std::string& y) { return rank(x) < rank(y); });
}

// The name a browser asks for to list the service types on a network (RFC 6763, 9); answer_query
// replies with the type of each registered service.
Name services_enumeration() { return {"_services", "_dns-sd", "_udp", "local"}; }

// Compares what the records say and leaves out the TTL, the cache-flush bit and, for SRV, priority
// and weight. Types not listed are unequal even to themselves, so they are not treated as
// duplicates.
bool same_rdata(const Record& a, const Record& b) {
    if (a.type != b.type) return false;
    switch (a.type) {
        case kTypePtr: return same_name(a.target, b.target);
        case kTypeSrv: return a.port == b.port && same_name(a.target, b.target);
        case kTypeTxt: return a.txt == b.txt;
        case kTypeA:
        case kTypeAaaa: return a.address == b.address;
        default: return false;
    }
}

}  // namespace

// ---- names -----------------------------------------------------------------------------

std::string name_text(const Name& n) {
    // Dots and backslashes inside a label are escaped, so different names cannot give the same
    // text: the label "a.b" under "local" becomes "a\.b.local.", while three separate labels give
    // "a.b.local.". The cache keys and the compression table depend on this.
    if (n.empty()) return ".";
    std::string out;
    for (const auto& label : n) {
        for (char c : label) {
            if (c == '.' || c == '\\') out += '\\';
            out += c;
        }
        out += '.';
    }
    return out;
}

std::optional<Name> parse_name_text(std::string_view text) {
    Name n;
    // Both spellings of the root give the empty name and not a failure, so callers that need a
    // real name check for that themselves.
    if (text.empty() || text == ".") return n;
    std::string label;
    bool escaped = false;
    for (char c : text) {
        if (escaped) {
            // The character after a backslash is taken as it is. Decimal escapes have no meaning
            // here: "\065" reads as the label "065".
            label += c;
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '.') {
            // An empty label comes from a leading dot or from two in a row. One trailing dot is
            // fine, as the label before it has just been stored.
            if (label.empty()) return std::nullopt;
            n.push_back(std::move(label));
            label.clear();
        } else {
            label += c;
        }
    }
    // A backslash at the very end has nothing to escape.
    if (escaped) return std::nullopt;
    if (!label.empty()) n.push_back(std::move(label));
    if (!valid_name(n)) return std::nullopt;
    return n;
}

bool same_name(const Name& a, const Name& b) {
    // The label counts are compared first, which the loop needs in order to index both names.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_label(a[i], b[i])) return false;
    return true;
}

// ---- packets ---------------------------------------------------------------------------

std::optional<Message> parse_message(std::span<const std::uint8_t> packet) {
    Reader r(packet);
    Message m;
    std::uint16_t counts[4] = {};
    if (!r.u16(m.id) || !r.u16(m.flags)) return std::nullopt;
    for (auto& c : counts)
        if (!r.u16(c)) return std::nullopt;
    // Every entry takes at least five bytes, so a count the packet cannot hold is refused
    // before anything is reserved for it.
    const std::size_t total = std::size_t{counts[0]} + counts[1] + counts[2] + counts[3];
    // For example, a packet that is just the 12-byte header but claims three entries would need 15
    // bytes and is refused.
    if (total * 5 > packet.size()) return std::nullopt;
    m.questions.resize(counts[0]);
    for (auto& q : m.questions)
        if (!read_question(r, q)) return std::nullopt;
    // The order of the counts in the header and of the sections in the packet. Bytes left over
    // after the last record are ignored.
    std::vector<Record>* sections[3] = {&m.answers, &m.authority, &m.additional};
    for (int s = 0; s < 3; ++s) {
        sections[s]->resize(counts[s + 1]);
        for (auto& rec : *sections[s])
            if (!read_record(r, rec)) return std::nullopt;
    }
    return m;
}

std::optional<std::vector<std::uint8_t>> encode_message(const Message& m) {
    // One writer serves the whole message, so a name in any section can point back to an earlier
    // one. The result is empty when a count exceeds 16 bits, a name is invalid or a record cannot
    // be encoded.
    Writer w;
    w.u16(m.id);
    w.u16(m.flags);
    const std::size_t counts[4] = {m.questions.size(), m.answers.size(), m.authority.size(), m.additional.size()};
    for (std::size_t c : counts) {
        if (c > 0xFFFF) return std::nullopt;
        w.u16(static_cast<std::uint16_t>(c));
    }
    for (const auto& q : m.questions) {
        if (!w.name(q.name)) return std::nullopt;
        w.u16(q.type);
        w.u16(static_cast<std::uint16_t>((q.cls & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
    }
    for (const auto* section : {&m.answers, &m.authority, &m.additional})
        for (const auto& rec : *section)
            if (!write_record(w, rec)) return std::nullopt;
    return w.take();
}

// ---- services --------------------------------------------------------------------------

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char x = ascii_lower(a[i]), y = ascii_lower(b[i]);
        // Compared as unsigned bytes, so the order of non-ASCII text does not depend on whether
        // char is signed on the platform.
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    // With equal beginnings the shorter string goes first. Strings that differ just in case are
    // then neither less nor greater, which an ordered container treats as the same key.
    return a.size() < b.size();
}

TxtProperties parse_txt(const std::vector<std::string>& strings) {
    TxtProperties props;
    for (const auto& s : strings) {
        const auto eq = s.find('=');
        // Splits at the first '=', so "k=a=b" has the key "k" and the value "a=b". Without one,
        // substr takes the whole string as the key and the value is empty, which makes "flag" and
        // "flag=" read alike.
        std::string key = s.substr(0, eq);
        // Covers both the empty string and one that starts with '='; neither has a key.
        if (key.empty()) continue;
        std::string value = eq == std::string::npos ? std::string() : s.substr(eq + 1);
        props.emplace(std::move(key), std::move(value));
    }
    return props;
}

Name ServiceDescription::full_name() const {
    // The instance is one label whatever it contains, so a dot in a display name does not split
    // it.
    Name n{instance};
    n.insert(n.end(), type.begin(), type.end());
    return n;
}

Result<ServiceDescription> make_service(std::string_view type, std::string_view instance, std::string_view host,
                                        std::string_view address, std::uint16_t port,
                                        std::vector<std::pair<std::string, std::string>> txt) {
    ServiceDescription d;
    auto t = parse_name_text(type);
    // At least three labels are required, as in "_x._udp.local".
    if (!t || t->size() < 3) return fail(ErrorKind::Other, fmt::format("недопустимый тип службы: {}", type));
    d.type = std::move(*t);
    d.instance = std::string(instance);
    // The full name is checked and not just the instance, as the type also counts towards the
    // limit of 255 bytes.
    if (!valid_name(d.full_name()) || d.instance.empty())
        return fail(ErrorKind::Other, fmt::format("недопустимое имя экземпляра службы: {}", instance));
    auto h = parse_name_text(host);
    if (!h || h->empty()) return fail(ErrorKind::Other, fmt::format("недопустимое имя узла: {}", host));
    d.host = std::move(*h);
    in_addr a{};
    if (inet_pton(AF_INET, std::string(address).c_str(), &a) != 1)
        return fail(ErrorKind::Other, fmt::format("недопустимый адрес: {}", address));
    d.addresses.emplace_back(address);
    d.port = port;
    // Key, '=' and value travel as one string with a one-byte length: a 5-byte key leaves room for
    // a 249-byte value. A key containing '=' would be split in the wrong place by parse_txt at the
    // other end.
    for (const auto& [key, value] : txt)
        if (key.empty() || key.find('=') != std::string::npos || key.size() + 1 + value.size() > 255)
            return fail(ErrorKind::Other, fmt::format("недопустимое свойство TXT: {}", key));
    d.txt = std::move(txt);
    return d;
}

// ---- the responder ---------------------------------------------------------------------

struct Responder::Impl {
    // A registered service with its announcement schedule.
    struct Service {
        ServiceDescription d;
        Name full;
        // Announcements left in the opening burst. Starting from 3 they go out at once, after one
        // second and after two; then the count is 0 and the interval from the options applies.
        int initial_left = 3;
        Clock::time_point next_announce;
        // Set by announcements and multicast answers alike, so both count towards the limit of one
        // per second.
        std::optional<Clock::time_point> last_multicast;
    };
    // What is known of one instance of a browsed type. The pointer, SRV and TXT records arrive and
    // expire independently; an expiry that is not set means the record is not held. The instance
    // is reported once all three are held and its host has an address.
    struct Instance {
        Name full;
        std::optional<Clock::time_point> ptr_expiry, srv_expiry, txt_expiry;
        Clock::time_point ptr_received;
        std::uint32_t ptr_ttl = 0;
        // How many of the two refresh queries for the current pointer have been sent; a new
        // pointer record sets it back to 0.
        int refresh_stage = 0;
        Name host;
        std::uint16_t port = 0;
        std::string srv_from;  // the sender of the SRV record held
        std::vector<std::string> txt;
        std::optional<Clock::time_point> next_resolve_query;
        int resolve_queries = 0;
        // Whether the handler has been told of this instance. Without that, its removal is not
        // reported either.
        bool resolved = false;
        // The state last handed to the handler, kept so that records repeating it cause no further
        // event.
        ResolvedService delivered;
    };
    struct Browse {
        Name type;
        BrowseHandler handler;
        Clock::time_point next_query;
        // The pause after the next query, doubled each time up to the limit in the options:
        // queries go out at 0, 1, 3 and 7 seconds and so on.
        std::chrono::milliseconds interval = 1s;
        std::map<std::string, Instance> instances;  // by name_key of the full name
    };
    struct HostAddress {
        std::string address;
        Clock::time_point expiry;
    };
    // One IPv4 address on one interface. An interface with several addresses has several entries,
    // hence the address in the ordering.
    struct Iface {
        int index = 0;
        std::string address;
        bool operator<(const Iface& o) const { return std::tie(index, address) < std::tie(o.index, o.address); }
    };
    using Pending = std::vector<std::pair<BrowseHandler, BrowseEvent>>;

    ResponderOptions opt;
    int sock = -1;
    // An eventfd polled along with the socket; poke writes to it to end a wait early.
    int wake = -1;
    std::shared_ptr<BackgroundTask> task;
    Pending events;   // found by a run, delivered with no lock held
    // Set by wait_for when poll found data on the socket and cleared by the next step.
    bool readable = false;
    // Guards the members below it. The queue of events and `readable` stay outside: they belong to
    // the task's own steps and waits.
    std::mutex mu;
    bool stopping = false;
    std::vector<Service> services;
    std::vector<std::unique_ptr<Browse>> browses;
    // Kept apart from the instances, since several instances and browses can refer to the same
    // host.
    std::map<std::string, std::vector<HostAddress>> hosts;  // by name_key of the host
    std::set<Iface> joined;
    // The non-loopback IPv4 addresses found by the last scan, published for services that ask for
    // automatic addresses.
    std::vector<std::string> auto_addresses;
    Clock::time_point next_iface_scan;

    // The task's callbacks use both descriptors and a raw pointer to this object, so the task has
    // to be stopped before it is destroyed; Responder::stop does that.
    ~Impl() {
        if (sock >= 0) ::close(sock);
        if (wake >= 0) ::close(wake);
    }

    void poke() const {
        const std::uint64_t one = 1;
        // The result can be ignored: the write fails when the counter is full, and a counter above
        // zero wakes the poll anyway.
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }

    // ---- sockets ----

    void scan_interfaces() {
        // Runs with the lock held, or before the task exists. If the interfaces cannot be listed,
        // the earlier memberships and addresses stay in place until the next scan.
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return;
        std::set<Iface> seen;
        std::vector<std::string> addresses;
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
            // Collected before the multicast check, so an interface without multicast still
            // contributes its address. Loopback is left out, as other machines cannot reach it.
            if (!(i->ifa_flags & IFF_LOOPBACK) && std::find(addresses.begin(), addresses.end(), text) == addresses.end())
                addresses.emplace_back(text);
            if (!(i->ifa_flags & IFF_MULTICAST)) continue;
            const int index = static_cast<int>(if_nametoindex(i->ifa_name));
            if (index > 0) seen.insert({index, text});
        }
        freeifaddrs(list);
        for (const auto& f : seen) {
            if (joined.contains(f)) continue;
            ip_mreqn m{};
            inet_pton(AF_INET, kMdnsGroup, &m.imr_multiaddr);
            m.imr_ifindex = f.index;
            // Another address on an interface already joined answers EADDRINUSE: joined all the same.
            if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE) joined.insert(f);
        }
        // Forgets interfaces that went away, so that one which returns with the same index and
        // address is joined again.
        std::erase_if(joined, [&](const Iface& f) { return !seen.contains(f); });
        if (addresses != auto_addresses) {
            auto_addresses = std::move(addresses);
            // Changed addresses are announced without waiting for the regular interval. A finished
            // burst gets one more announcement; one still running keeps its larger count.
            for (auto& s : services)
                if (s.d.auto_addresses) {
                    s.initial_left = std::max(s.initial_left, 1);
                    s.next_announce = Clock::now();
                }
        }
    }

    void send_multicast(const std::vector<std::uint8_t>& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kMdnsPort);
        inet_pton(AF_INET, kMdnsGroup, &to.sin_addr);
        // One copy per interface, even when it has several addresses and so several entries in
        // `joined`.
        std::set<int> sent;
        for (const auto& f : joined) {
            if (!sent.insert(f.index).second) continue;
            ip_mreqn m{};
            m.imr_ifindex = f.index;
            // Sent from the interface's own address (else loopback sends from 0.0.0.0): receivers
            // tell an installation's goodbye from a neighbour's by it.
            inet_pton(AF_INET, f.address.c_str(), &m.imr_address);
            if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) continue;
            ::sendto(sock, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        // With no interface joined, the choice of the outgoing one is left to the system's
        // routing.
        if (sent.empty()) ::sendto(sock, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    void send_message(const Message& m, const sockaddr_in* unicast_to = nullptr) {
        auto bytes = encode_message(m);
        // A message that cannot be encoded or is too large is dropped without an error; the timers
        // go on as if it had been sent.
        if (!bytes || bytes->size() > kMaxPacket) return;
        if (unicast_to)
            ::sendto(sock, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(unicast_to), sizeof *unicast_to);
        else
            send_multicast(*bytes);
    }

    // ---- the records of a service ----

    std::vector<std::string> addresses_of(const Service& s) const {
        // The addresses given at registration come first, followed by the automatic ones not
        // already among them.
        std::vector<std::string> out = s.d.addresses;
        if (s.d.auto_addresses)
            for (const auto& a : auto_addresses)
                if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
        return out;
    }
    // Carries no cache-flush bit: every instance of the type has a pointer under the same name,
    // and the bit would make receivers discard those of other devices.
    Record ptr_record(const Service& s, std::uint32_t ttl) const {
        Record r;
        r.name = s.d.type;
        r.type = kTypePtr;
        r.ttl = ttl;
        r.target = s.full;
        return r;
    }
    Record srv_record(const Service& s, std::uint32_t ttl) const {
        Record r;
        r.name = s.full;
        r.type = kTypeSrv;
        // The full name belongs to this service alone, so receivers may replace what they held
        // under it.
        r.cache_flush = true;
        r.ttl = ttl;
        r.port = s.d.port;
        r.target = s.d.host;
        return r;
    }
    Record txt_record(const Service& s, std::uint32_t ttl) const {
        Record r;
        r.name = s.full;
        r.type = kTypeTxt;
        r.cache_flush = true;
        r.ttl = ttl;
        for (const auto& [k, v] : s.d.txt) r.txt.push_back(k + "=" + v);
        return r;
    }
    // The host name is the address itself, so installations on one machine share it: the
    // address records are shared ones (no cache flush) and are left out of a goodbye.
    std::vector<Record> address_records(const Service& s, std::uint32_t ttl) const {
        std::vector<Record> out;
        for (const auto& a : addresses_of(s)) {
            Record r;
            r.name = s.d.host;
            r.type = kTypeA;
            r.ttl = ttl;
            r.address = a;
            out.push_back(std::move(r));
        }
        return out;
    }

    Message response() const {
        Message m;
        // The response bit (0x8000) together with the authoritative-answer bit (0x0400).
        m.flags = 0x8400;
        return m;
    }

    void announce(Service& s, Clock::time_point now) {
        Message m = response();
        // All the records travel in one message, so a receiver can resolve the service without
        // asking again.
        m.answers = {ptr_record(s, opt.ttl), srv_record(s, opt.ttl), txt_record(s, opt.ttl)};
        for (auto& a : address_records(s, opt.ttl)) m.answers.push_back(std::move(a));
        send_message(m);
        s.last_multicast = now;
    }

    void goodbye() {
        for (const auto& s : services) {
            Message m = response();
            // A TTL of zero tells receivers to drop the records now and not wait for them to
            // expire. stop calls this with the lock held and the task ended, so no later
            // announcement can undo it.
            m.answers = {ptr_record(s, 0), srv_record(s, 0), txt_record(s, 0)};
            send_message(m);
        }
    }

    // ---- queries from others ----

    void answer_query(const Message& q, const sockaddr_in& from, Clock::time_point now) {
        // Senders that speak full mDNS use its port as the source port; another port marks a plain
        // resolver that expects a direct reply.
        const bool legacy = ntohs(from.sin_port) != kMdnsPort;
        for (auto& s : services) {
            std::vector<Record> answers, additional;
            // One packet can ask for the same record several times, for instance by an ANY and an
            // SRV question; this keeps a single copy.
            auto add = [](std::vector<Record>& to, Record r) {
                for (const auto& have : to)
                    if (have.type == r.type && same_name(have.name, r.name) && same_rdata(have, r)) return;
                to.push_back(std::move(r));
            };
            for (const auto& question : q.questions) {
                // The number for ANY is the same for classes and types, so one constant serves
                // both checks.
                if (question.cls != kClassIn && question.cls != kTypeAny) continue;
                const bool any = question.type == kTypeAny;
                if (same_name(question.name, s.d.type) && (any || question.type == kTypePtr)) {
                    add(answers, ptr_record(s, opt.ttl));
                    // The details go along as additional records and save the asker a second round
                    // of queries.
                    add(additional, srv_record(s, opt.ttl));
                    add(additional, txt_record(s, opt.ttl));
                    for (auto& a : address_records(s, opt.ttl)) add(additional, std::move(a));
                } else if (same_name(question.name, services_enumeration()) && (any || question.type == kTypePtr)) {
                    Record r;
                    r.name = services_enumeration();
                    r.type = kTypePtr;
                    r.ttl = opt.ttl;
                    r.target = s.d.type;
                    add(answers, std::move(r));
                } else if (same_name(question.name, s.full)) {
                    if (any || question.type == kTypeSrv) {
                        add(answers, srv_record(s, opt.ttl));
                        for (auto& a : address_records(s, opt.ttl)) add(additional, std::move(a));
                    }
                    if (any || question.type == kTypeTxt) add(answers, txt_record(s, opt.ttl));
                } else if (same_name(question.name, s.d.host) && (any || question.type == kTypeA)) {
                    for (auto& a : address_records(s, opt.ttl)) add(answers, std::move(a));
                }
            }
            // Known answers the asker still holds for at least half their life need no repeat.
            std::erase_if(answers, [&](const Record& r) {
                return std::any_of(q.answers.begin(), q.answers.end(), [&](const Record& k) {
                    return k.type == r.type && same_name(k.name, r.name) && same_rdata(k, r) && k.ttl >= opt.ttl / 2;
                });
            });
            // Either nothing asked about this service or the asker already knows it all.
            if (answers.empty()) continue;
            // A record may have been asked for directly and also been added as an extra; the copy
            // among the answers is enough.
            std::erase_if(additional, [&](const Record& r) {
                return std::any_of(answers.begin(), answers.end(),
                                   [&](const Record& a) { return a.type == r.type && same_name(a.name, r.name) && same_rdata(a, r); });
            });
            Message m = response();
            if (legacy) {
                // A plain DNS resolver asking from another port: answered to it alone, with its
                // id and question, and short lifetimes.
                m.id = q.id;
                m.questions = q.questions;
                for (auto* section : {&answers, &additional})
                    for (auto& r : *section) {
                        // Keeps a shorter lifetime as it is and cuts a longer one, so 120 becomes
                        // 10. The cache-flush bit is cleared because a plain resolver would read
                        // it as part of the class.
                        r.ttl = std::min<std::uint32_t>(r.ttl, 10);
                        r.cache_flush = false;
                    }
                m.answers = std::move(answers);
                m.additional = std::move(additional);
                send_message(m, &from);
                // Direct replies neither wait for the multicast limit nor count towards it.
                continue;
            }
            // At most one multicast of a record per second.
            if (s.last_multicast && now - *s.last_multicast < 1s) continue;
            m.answers = std::move(answers);
            m.additional = std::move(additional);
            send_message(m);
            s.last_multicast = now;
        }
    }

    // ---- answers to the browser ----

    Instance* instance_for(Browse& b, const Name& full, bool create) {
        // An instance name is the type with exactly one label in front. Anything else, such as a
        // subdomain with two labels, does not belong to this browse.
        if (full.size() != b.type.size() + 1 || !same_name(suffix(full, 1), b.type)) return nullptr;
        const std::string key = name_key(full);
        if (auto it = b.instances.find(key); it != b.instances.end()) return &it->second;
        // A full table refuses newcomers and keeps the instances it has, so a flood of
        // announcements cannot push out known devices.
        if (!create || b.instances.size() >= kMaxInstances) return nullptr;
        Instance& inst = b.instances[key];
        inst.full = full;
        return &inst;
    }

    // `from`: the sender of the goodbye; empty when the records expired.
    void drop_instance(Browse& b, const std::string& key, Pending& out, const std::string& from = {}) {
        auto it = b.instances.find(key);
        if (it == b.instances.end()) return;
        // A removal is reported for instances the handler has heard of. An expired one names the
        // sender of its last SRV record in place of a goodbye's sender.
        if (it->second.resolved)
            out.emplace_back(b.handler, RemovedService{name_text(b.type), name_text(it->second.full), it->second.full.front(),
                                                       from.empty() ? it->second.srv_from : from});
        b.instances.erase(it);
    }

    void learn(const Message& m, const std::string& from, Clock::time_point now, Pending& out) {
        std::vector<const Record*> records;
        for (const auto* section : {&m.answers, &m.additional})
            for (const auto& r : *section)
                if (r.cls == kClassIn) records.push_back(&r);
        // Pointers first, so an instance is known before its other records are read.
        std::stable_sort(records.begin(), records.end(),
                         [](const Record* a, const Record* b) { return (a->type == kTypePtr) > (b->type == kTypePtr); });

        // The flush is applied once per host and packet, before the first of its addresses is
        // stored. With X and Y held and a flushing set of X and Z, X and Y are cut to one second,
        // X gets its full life back, Z is added and Y expires. A second flush for Z would cut X
        // again.
        std::set<std::string> flushed_hosts;
        for (const Record* r : records) {
            const auto expiry = now + std::chrono::seconds(r->ttl);
            if (r->type == kTypeA || r->type == kTypeAaaa) {
                const std::string key = name_key(r->name);
                auto it = hosts.find(key);
                if (it == hosts.end()) {
                    // An unknown host is not created for a goodbye, nor once the table is full.
                    if (r->ttl == 0 || hosts.size() >= kMaxHosts) continue;
                    it = hosts.emplace(key, std::vector<HostAddress>{}).first;
                }
                auto& list = it->second;
                // A unique set replaces what was held; the addresses it leaves out go a
                // second later (RFC 6762, 10.2).
                if (r->cache_flush && flushed_hosts.insert(key).second)
                    for (auto& a : list) a.expiry = std::min(a.expiry, now + 1s);
                auto have = std::find_if(list.begin(), list.end(), [&](const HostAddress& a) { return a.address == r->address; });
                if (r->ttl == 0) {
                    if (have != list.end()) list.erase(have);
                } else if (have != list.end()) {
                    have->expiry = expiry;
                } else if (list.size() < kMaxHostAddresses) {
                    list.push_back({r->address, expiry});
                }
                continue;
            }
            for (auto& b : browses) {
                if (r->type == kTypePtr) {
                    if (!same_name(r->name, b->type)) continue;
                    if (r->ttl == 0) {
                        // Harmless for an unknown instance: drop_instance finds no entry and
                        // queues nothing.
                        drop_instance(*b, name_key(r->target), out, from);
                        continue;
                    }
                    Instance* inst = instance_for(*b, r->target, true);
                    if (!inst) continue;
                    inst->ptr_expiry = expiry;
                    inst->ptr_received = now;
                    inst->ptr_ttl = r->ttl;
                    // The refresh times count from the newest pointer, so both queries become
                    // available again.
                    inst->refresh_stage = 0;
                } else if (r->type == kTypeSrv || r->type == kTypeTxt) {
                    if (r->ttl == 0) {
                        // In a full goodbye the pointer has already removed the instance, so the
                        // SRV and TXT records that follow find nothing and cause no second event.
                        if (instance_for(*b, r->name, false)) drop_instance(*b, name_key(r->name), out, from);
                        continue;
                    }
                    // SRV and TXT may come in a packet before the pointer. They are stored at
                    // once, while check_resolved holds the instance back until its pointer
                    // arrives.
                    Instance* inst = instance_for(*b, r->name, true);
                    if (!inst) continue;
                    if (r->type == kTypeSrv) {
                        inst->srv_expiry = expiry;
                        inst->host = r->target;
                        inst->port = r->port;
                        inst->srv_from = from;
                    } else {
                        inst->txt_expiry = expiry;
                        inst->txt = r->txt;
                    }
                }
            }
        }
        // Called after the whole packet is read, so a change to port, text and addresses together
        // gives one event and not a series of half-updated ones.
        check_resolved(out);
    }

    void check_resolved(Pending& out) {
        for (auto& b : browses)
            for (auto& [key, inst] : b->instances) {
                if (!inst.ptr_expiry || !inst.srv_expiry || !inst.txt_expiry) continue;
                ResolvedService r;
                r.type = name_text(b->type);
                r.full_name = name_text(inst.full);
                r.instance = inst.full.front();
                r.txt = parse_txt(inst.txt);
                r.port = inst.port;
                if (auto h = hosts.find(name_key(inst.host)); h != hosts.end())
                    for (const auto& a : h->second) r.addresses.push_back(a.address);
                // The host entry can exist with an empty list after an address goodbye, until the
                // timers remove it.
                if (r.addresses.empty()) continue;
                // Sorted before the comparison below, because the delivered copy is sorted too.
                order_addresses(r.addresses);
                if (inst.resolved && inst.delivered.addresses == r.addresses && inst.delivered.port == r.port &&
                    inst.delivered.txt == r.txt)
                    continue;
                inst.resolved = true;
                inst.delivered = r;
                out.emplace_back(b->handler, std::move(r));
            }
    }

    // ---- timers ----

    Message browse_query(const Browse& b, Clock::time_point now) const {
        Message q;
        Question question;
        question.name = b.type;
        question.type = kTypePtr;
        q.questions.push_back(std::move(question));
        // Lists the pointers already held, so responders that see them here can stay silent.
        for (const auto& [key, inst] : b.instances) {
            if (!inst.ptr_expiry) continue;
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(*inst.ptr_expiry - now).count();
            // A pointer past half its life is left out so that it gets answered and renewed. With
            // a TTL of 120, one with 70 seconds left is listed and one with 59 is not.
            // answer_query applies the same half-life rule on the other side.
            if (left <= 0 || static_cast<std::uint32_t>(left) < inst.ptr_ttl / 2) continue;
            Record k;
            k.name = b.type;
            k.type = kTypePtr;
            k.ttl = static_cast<std::uint32_t>(left);
            k.target = inst.full;
            q.answers.push_back(std::move(k));
        }
        return q;
    }

    Message resolve_query(const Instance& inst) const {
        Message q;
        auto ask = [&](const Name& n, std::uint16_t type) {
            Question question;
            question.name = n;
            question.type = type;
            q.questions.push_back(std::move(question));
        };
        if (!inst.srv_expiry) ask(inst.full, kTypeSrv);
        if (!inst.txt_expiry) ask(inst.full, kTypeTxt);
        // The host name comes from the SRV record, so its address cannot be asked for before that
        // has arrived.
        if (inst.srv_expiry && !hosts.contains(name_key(inst.host))) ask(inst.host, kTypeA);
        return q;
    }

    // Runs what is due and returns when something next falls due.
    Clock::time_point run_timers(Clock::time_point now, Pending& out) {
        // An upper bound; each timer below pulls it down to its own next moment.
        Clock::time_point next = now + 60s;
        if (now >= next_iface_scan) {
            scan_interfaces();
            next_iface_scan = now + 30s;
        }
        next = std::min(next, next_iface_scan);

        for (auto& s : services) {
            if (now >= s.next_announce) {
                announce(s, now);
                if (s.initial_left > 1) {
                    --s.initial_left;
                    s.next_announce = now + 1s;
                } else {
                    s.initial_left = 0;
                    s.next_announce = now + opt.announce_every;
                }
            }
            next = std::min(next, s.next_announce);
        }

        for (auto& [key, list] : hosts)
            std::erase_if(list, [&](const HostAddress& a) { return a.expiry <= now; });
        std::erase_if(hosts, [](const auto& h) { return h.second.empty(); });
        for (const auto& [key, list] : hosts)
            for (const auto& a : list) next = std::min(next, a.expiry);

        for (auto& b : browses) {
            // Keys are gathered here and dropped after the loop, since erasing from the map while
            // walking it would invalidate the iterator in use.
            std::vector<std::string> gone;
            bool refresh = false;
            for (auto& [key, inst] : b->instances) {
                auto expired = [&](std::optional<Clock::time_point>& t) {
                    if (t && *t <= now) {
                        t.reset();
                        return true;
                    }
                    return false;
                };
                const bool lost_ptr = expired(inst.ptr_expiry);
                const bool lost_srv = expired(inst.srv_expiry);
                const bool lost_txt = expired(inst.txt_expiry);
                // An instance goes when its pointer expires, when a reported one loses its SRV or
                // TXT, or when nothing at all is held. An unreported one that loses SRV or TXT but
                // keeps its pointer stays and is asked about again.
                if (lost_ptr || ((lost_srv || lost_txt) && inst.resolved) || (!inst.ptr_expiry && !inst.srv_expiry && !inst.txt_expiry)) {
                    gone.push_back(key);
                    continue;
                }
                for (const auto& t : {inst.ptr_expiry, inst.srv_expiry, inst.txt_expiry})
                    if (t) next = std::min(next, *t);
                // Asked again at 80 % and 90 % of the pointer's life, as a cache should (RFC 6762, 5.2).
                if (inst.ptr_expiry && inst.refresh_stage < 2) {
                    const auto at = inst.ptr_received + std::chrono::milliseconds(inst.ptr_ttl * (inst.refresh_stage == 0 ? 800 : 900));
                    if (now >= at) {
                        refresh = true;
                        ++inst.refresh_stage;
                    } else {
                        next = std::min(next, at);
                    }
                }
                const bool incomplete = !inst.srv_expiry || !inst.txt_expiry || !hosts.contains(name_key(inst.host));
                if (incomplete && inst.ptr_expiry && inst.resolve_queries < 4) {
                    // The missing records often follow in the next packet, so the first query
                    // waits 200 ms. If they stay away, queries go out about 0.2, 1.2, 2.2 and 3.2
                    // seconds after the gap was noticed, and then no more.
                    if (!inst.next_resolve_query) inst.next_resolve_query = now + 200ms;
                    if (now >= *inst.next_resolve_query) {
                        send_message(resolve_query(inst));
                        ++inst.resolve_queries;
                        inst.next_resolve_query = now + 1s;
                    }
                    next = std::min(next, *inst.next_resolve_query);
                } else if (!incomplete) {
                    // A complete instance gets its four tries back, in case its host's addresses
                    // expire later.
                    inst.resolve_queries = 0;
                    inst.next_resolve_query.reset();
                }
            }
            for (const auto& key : gone) drop_instance(*b, key, out);
            if (now >= b->next_query || refresh) {
                send_message(browse_query(*b, now));
                // A query sent just to refresh a pointer leaves the regular schedule and its
                // doubling alone.
                if (now >= b->next_query) {
                    b->next_query = now + b->interval;
                    b->interval = std::min(b->interval * 2, opt.max_query_interval);
                }
            }
            next = std::min(next, b->next_query);
        }
        return next;
    }

    // ---- the task ----

    static void deliver(Pending& events) {
        // Runs without the lock, so a handler can call register_service or browse, which take it;
        // the mutex is not recursive and would deadlock otherwise.
        for (auto& [handler, event] : events)
            if (handler) handler(event);
        events.clear();
    }

    void receive(Pending& out) {
        std::array<std::uint8_t, kMaxPacket> buf;
        // Bounds one run, so that a busy network cannot hold up the timers. Poll reports data
        // still waiting at once, and the next run goes on from there.
        for (int i = 0; i < 64; ++i) {
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            msghdr msg{};
            iovec iov{buf.data(), buf.size()};
            msg.msg_name = &from;
            msg.msg_namelen = from_len;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            const ssize_t n = ::recvmsg(sock, &msg, MSG_DONTWAIT);
            // Usually the socket is just empty; other errors also end the run and are met again at
            // the next read.
            if (n < 0) return;
            // A truncated datagram has lost its tail and cannot be parsed reliably.
            if ((msg.msg_flags & MSG_TRUNC) || from.sin_family != AF_INET) continue;
            auto m = parse_message(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
            if (!m) continue;
            // The opcode and response code of every mDNS message are zero.
            if ((m->flags & 0x780F) != 0) continue;
            const auto now = Clock::now();
            // Taken per packet and after parsing, so callers of register_service and browse do not
            // wait for a whole batch.
            std::lock_guard lock(mu);
            if (stopping) return;
            if (!m->is_response())
                answer_query(*m, from, now);
            else if (ntohs(from.sin_port) == kMdnsPort)  // RFC 6762, 11: answers come from the mDNS port
                learn(*m, address_text(from), now, out);
        }
    }

    // One run of the task: what the socket holds, then the timers that fell due; the next
    // timer is when it runs again, unless a packet comes first.
    TaskDue step() {
        // Reading and clearing the flag in one go means a run caused by a timer does not touch the
        // socket.
        if (std::exchange(readable, false)) {
            receive(events);
            // Delivered before the timers run, so a handler hears of new services before any
            // expiry found in the same step.
            deliver(events);
        }
        Clock::time_point next;
        {
            std::lock_guard lock(mu);
            if (stopping) return std::nullopt;
            next = run_timers(Clock::now(), events);
        }
        deliver(events);
        return next;
    }

    void wait_for(TaskDue due) {
        // Without a due time the wait lasts the full minute that is also its upper limit.
        const auto wait = due ? std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now()).count()
                              : 60'000;
        pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
        // The conversion to milliseconds rounds down, so one is added: with 0.4 ms left a wait of
        // 0 would return too early and spin. A time already past is clamped to 0 and poll returns
        // at once.
        const int rc = ::poll(fds, 2, static_cast<int>(std::clamp<long long>(wait + 1, 0, 60'000)));
        // On a timeout or an interrupted call `readable` stays false, as the last step cleared it.
        if (rc <= 0) return;
        if (fds[1].revents & POLLIN) {
            std::uint64_t v = 0;
            // Reading resets the counter to zero; otherwise the next poll would return
            // immediately.
            [[maybe_unused]] auto n = ::read(wake, &v, sizeof v);
        }
        readable = (fds[0].revents & POLLIN) != 0;
    }
};

Responder::Responder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Responder::~Responder() { stop(); }

Result<std::unique_ptr<Responder>> Responder::start(ResponderOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->opt = options;
    // Formats errno at the point of failure. The early returns then destroy the Impl, whose
    // destructor closes whichever descriptors were opened; -1 marks those that were not.
    auto sys_fail = [](const char* call) {
        return fail(ErrorKind::Io, fmt::format("mDNS: {}: {}", call, std::strerror(errno)));
    };
    impl->sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (impl->sock < 0) return sys_fail("socket");
    const int one = 1;
    const int ttl = 255;
    // Port 5353 is often held by another mDNS service on the same machine. Both options have to be
    // set before bind for the socket to share it.
    if (setsockopt(impl->sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return sys_fail("SO_REUSEADDR");
    if (setsockopt(impl->sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return sys_fail("SO_REUSEPORT");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kMdnsPort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(impl->sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return sys_fail("bind");
    // mDNS packets are sent with an IP TTL of 255 (RFC 6762, 11); the multicast and the unicast
    // value are separate socket options.
    if (setsockopt(impl->sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) return sys_fail("IP_MULTICAST_TTL");
    // Looped-back packets let several installations on one machine hear each other. The sender
    // hears its own as well, so a browse can also find services registered here.
    if (setsockopt(impl->sock, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0) return sys_fail("IP_MULTICAST_LOOP");
    if (setsockopt(impl->sock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) return sys_fail("IP_TTL");
    impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wake < 0) return sys_fail("eventfd");
    // Interfaces that cannot join now are tried again at the next scan.
    impl->scan_interfaces();
    impl->next_iface_scan = Clock::now() + 30s;
    // The callbacks keep a raw pointer. It stays valid when the unique_ptr is moved into the
    // Responder, because the object itself does not move.
    Impl* raw = impl.get();
    impl->task = BackgroundTask::start(options.status,
                                       {.name = options.status_name,
                                        .wait = [raw](TaskDue due) { raw->wait_for(due); },
                                        .interrupt = [raw] { raw->poke(); }},
                                       [raw](TaskRun&) { return raw->step(); });
    return std::unique_ptr<Responder>(new Responder(std::move(impl)));
}

Status Responder::register_service(ServiceDescription service) {
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->stopping) return fail(ErrorKind::Other, "mDNS: остановлен");
        // Computed before the description is moved into the list.
        const Name full = service.full_name();
        for (const auto& s : impl_->services)
            if (same_name(s.full, full)) return fail(ErrorKind::Other, fmt::format("mDNS: служба {} уже объявлена", name_text(full)));
        Impl::Service s;
        s.full = full;
        s.d = std::move(service);
        // Already due, so the next timer run sends the first announcement.
        s.next_announce = Clock::now();
        impl_->services.push_back(std::move(s));
    }
    // Called after the lock is released, so the woken task does not block on it straight away.
    // Without the wake-up the announcement could wait up to a minute for the next timer.
    impl_->poke();
    return {};
}

Status Responder::browse(std::string_view type, BrowseHandler on_event) {
    auto name = parse_name_text(type);
    if (!name || name->empty()) return fail(ErrorKind::Other, fmt::format("недопустимый тип службы: {}", type));
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->stopping) return fail(ErrorKind::Other, "mDNS: остановлен");
        auto b = std::make_unique<Impl::Browse>();
        b->type = std::move(*name);
        b->handler = std::move(on_event);
        // Due at once: the first query goes out in the run that the poke below brings on.
        b->next_query = Clock::now();
        b->interval = 1s;
        impl_->browses.push_back(std::move(b));
    }
    impl_->poke();
    return {};
}

void Responder::stop() {
    if (!impl_) return;
    {
        std::lock_guard lock(impl_->mu);
        // Set before the task is stopped, so a run in progress gives up at its next check and
        // later registrations are refused.
        impl_->stopping = true;
    }
    // The task is gone after the first call, so a second one, as from the destructor after an
    // explicit stop, sends no second goodbye.
    if (!impl_->task) return;
    // Called with the lock free: a step still running may need it to finish.
    impl_->task->stop();
    impl_->task.reset();
    std::lock_guard lock(impl_->mu);
    impl_->goodbye();
}

}  // namespace tarvik::sync::mdns
