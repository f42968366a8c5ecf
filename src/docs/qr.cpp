/*
 * Turns a prefix into a base64 data URI of an image by looking it up in a JSON object of image
 * file names. The prefix and the map's keys both pass through normalise_key, so they match
 * whatever their letter case or outer dots and spaces. A missing folder, a broken map, an unknown
 * prefix or an unreadable image all end in nullopt, with no reason given. Nothing is kept between
 * calls, so an edited map takes effect on the next one.
 */
#include "docs/qr.h"

#include <fstream>
#include <iterator>
#include <map>

#include "core/base64.h"
#include "core/json.h"
#include "core/text.h"

namespace tarvik::docs {

namespace fs = std::filesystem;

namespace {

// An empty file gives an empty string; nullopt means the file could not be opened or the read
// broke.
std::optional<std::string> read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Upper case for the scripts prefixes are written in: ASCII, Latin-1 and Cyrillic.
std::string upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : static_cast<char>(c);
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
            unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
            // Cyrillic а–я lie 0x20 above their capitals and ѐ–џ lie 0x50 above. For example "т"
            // (D1 82) is U+0442, becomes U+0422 and is written as D0 A2.
            if (cp >= 0x430 && cp <= 0x44F) cp -= 0x20;
            else if (cp >= 0x450 && cp <= 0x45F) cp -= 0x50;
            else if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) cp -= 0x20;
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
            i += 2;
            continue;
        }
        // Three- and four-byte sequences come through here byte by byte and stay unchanged.
        out += static_cast<char>(c);
        ++i;
    }
    return out;
}

std::string normalise_key(std::string_view key) {
    std::string t = trim_white(key);
    // Dots and white space at either end go, in any mix.
    while (true) {
        // Trimming can uncover dots and the reverse, so passes repeat until one changes nothing:
        // ". .ab. ." becomes ".ab.", then "ab".
        std::string before = t;
        while (!t.empty() && t.front() == '.') t.erase(0, 1);
        while (!t.empty() && t.back() == '.') t.pop_back();
        t = trim_white(t);
        if (t == before) break;
    }
    return upper(t);
}

std::string_view media_type(std::string_view name) {
    auto dot = name.rfind('.');
    // A name whose only dot is the first character, such as ".png", counts as having no extension.
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    const std::string ext = ascii_lower(name.substr(dot + 1));
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "webp") return "image/webp";
    return "application/octet-stream";
}

}  // namespace

std::optional<std::string> load_qr_images(std::string_view prefix, const std::optional<fs::path>& data_dir) {
    if (is_blank(prefix) || !data_dir) return std::nullopt;
    const fs::path folder = *data_dir / "qr";
    auto text = read_whole(folder / "qr_map.json");
    if (!text) return std::nullopt;
    json::SortedJson doc = json::parse_loose<json::SortedJson>(*text);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    std::map<std::string, std::string> map;
    for (auto it = doc.begin(); it != doc.end(); ++it) {  // ascending key order
        if (!it.value().is_string()) continue;
        std::string file = trim_white(it.value().get_ref<const std::string&>());
        if (file.empty()) continue;
        std::string key = normalise_key(it.key());
        if (key.empty()) continue;
        // Keys that normalise alike overwrite each other, so the last in raw order wins: with "A"
        // and "a" both present, the file of "a" is used.
        map[key] = std::move(file);
    }
    auto found = map.find(normalise_key(prefix));
    if (found == map.end()) return std::nullopt;
    const std::string& name = found->second;
    // The map may name only a file directly in the qr folder, so separators of either kind and the
    // two dot names are refused.
    if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") return std::nullopt;
    std::error_code ec;
    const fs::path file = folder / name;
    // The error_code form reports a missing or unreachable file as false instead of throwing.
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    auto bytes = read_whole(file);
    if (!bytes) return std::nullopt;
    std::string out = "data:";
    out += is_valid_utf8(name) ? media_type(name) : "application/octet-stream";
    out += ";base64,";
    out += base64_encode(*bytes);
    return out;
}

}  // namespace tarvik::docs
