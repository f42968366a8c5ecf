/*
 * Turns relay frames and row envelopes into JSON text and back, and encrypts envelopes so that
 * they can travel as a frame's payload. On the way out, rows go through write_envelope, then
 * seal_payload, and the result is set as the payload of a Wire that write_wire prints; the way in
 * is read_wire, open_payload, read_envelope. Both readers make one pass with a scanner, accept an
 * object or a positional array, and stop at the first fault. Sealing and opening need the same
 * RoomKey, room and device id on both ends, since these are mixed into the cipher but not carried
 * inside the sealed bytes. Nothing is kept between calls.
 */
#include "net/relay_wire.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/json.h"
#include "core/json_scan.h"
#include "core/json_writer.h"

namespace tarvik::relay {

namespace {

// Part of the input of each room key: members using a different salt derive different keys and
// cannot open each other's payloads.
constexpr std::string_view kKeySalt = "tarvik-relay/1";
// Sizes in bytes that fix the sealed layout, nonce then ciphertext then tag; seal_payload and
// open_payload both compute their offsets from them.
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

using json::Json;

// The keys of a frame in the order of the array form.
enum class Key { Type, Room, Device, Token, Payload, Reason, Seq, Since, Batch, MaxFrame, Other };
// Must stay in step with Key, because positions are cast to Key and back: "seq" sits at index 6,
// which is Key::Seq. Inserting a name in only one of the two shifts every later key onto the wrong
// field.
constexpr std::string_view kNames[] = {"type",  "room",  "device_id", "token",    "payload",
                                       "reason", "seq", "since",     "batch", "max_frame"};

// A linear search over the names; one that is not listed becomes Key::Other, which read_wire
// skips, so newer peers may add keys.
Key key_of(std::string_view k) {
    for (std::size_t i = 0; i < std::size(kNames); ++i)
        if (k == kNames[i]) return static_cast<Key>(i);
    return Key::Other;
}

// Stores one parsed value in its field of `w` and returns the error text, or nullopt when there is
// nothing to report. Strings are moved out of `v`, so the caller must not use it afterwards.
std::optional<std::string> put(Wire& w, Key k, Json& v) {
    if (k == Key::Other) return std::nullopt;
    // An explicit null counts as an absent field, so {"type":"x","room":null} leaves room unset;
    // only `type` may not be null.
    if (v.is_null()) {
        if (k == Key::Type) return "missing field `type`";
        return std::nullopt;
    }
    if (k == Key::Seq || k == Key::Since || k == Key::Batch || k == Key::MaxFrame) {
        // Only JSON integers pass; a fractional form such as 5.0 is refused even though its value
        // is whole.
        if (!v.is_number_integer()) return "invalid type for `" + std::string(kNames[static_cast<int>(k)]) + "`";
        const std::int64_t n = v.get<std::int64_t>();
        (k == Key::Seq ? w.seq : k == Key::Since ? w.since : k == Key::Batch ? w.batch : w.max_frame) = n;
        return std::nullopt;
    }
    if (!v.is_string()) return "invalid type for `" + std::string(kNames[static_cast<int>(k)]) + "`";
    std::string s = std::move(v.get_ref<std::string&>());
    switch (k) {
        case Key::Type: w.type = std::move(s); break;
        case Key::Room: w.room = std::move(s); break;
        case Key::Device: w.device_id = std::move(s); break;
        case Key::Token: w.token = std::move(s); break;
        case Key::Payload: w.payload = std::move(s); break;
        case Key::Reason: w.reason = std::move(s); break;
        default: break;
    }
    return std::nullopt;
}

std::string fault_text(const json::ScanFault& f) { return f.text; }

}  // namespace

// The order of the calls below fixes the order of keys in the output. A field that is set but
// empty is still written, as "", and so stays distinct from an absent one.
std::string write_wire(const Wire& w) {
    std::string out;
    json::Writer jw(out, json::BadText::Replace);
    jw.begin_object();
    jw.plain_key("type");
    jw.value(w.type);
    auto text = [&](std::string_view k, const std::optional<std::string>& v) {
        if (!v) return;
        jw.plain_key(k);
        jw.value(*v);
    };
    auto number = [&](std::string_view k, const std::optional<std::int64_t>& v) {
        if (!v) return;
        jw.plain_key(k);
        jw.value(*v);
    };
    text("room", w.room);
    text("device_id", w.device_id);
    text("token", w.token);
    text("payload", w.payload);
    text("reason", w.reason);
    number("seq", w.seq);
    number("since", w.since);
    number("batch", w.batch);
    number("max_frame", w.max_frame);
    jw.end_object();
    return out;
}

Result<Wire> read_wire(std::string_view text) {
    json::Scanner sc(text);
    Wire w;
    // One flag per known key, indexed by Key, used by the object form to catch duplicates.
    bool seen[std::size(kNames)] = {};
    bool have_type = false;
    sc.skip_ws();
    if (sc.eof()) return fail(ErrorKind::Serialization, "EOF while parsing a value");
    json::Scanned r;
    if (sc.peek() == '{') {
        r = sc.object([&](std::string key) -> json::Scanned {
            Json v;
            // The value is read before the key is looked at, because the scanner has to move past
            // it even when the key is unknown.
            if (auto read = sc.value(v, 1); !read) return read;
            const Key k = key_of(key);
            if (k == Key::Other) return {};
            auto& was = seen[static_cast<int>(k)];
            if (was) return sc.fault("duplicate field `" + key + "`");
            // Set before put, so a null uses up the key as well: "room":null followed by
            // "room":"a" is a duplicate.
            was = true;
            if (auto bad = put(w, k, v)) return sc.fault(*bad);
            if (k == Key::Type) have_type = true;
            return {};
        });
    } else if (sc.peek() == '[') {
        // The position stands in for the key: ["x","r1"] gives type "x" and room "r1". An empty
        // array passes the scan and fails later on the missing `type`.
        std::size_t i = 0;
        r = sc.array([&]() -> json::Scanned {
            Json v;
            // Read before the length check, so a malformed seventh element is reported as bad JSON
            // rather than as a wrong length.
            if (auto read = sc.value(v, 1); !read) return read;
            // The array form holds the six keys readers of the plain protocol know.
            if (i >= 6) return sc.fault("invalid length, expected at most 6 elements");
            if (auto bad = put(w, static_cast<Key>(i), v)) return sc.fault(*bad);
            if (i == 0) have_type = true;
            ++i;
            return {};
        });
    } else {
        // Parsed only to choose the message: broken JSON gives its syntax error, while a valid
        // number or string is named by its kind.
        Json v;
        if (auto read = sc.value(v, 0); !read) return fail(ErrorKind::Serialization, fault_text(read.error()));
        return fail(ErrorKind::Serialization, "invalid type: " + json::describe(v) + ", expected a frame");
    }
    if (!r) return fail(ErrorKind::Serialization, fault_text(r.error()));
    if (!have_type) return fail(ErrorKind::Serialization, "missing field `type`");
    sc.skip_ws();
    if (!sc.eof()) return fail(ErrorKind::Serialization, fault_text(sc.fault_here("trailing characters").error()));
    return w;
}

// `rows_array_text` goes in as it stands and is not checked here, so it must already be a valid
// JSON array; empty text stands for no rows.
std::string write_envelope(std::string_view device_id, std::string_view table, std::string_view rows_array_text) {
    std::string out;
    json::Writer jw(out, json::BadText::Replace);
    jw.begin_object();
    jw.plain_key("device_id");
    jw.value(device_id);
    jw.plain_key("table");
    jw.value(table);
    jw.plain_key("rows");
    jw.raw(rows_array_text.empty() ? std::string_view("[]") : rows_array_text);
    jw.end_object();
    return out;
}

// The outputs are filled as values are met, so after a failure they may hold part of the envelope;
// use them only on success.
Status read_envelope(std::string_view text, std::string& device_id, std::string& table,
                     Json& rows) {
    json::Scanner sc(text);
    bool seen[3] = {};
    // `which` is 0 for device_id, 1 for table, 2 for rows, the same as the position in the array
    // form. Unlike in put, a null is refused here, since it is neither a string nor an array.
    auto take = [&](int which, Json& v) -> std::optional<std::string> {
        if (which == 2) {
            if (!v.is_array()) return "invalid type for `rows`, expected a list";
            rows = std::move(v);
        } else {
            if (!v.is_string()) return which == 0 ? "invalid type for `device_id`" : "invalid type for `table`";
            (which == 0 ? device_id : table) = v.get<std::string>();
        }
        seen[which] = true;
        return std::nullopt;
    };
    sc.skip_ws();
    if (sc.eof()) return fail(ErrorKind::Serialization, "EOF while parsing a value");
    json::Scanned r;
    if (sc.peek() == '{') {
        r = sc.object([&](std::string key) -> json::Scanned {
            Json v;
            if (auto read = sc.value(v, 1); !read) return read;
            const int which = key == "device_id" ? 0 : key == "table" ? 1 : key == "rows" ? 2 : -1;
            if (which < 0) return {};
            if (seen[which]) return sc.fault("duplicate field `" + key + "`");
            if (auto bad = take(which, v)) return sc.fault(*bad);
            return {};
        });
    } else if (sc.peek() == '[') {
        int i = 0;
        r = sc.array([&]() -> json::Scanned {
            Json v;
            if (auto read = sc.value(v, 1); !read) return read;
            if (i >= 3) return sc.fault("invalid length, expected 3 elements");
            if (auto bad = take(i, v)) return sc.fault(*bad);
            ++i;
            return {};
        });
    } else {
        return fail(ErrorKind::Serialization, "invalid type, expected an envelope");
    }
    if (!r) return fail(ErrorKind::Serialization, fault_text(r.error()));
    // Also catches a short array: ["d1","t"] leaves seen[2] false and reports `rows` as missing.
    for (int i = 0; i < 3; ++i)
        if (!seen[i]) return fail(ErrorKind::Serialization, std::string("missing field `") + (i == 0 ? "device_id" : i == 1 ? "table" : "rows") + "`");
    sc.skip_ws();
    if (!sc.eof()) return fail(ErrorKind::Serialization, fault_text(sc.fault_here("trailing characters").error()));
    return {};
}

// Deterministic: members holding the same shared key and room name get the same key without
// exchanging anything.
RoomKey derive_room_key(std::string_view shared_key, std::string_view room) {
    RoomKey key{};
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                     EVP_PKEY_CTX_free);
    // Goes in as the size of the buffer, which tells HKDF to produce the full 32 bytes.
    std::size_t len = key.size();
    const bool ok =
        ctx && EVP_PKEY_derive_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) > 0 &&
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(kKeySalt.data()),
                                    static_cast<int>(kKeySalt.size())) > 0 &&
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(shared_key.data()),
                                   static_cast<int>(shared_key.size())) > 0 &&
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(room.data()),
                                    static_cast<int>(room.size())) > 0 &&
        EVP_PKEY_derive(ctx.get(), key.data(), &len) > 0;
    if (!ok) key.fill(0);  // cannot happen with a working OpenSSL; sealed payloads then never open elsewhere
    return key;
}

namespace {

// The zero byte marks where the room ends, so for names without one, "ab" with "c" and "a" with
// "bc" give different data. Both directions must build it identically or the tag check fails.
std::string associated(std::string_view room, std::string_view device_id) {
    std::string ad;
    ad.reserve(room.size() + device_id.size() + 1);
    ad.append(room);
    ad.push_back('\0');
    ad.append(device_id);
    return ad;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// Returns an empty string on failure; a success is never empty, since even an empty `plain` gives
// 28 sealed bytes. 100 bytes of text give 128 before Base64.
std::string seal_payload(const RoomKey& key, std::string_view room, std::string_view device_id,
                         std::string_view plain) {
    std::string sealed(kNonce + plain.size() + kTag, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
    // A fresh nonce for each call is essential: repeating one under the same key breaks both the
    // secrecy and the authentication of GCM.
    if (RAND_bytes(bytes, static_cast<int>(kNonce)) != 1) return {};
    const std::string ad = associated(room, device_id);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    int total = 0;
    // The order matters: the cipher first, then the nonce length, and only then key and nonce. The
    // associated data goes in with a null output ahead of the text. `total` saves the count of the
    // text because the final step overwrites `len`, and the tag can be fetched only after that
    // step.
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonce), nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                          static_cast<int>(ad.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), bytes + kNonce, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        (total = len, EVP_EncryptFinal_ex(ctx.get(), bytes + kNonce + total, &len) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag), bytes + kNonce + plain.size()) == 1;
    if (!ok) return {};
    return base64_encode(sealed);
}

Result<std::string> open_payload(const RoomKey& key, std::string_view room,
                                 std::string_view device_id, std::string_view payload) {
    auto sealed = base64_decode(payload);
    if (!sealed) return fail(ErrorKind::Serialization, "не Base64: " + sealed.error().message);
    // Also keeps the subtraction below from wrapping around. Exactly 28 bytes is accepted and
    // means an empty text.
    if (sealed->size() < kNonce + kTag) return fail(ErrorKind::Serialization, std::string("слишком короткий конверт"));
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed->data());
    const std::size_t n = sealed->size() - kNonce - kTag;
    std::string plain(n, '\0');
    const std::string ad = associated(room, device_id);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    unsigned char tag[kTag];
    // A copy, because the control call that sets the tag takes a non-const pointer.
    std::copy(bytes + kNonce + n, bytes + kNonce + n + kTag, tag);
    // The tag must be set before the final step, which is the one that verifies it. Until then
    // `plain` holds unverified bytes, so it is returned only when the whole chain has succeeded.
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonce), nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                          static_cast<int>(ad.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + kNonce,
                          static_cast<int>(n)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), tag) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
    if (!ok) return fail(ErrorKind::Serialization, std::string("конверт не открывается этим ключом"));
    return plain;
}

}  // namespace tarvik::relay
