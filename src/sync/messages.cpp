/*
 * Writes sync messages as compact JSON objects with a "type" tag, reads such text back into typed
 * messages, and renders server messages for display. Reading is done in stages: scan_message goes
 * through the text once and gathers the members into a Parsed, fields matches them against the
 * field table of the tagged message, and the take_ helpers move the checked values into the
 * result. The field pointers refer into the Parsed, so it has to stay alive and its member list
 * unchanged until the message is built. Syntax, tag and field faults travel up as plain text and
 * leave the two read functions as Serialization errors.
 */
#include "sync/messages.h"

#include <array>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "core/json_scan.h"
#include "core/json_writer.h"
#include "core/overloaded.h"

namespace tarvik::sync {

using json::Json;

namespace {

// ---- writing --------------------------------------------------------------------------

// Compact text, "type" first; text that is not UTF-8 goes out with replacement characters
// rather than failing, so a send never fails on its own content.
class Out {
public:
    // Opens the object that done() closes, so everything written in between becomes a member of
    // the message.
    explicit Out(std::string_view tag) {
        w_.begin_object();
        w_.plain_key("type");
        w_.value(tag);
    }
    // Hands back the writer so that the value follows in the same expression; a key must get
    // exactly one value, array or object before the next key.
    json::Writer& key(std::string_view name) {
        w_.plain_key(name);
        return w_;
    }
    void hints(std::string_view name, const std::vector<PeerHint>& hs) {
        key(name).begin_array();
        for (const auto& h : hs) {
            w_.begin_object();
            key("id").value(h.id);
            key("name").value(h.name);
            key("addr").value(h.addr);
            // Without a psk the key is left out altogether; read_hints takes a missing key and a
            // null alike as no psk.
            if (h.psk) key("psk").value(*h.psk);
            w_.end_object();
        }
        w_.end_array();
    }
    void rows(std::string_view name, const std::vector<Json>& rows) {
        key(name).begin_array();
        // A row is already a JSON value, so its own compact text is spliced in unquoted instead of
        // being written as a string.
        for (const auto& row : rows) w_.raw(json::dump_compact(row));
        w_.end_array();
    }
    // Callable on an rvalue only, because it moves the buffer out and leaves the object unusable;
    // hence the std::move(o).done() in the callers.
    std::string done() && {
        w_.end_object();
        return std::move(s_);
    }

private:
    // Must stay declared before w_: members are initialised in declaration order, and the writer
    // is built on this string.
    std::string s_;
    json::Writer w_{s_, json::BadText::Replace};
};

// ---- the message object ---------------------------------------------------------------

struct Member {
    std::string key;
    Json value;
    bool hints = false;  // the first "peers": its items are in Parsed::hint_items
};

// An item of the first "peers" array: an object's members as written (repeats kept), or any
// other value.
struct HintItem {
    bool object = false;
    std::vector<std::pair<std::string, Json>> members;
    Json other;
};

// What one pass over the text yields, before it is known whether the fields suit the tag. Members
// keep their written order and their repeats, so that pick_fields can report a duplicate; "type"
// goes to `tag` and is not among them.
struct Parsed {
    std::string tag;
    std::vector<Member> members;
    bool hints_array = false;
    Json hints_other;  // the first "peers" when it is not an array
    std::vector<HintItem> hint_items;
};

// The name appears in the fault for text that is not an object. `tags` is only a view, so the
// array behind it must outlive the Family.
struct Family {
    std::string_view name;  // ClientMessage / ServerMessage
    std::span<const std::string_view> tags;
};

// A tag added here also needs its own branch in read_client_message, whose last return turns
// whatever is left into Bye. The order is the one shown in the "unknown variant" fault.
constexpr std::array<std::string_view, 5> kClientTags{"hello", "pull", "join", "peers", "bye"};
// The same holds here: read_server_message treats a tag without a branch of its own as "peers".
constexpr std::array<std::string_view, 6> kServerTags{"welcome", "rejected", "changes", "error", "join_grant", "peers"};

std::string tag_list(const Family& f) {
    std::string out;
    for (std::size_t i = 0; i < f.tags.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", f.tags[i]);
    }
    return out;
}

// Reads the first "peers" without judging its shape; only broken JSON fails here. The tag may
// still be to come, and a "hello" may carry a "peers" of any shape, since that is not one of its
// fields. read_hints judges the shape once the message is known to need it.
json::Scanned scan_hints(json::Scanner& sc, Parsed& p) {
    sc.skip_ws();
    if (sc.eof() || sc.peek() != '[') return sc.value(p.hints_other, 1);
    p.hints_array = true;
    // Items that are not objects are read at level 2. The values inside an object item lie one
    // deeper, at 3, while a "peers" that is no array sits directly in the message, at 1.
    constexpr int level = 2;  // message object, then this array
    return sc.array([&]() -> json::Scanned {
        HintItem item;
        sc.skip_ws();
        if (!sc.eof() && sc.peek() == '{') {
            item.object = true;
            // Collected as a list of pairs because a JSON object would fold repeated keys
            // together, and a hint with two "id" members could no longer be refused.
            auto r = sc.object([&](std::string key) -> json::Scanned {
                Json v;
                if (auto read = sc.value(v, level + 1); !read) return read;
                item.members.emplace_back(std::move(key), std::move(v));
                return {};
            });
            if (!r) return r;
        } else if (auto r = sc.value(item.other, level); !r) {
            return r;
        }
        p.hint_items.push_back(std::move(item));
        return {};
    });
}

// Checks the syntax and the tag but no other field, because "type" may stand anywhere:
// {"table":"x","type":"pull"} is as good as the reverse order.
std::expected<Parsed, json::ScanFault> scan_message(std::string_view text, const Family& family) {
    json::Scanner sc(text);
    Parsed p;
    sc.skip_ws();
    // Other values are still read in full first, so that broken JSON is reported as such and the
    // type fault can describe what was found.
    if (sc.eof() || sc.peek() != '{') {
        Json v;
        if (auto r = sc.value(v, 0); !r) return std::unexpected(r.error());
        return sc.fault(fmt::format("invalid type: {}, expected internally tagged enum {}", json::describe(v),
                                    family.name));
    }
    bool have_tag = false;
    bool have_hints = false;
    auto r = sc.object([&](std::string key) -> json::Scanned {
        if (key == "type") {
            // The repeat has to be caught here, as the tag never reaches the member list that
            // pick_fields searches for duplicates.
            if (have_tag) return sc.fault("duplicate field `type`");
            Json v;
            if (auto read = sc.value(v, 1); !read) return read;
            if (!v.is_string())
                return sc.fault(fmt::format("invalid type: {}, expected variant identifier", json::describe(v)));
            const auto& tag = v.get_ref<const std::string&>();
            bool known = false;
            // The comparison is exact, so "Hello" is an unknown variant.
            for (auto t : family.tags) known = known || t == tag;
            if (!known) return sc.fault(fmt::format("unknown variant `{}`, expected one of {}", tag, tag_list(family)));
            p.tag = tag;
            have_tag = true;
            return {};
        }
        // Only the first "peers" gets the special reading. A later one becomes an ordinary member,
        // which pick_fields reports as a duplicate if the message has that field and passes over
        // if it has not.
        if (key == "peers" && !have_hints) {
            have_hints = true;
            // The null value just marks the place of "peers" among the members; the content goes
            // to hint_items or hints_other.
            p.members.push_back(Member{std::move(key), Json(), true});
            return scan_hints(sc, p);
        }
        Member m{std::move(key), Json(), false};
        if (auto read = sc.value(m.value, 1); !read) return read;
        p.members.push_back(std::move(m));
        return {};
    });
    if (!r) return std::unexpected(r.error());
    // Tested after the whole object was read, so a syntax fault inside it is reported first, but
    // before the trailing text: {} x gives the missing "type".
    if (!have_tag) return sc.fault("missing field `type`");
    sc.skip_ws();
    if (!sc.eof()) return sc.fault_here("trailing characters");
    return p;
}

// ---- the fields of a recognised message -----------------------------------------------

enum class Kind { Text, OptText, U32, Bool, Rows, Hints };

// A field's position in its table is also the position of its value in the result of pick_fields.
struct FieldDef {
    std::string_view name;
    Kind kind;
};

std::string type_fault(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json::describe(v), expected);
}

// Gives the fault text, or none when the value suits the kind. The take_ helpers rely on this
// having passed, since they fetch the value without testing its type.
std::optional<std::string> check_kind(const Json& v, Kind kind) {
    switch (kind) {
        case Kind::Text:
            if (!v.is_string()) return type_fault(v, "a string");
            break;
        case Kind::OptText:
            if (!v.is_string() && !v.is_null()) return type_fault(v, "a string");
            break;
        case Kind::Bool:
            if (!v.is_boolean()) return type_fault(v, "a boolean");
            break;
        case Kind::Rows:
            if (!v.is_array()) return type_fault(v, "a sequence");
            break;
        case Kind::U32:
            // 4294967295 passes and 4294967296 is an invalid value, as is -1, which arrives as a
            // signed integer. A fraction such as 1.5 is neither kind of integer and so gets the
            // type fault.
            if (v.is_number_unsigned()) {
                if (v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
                    return fmt::format("invalid value: {}, expected u32", json::describe(v));
            } else if (v.is_number_integer()) {
                if (v.get<std::int64_t>() < 0) return fmt::format("invalid value: {}, expected u32", json::describe(v));
            } else {
                return type_fault(v, "u32");
            }
            break;
        // Nothing to test here: fields() handles this kind itself, as the items are not in the
        // value.
        case Kind::Hints: break;
    }
    return std::nullopt;
}

// Each field at most once, of its kind; the members that are not fields are passed over.
// Returns the value of each field (null for an absent optional one).
template <class Pair, class KeyOf, class ValueOf, class Check>
std::expected<std::vector<Json*>, std::string> pick_fields(std::vector<Pair>& members, std::span<const FieldDef> defs,
                                                           KeyOf key_of, ValueOf value_of, Check check) {
    // Runs parallel to `defs`; an entry stays null until its field is met. The pointers refer into
    // `members`, which must not grow or go away while they are in use.
    std::vector<Json*> found(defs.size(), nullptr);
    for (auto& m : members) {
        for (std::size_t i = 0; i < defs.size(); ++i) {
            if (defs[i].name != key_of(m)) continue;
            // Tested before the kind, and members are taken in written order:
            // "table":"a","table":1 is a duplicate, while "table":1,"table":"a" already fails on
            // the type of the first.
            if (found[i]) return std::unexpected(fmt::format("duplicate field `{}`", defs[i].name));
            if (auto e = check(m, defs[i].kind)) return std::unexpected(std::move(*e));
            found[i] = value_of(m);
            break;
        }
    }
    // Comes last, so a fault in a member that is present wins over a missing one. For
    // {"type":"pull"} the fault names `table`; the absent `since` is allowed and stays null.
    for (std::size_t i = 0; i < defs.size(); ++i)
        if (!found[i] && defs[i].kind != Kind::OptText)
            return std::unexpected(fmt::format("missing field `{}`", defs[i].name));
    return found;
}

// Moves the string out of the parsed message, so a field can be taken only once. The null case
// does not arise for a required field, which pick_fields has already insisted on.
std::string take_text(Json* v) { return v ? std::move(v->get_ref<std::string&>()) : std::string(); }
std::optional<std::string> take_opt(Json* v) {
    // A key that is absent and one that is null both mean no value.
    if (!v || v->is_null()) return std::nullopt;
    return std::move(v->get_ref<std::string&>());
}

// read_hints takes the values by index, so this order must match the order of its PeerHint
// initialiser.
constexpr std::array<FieldDef, 4> kHintFields{{{"id", Kind::Text}, {"name", Kind::Text}, {"addr", Kind::Text},
                                                {"psk", Kind::OptText}}};

// Empties the strings of hint_items as it goes, so it can be run once per message. The first bad
// item fails the whole list; an empty array gives an empty list.
std::expected<std::vector<PeerHint>, std::string> read_hints(Parsed& p) {
    if (!p.hints_array) return std::unexpected(type_fault(p.hints_other, "a sequence"));
    std::vector<PeerHint> out;
    out.reserve(p.hint_items.size());
    for (auto& item : p.hint_items) {
        if (!item.object) return std::unexpected(type_fault(item.other, "struct PeerHint"));
        // The same rules as for the message itself: unknown members of a hint are passed over,
        // repeated or missing ones refused.
        auto f = pick_fields(
            item.members, kHintFields, [](const auto& m) -> const std::string& { return m.first; },
            [](auto& m) { return &m.second; }, [](const auto& m, Kind k) { return check_kind(m.second, k); });
        if (!f) return std::unexpected(f.error());
        auto& v = *f;
        out.push_back(PeerHint{take_text(v[0]), take_text(v[1]), take_text(v[2]), take_opt(v[3])});
    }
    return out;
}

// The fields of the tagged message; hints are read into `hints` when the field list asks for them.
std::expected<std::vector<Json*>, std::string> fields(Parsed& p, std::span<const FieldDef> defs,
                                                      std::vector<PeerHint>* hints) {
    return pick_fields(
        p.members, defs, [](const Member& m) -> const std::string& { return m.key; },
        [](Member& m) { return &m.value; },
        [&](const Member& m, Kind k) -> std::optional<std::string> {
            // `hints` must not be null when the table has a field of kind Hints; for other tables
            // it is left untouched.
            if (k != Kind::Hints) return check_kind(m.value, k);
            // Runs while pick_fields is walking p.members, which is sound because read_hints
            // changes hint_items only. It runs at most once, as a second "peers" is stopped by the
            // duplicate test before this check.
            auto h = read_hints(p);
            if (!h) return h.error();
            *hints = std::move(*h);
            return std::nullopt;
        });
}

// For fields of kind U32 only; on a string the library's get would throw.
std::uint32_t take_u32(Json* v) { return static_cast<std::uint32_t>(v->get<std::uint64_t>()); }

// In this and the following tables the order is a contract with the read functions, which pick
// values by index, and the names must match the keys written by to_json. Append new fields at the
// end, or renumber the indexes in the reader.
constexpr std::array<FieldDef, 4> kHelloFields{
    {{"version", Kind::U32}, {"device_id", Kind::Text}, {"device_name", Kind::Text}, {"psk", Kind::Text}}};
constexpr std::array<FieldDef, 2> kPullFields{{{"table", Kind::Text}, {"since", Kind::OptText}}};
constexpr std::array<FieldDef, 6> kJoinFields{{{"version", Kind::U32},
                                                {"device_id", Kind::Text},
                                                {"device_name", Kind::Text},
                                                {"psk", Kind::Text},
                                                {"token", Kind::Text},
                                                {"consume", Kind::Bool}}};
// The value returned for this field is just the null placeholder; the list itself comes back
// through the `hints` argument of fields().
constexpr std::array<FieldDef, 1> kPeersFields{{{"peers", Kind::Hints}}};
constexpr std::array<FieldDef, 2> kWelcomeFields{{{"server_id", Kind::Text}, {"server_name", Kind::Text}}};
constexpr std::array<FieldDef, 1> kRejectedFields{{{"reason", Kind::Text}}};
constexpr std::array<FieldDef, 3> kChangesFields{
    {{"table", Kind::Text}, {"rows", Kind::Rows}, {"next_since", Kind::OptText}}};
constexpr std::array<FieldDef, 1> kErrorFields{{{"message", Kind::Text}}};
constexpr std::array<FieldDef, 4> kJoinGrantFields{{{"host_id", Kind::Text},
                                                     {"host_name", Kind::Text},
                                                     {"role_name", Kind::OptText},
                                                     {"email", Kind::OptText}}};

constexpr Family kClientFamily{"ClientMessage", kClientTags};
constexpr Family kServerFamily{"ServerMessage", kServerTags};

// ---- rendering ------------------------------------------------------------------------

std::string debug_text(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += ch;
        }
    }
    out += '"';
    return out;
}

std::string rendered_opt(const std::optional<std::string>& v) { return v ? "Some(" + debug_text(*v) + ")" : "None"; }

// Only id, name and addr are rendered; a hint's psk does not appear in the text.
std::string rendered_hints(const std::vector<PeerHint>& hs) {
    std::string out = "[";
    for (std::size_t i = 0; i < hs.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("PeerHint {{ id: {}, name: {}, addr: {} }}", debug_text(hs[i].id), debug_text(hs[i].name),
                           debug_text(hs[i].addr));
    }
    return out + "]";
}

// Rows go into error texts that are shown and stored: a few, each cut short, and the count of
// the rest.
std::string rendered_rows(const std::vector<Json>& rows) {
    constexpr std::size_t kShown = 3;
    constexpr std::size_t kRowChars = 120;
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size() && i < kShown; ++i) {
        if (i) out += ", ";
        // The replace handler puts a replacement character for invalid UTF-8, where the default
        // handler would throw.
        std::string text = rows[i].dump(-1, ' ', false, Json::error_handler_t::replace);
        if (text.size() > kRowChars) {
            // The limit counts bytes, so the cut steps back over UTF-8 continuation bytes to the
            // start of a character. With a three-byte character at bytes 119 to 121, byte 120 is a
            // continuation, the cut moves to 119 and the character is dropped whole.
            std::size_t cut = kRowChars;
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
            text = text.substr(0, cut) + "…";
        }
        out += text;
    }
    // With five rows, three are shown and the count given here is 2.
    if (rows.size() > kShown) out += fmt::format(", … ещё {}", rows.size() - kShown);
    return out + "]";
}

}  // namespace

// Each branch writes the keys that the matching field table expects. A new message type does not
// compile until it has a branch here.
std::string to_json(const ClientMessage& m) {
    return std::visit(
        Overloaded{
            [](const client::Hello& h) {
                Out o("hello");
                o.key("version").value(static_cast<std::int64_t>(h.version));
                o.key("device_id").value(h.device_id);
                o.key("device_name").value(h.device_name);
                o.key("psk").value(h.psk);
                return std::move(o).done();
            },
            [](const client::Pull& p) {
                Out o("pull");
                o.key("table").value(p.table);
                o.key("since").value(p.since);
                return std::move(o).done();
            },
            [](const client::Join& j) {
                Out o("join");
                o.key("version").value(static_cast<std::int64_t>(j.version));
                o.key("device_id").value(j.device_id);
                o.key("device_name").value(j.device_name);
                o.key("psk").value(j.psk);
                o.key("token").value(j.token);
                o.key("consume").value(j.consume);
                return std::move(o).done();
            },
            [](const client::Peers& p) {
                Out o("peers");
                o.hints("peers", p.peers);
                return std::move(o).done();
            },
            [](const client::Bye&) { return Out("bye").done(); },
        },
        m);
}

// A field renamed here must be renamed in the server tables too, or read_server_message reports it
// as missing, or silently as none if it is optional.
std::string to_json(const ServerMessage& m) {
    return std::visit(
        Overloaded{
            [](const server::Welcome& w) {
                Out o("welcome");
                o.key("server_id").value(w.server_id);
                o.key("server_name").value(w.server_name);
                return std::move(o).done();
            },
            [](const server::Rejected& r) {
                Out o("rejected");
                o.key("reason").value(r.reason);
                return std::move(o).done();
            },
            [](const server::Changes& c) {
                Out o("changes");
                o.key("table").value(c.table);
                o.rows("rows", c.rows);
                o.key("next_since").value(c.next_since);
                return std::move(o).done();
            },
            [](const server::Error& e) {
                Out o("error");
                o.key("message").value(e.message);
                return std::move(o).done();
            },
            [](const server::JoinGrant& g) {
                Out o("join_grant");
                o.key("host_id").value(g.host_id);
                o.key("host_name").value(g.host_name);
                o.key("role_name").value(g.role_name);
                o.key("email").value(g.email);
                return std::move(o).done();
            },
            [](const server::Peers& p) {
                Out o("peers");
                o.hints("peers", p.peers);
                return std::move(o).done();
            },
        },
        m);
}

// Members that the message does not define are ignored, so a sender may add fields without being
// refused.
Result<ClientMessage> read_client_message(std::string_view text) {
    auto scanned = scan_message(text, kClientFamily);
    if (!scanned) return fail(ErrorKind::Serialization, std::move(scanned.error().text));
    // A reference into `scanned`, which owns the values that the pointers in `f` lead to; both are
    // needed until the return value is built.
    Parsed& p = *scanned;
    std::vector<PeerHint> hints;
    if (p.tag == "hello") {
        auto f = fields(p, kHelloFields, &hints);
        if (!f) return fail(ErrorKind::Serialization, std::move(f.error()));
        auto& v = *f;
        return client::Hello{take_u32(v[0]), take_text(v[1]), take_text(v[2]), take_text(v[3])};
    }
    if (p.tag == "pull") {
        auto f = fields(p, kPullFields, &hints);
        if (!f) return fail(ErrorKind::Serialization, std::move(f.error()));
        auto& v = *f;
        return client::Pull{take_text(v[0]), take_opt(v[1])};
    }
    if (p.tag == "join") {
        auto f = fields(p, kJoinFields, &hints);
        if (!f) return fail(ErrorKind::Serialization, std::move(f.error()));
        auto& v = *f;
        // v[5] cannot be null, as "consume" is a required field checked to be a boolean.
        return client::Join{take_u32(v[0]),  take_text(v[1]), take_text(v[2]),
                            take_text(v[3]), take_text(v[4]), v[5]->get<bool>()};
    }
    if (p.tag == "peers") {
        auto f = fields(p, kPeersFields, &hints);
        if (!f) return fail(ErrorKind::Serialization, std::move(f.error()));
        // Only the error of fields() matters here; the peers were put into `hints` during the
        // check.
        return client::Peers{std::move(hints)};
    }
    // The scan let through five tags and four are handled above, so this is "bye". Its members are
    // not looked at: {"type":"bye","x":1} is accepted.
    return client::Bye{};
}

Result<ServerMessage> read_server_message(std::string_view text) {
    auto scanned = scan_message(text, kServerFamily);
    if (!scanned) return fail(ErrorKind::Serialization, std::move(scanned.error().text));
    Parsed& p = *scanned;
    std::vector<PeerHint> hints;
    if (p.tag == "welcome") {
        auto f = fields(p, kWelcomeFields, &hints);
        if (!f) return fail(ErrorKind::Serialization, std::move(f.error()));
        return server::Welcome{take_text((*f)[0]), take_text((*f)[1])};
    }
    if (p.tag == "rejected") {
        auto f = fields(p, kRejectedFields, &hints);
        if (!f) return fail(ErrorKind::Serialization, std::move(f.error()));
        return server::Rejected{take_text((*f)[0])};
    }
    if (p.tag == "changes") {
        auto f = fields(p, kChangesFields, &hints);
        if (!f) return fail(ErrorKind::Serialization, std::move(f.error()));
        auto& v = *f;
        // The kind Rows guarantees an array, so get_ref cannot throw; the rows are then moved out
        // one by one instead of being copied. What a row contains is not checked here.
        auto& rows = v[1]->get_ref<Json::array_t&>();
        return server::Changes{take_text(v[0]), std::vector<Json>(std::make_move_iterator(rows.begin()),
                                                                  std::make_move_iterator(rows.end())),
                               take_opt(v[2])};
    }
    if (p.tag == "error") {
        auto f = fields(p, kErrorFields, &hints);
        if (!f) return fail(ErrorKind::Serialization, std::move(f.error()));
        return server::Error{take_text((*f)[0])};
    }
    if (p.tag == "join_grant") {
        auto f = fields(p, kJoinGrantFields, &hints);
        if (!f) return fail(ErrorKind::Serialization, std::move(f.error()));
        auto& v = *f;
        return server::JoinGrant{take_text(v[0]), take_text(v[1]), take_opt(v[2]), take_opt(v[3])};
    }
    // "peers" is the one server tag without a branch above.
    auto f = fields(p, kPeersFields, &hints);
    if (!f) return fail(ErrorKind::Serialization, std::move(f.error()));
    return server::Peers{std::move(hints)};
}

// An Error with the message no gives Some(Error { message: "no" }), and an absent message gives
// None. Strings pass through debug_text, so a quote or line break in received text cannot be
// mistaken for the surrounding layout.
std::string render_server_message(const std::optional<ServerMessage>& m) {
    if (!m) return "None";
    std::string body = std::visit(
        Overloaded{
            [](const server::Welcome& w) {
                return fmt::format("Welcome {{ server_id: {}, server_name: {} }}", debug_text(w.server_id),
                                   debug_text(w.server_name));
            },
            [](const server::Rejected& r) { return fmt::format("Rejected {{ reason: {} }}", debug_text(r.reason)); },
            [](const server::Changes& c) {
                return fmt::format("Changes {{ table: {}, rows: {}, next_since: {} }}", debug_text(c.table),
                                   rendered_rows(c.rows), rendered_opt(c.next_since));
            },
            [](const server::Error& e) { return fmt::format("Error {{ message: {} }}", debug_text(e.message)); },
            [](const server::JoinGrant& g) {
                return fmt::format("JoinGrant {{ host_id: {}, host_name: {}, role_name: {}, email: {} }}",
                                   debug_text(g.host_id), debug_text(g.host_name), rendered_opt(g.role_name),
                                   rendered_opt(g.email));
            },
            [](const server::Peers& p) { return fmt::format("Peers {{ peers: {} }}", rendered_hints(p.peers)); },
        },
        *m);
    return "Some(" + body + ")";
}

}  // namespace tarvik::sync
