/*
 * Turns the bytes of a TrueType file into a PdfFont: character map, advance widths, descriptor
 * metrics and PostScript name. load_font_from takes the first candidate with the right signature
 * and gives its bytes to parse_font, which finds the tables through the directory and then reads
 * each one. All numbers are read through Bytes, whose optional results are dereferenced only where
 * an earlier length check covers them. A missing required table fails the parse, while a missing
 * name or bounding box falls back to a default.
 */
#include "docs/font.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"

namespace tarvik::docs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnusable = "Не удалось разобрать системный шрифт";

// Big-endian reads that answer none past the end of the file.
struct Bytes {
    std::string_view d;
    // Written as a subtraction because off + len could wrap for a huge offset and pass the test.
    bool has(std::uint64_t off, std::uint64_t len) const { return off <= d.size() && len <= d.size() - off; }
    std::optional<std::uint16_t> u16(std::uint64_t off) const {
        if (!has(off, 2)) return std::nullopt;
        // The casts matter where char is signed: a byte such as 0xE9 would otherwise extend its
        // sign into the upper bits.
        return static_cast<std::uint16_t>((static_cast<unsigned char>(d[off]) << 8) | static_cast<unsigned char>(d[off + 1]));
    }
    // The same two bytes taken as two's complement: 0xFF38 is 65336 unsigned and -200 here, as
    // descents and box corners need.
    std::optional<std::int16_t> i16(std::uint64_t off) const {
        auto v = u16(off);
        if (!v) return std::nullopt;
        return static_cast<std::int16_t>(*v);
    }
    std::optional<std::uint32_t> u32(std::uint64_t off) const {
        if (!has(off, 4)) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(d[off + i]);
        return v;
    }
};

std::optional<std::string> read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    std::string bytes;
    // With a known size the file is read in one call into a buffer of that size. Without one it is
    // read byte by byte to its end.
    if (!ec) {
        bytes.resize(size);
        in.read(bytes.data(), static_cast<std::streamsize>(size));
        // Cut to what was really read, as the file may have shrunk since its size was asked.
        bytes.resize(static_cast<std::size_t>(in.gcount()));
    } else {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The literal needs its explicit length because it begins with a NUL. Font collections and
// OpenType files with CFF outlines carry other signatures and do not pass.
bool is_truetype(std::string_view d) { return d.size() >= 4 && d.substr(0, 4) == std::string_view("\x00\x01\x00\x00", 4); }

std::string decode_utf16be(std::string_view b) {
    std::string out;
    // Takes whole pairs only, so an odd last byte is ignored. Surrogates are dropped rather than
    // joined, which leaves characters of the BMP.
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        char32_t u = (static_cast<unsigned char>(b[i]) << 8) | static_cast<unsigned char>(b[i + 1]);
        if (u >= 0xD800 && u <= 0xDFFF) continue;
        append_utf8(out, u);
    }
    return out;
}

// Each Latin-1 byte is its own code point, so 0xE9 becomes U+00E9.
std::string decode_latin1(std::string_view b) {
    std::string out;
    for (unsigned char c : b) append_utf8(out, c);
    return out;
}

// `from`: the first character taken (past the BMP when a format 4 table gave the rest).
void read_format12(const Bytes& f, std::uint64_t sub, PdfFont& font, std::uint32_t from = 0) {
    // The caller must have checked 16 bytes at `sub`, which covers this count. A count larger than
    // the file can hold ends the loop at the last whole group.
    const std::uint32_t groups = *f.u32(sub + 12);
    for (std::uint64_t i = 0, at = sub + 16; i < groups && f.has(at, 12); ++i, at += 12) {
        const std::uint32_t start = *f.u32(at), end = *f.u32(at + 4), glyph = *f.u32(at + 8);
        std::uint64_t span = end < start ? 0 : end - start;
        // At most 4097 characters are taken from one group, which bounds the work when a damaged
        // file claims a range of billions.
        if (span > 4096) span = 4096;
        for (std::uint64_t k = 0; k <= span; ++k) {
            // Glyphs run on with the characters: a group from 0x1F600 to 0x1F602 with glyph 500
            // gives 500, 501 and 502. Glyph 0 means missing and is not stored, so a lookup in the
            // map tells whether the font has the character.
            const auto g = static_cast<std::uint16_t>((glyph + k) % 65536);
            if (g != 0 && start + k >= from) font.cmap[static_cast<char32_t>(start + k)] = g;
        }
    }
}

void read_format4(const Bytes& f, std::uint64_t sub, PdfFont& font) {
    const std::uint32_t seg_x2 = *f.u16(sub + 6);
    const std::uint32_t segs = seg_x2 / 2;
    // Four parallel arrays of seg_x2 bytes follow the 14-byte header, with two bytes of padding
    // after the first. With seg_x2 = 8 there are 4 segments, and the arrays start at 14, 24, 32
    // and 40.
    const std::uint64_t ends = sub + 14, starts = sub + 16 + seg_x2, deltas = sub + 16 + 2ull * seg_x2,
                        ranges = sub + 16 + 3ull * seg_x2;
    for (std::uint32_t i = 0; i < segs; ++i) {
        auto end = f.u16(ends + 2ull * i), start = f.u16(starts + 2ull * i), delta = f.u16(deltas + 2ull * i),
             range = f.u16(ranges + 2ull * i);
        // A segment whose arrays run past the file ends the table.
        if (!end || !start || !delta || !range) return;
        // This is the closing segment that a format 4 table ends with; it maps no character.
        if (*start == 0xFFFF && *end == 0xFFFF) continue;
        // The counter is wider than 16 bits so that a segment ending at 0xFFFF can finish; a
        // 16-bit one would wrap to 0 and never stop.
        for (std::uint32_t c = *start; c <= *end; ++c) {
            std::uint16_t g = 0;
            if (*range == 0) {
                // The delta is signed in the format, but modulo 65536 the unsigned reading gives
                // the same glyph: 65 + 65507 = 65572, which becomes 36, just as 65 - 29 does.
                g = static_cast<std::uint16_t>((c + *delta) % 65536);
            } else {
                // The offset counts from its own slot in the ranges array, hence the 2 * i. A zero
                // found there means no glyph, and the delta is not added to it.
                const std::uint64_t at = ranges + 2ull * i + *range + 2ull * (c - *start);
                auto v = f.u16(at);
                if (!v || *v == 0) continue;
                g = static_cast<std::uint16_t>((*v + *delta) % 65536);
            }
            if (g != 0) font.cmap[static_cast<char32_t>(c)] = g;
        }
    }
}

}  // namespace

std::span<const fs::path> system_font_candidates() {
    // Static storage keeps the returned span valid for the whole run.
    static const fs::path kCandidates[] = {
        "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
        "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/truetype/paratype/PTS55F.ttf",
    };
    return kCandidates;
}

std::span<const fs::path> fallback_font_candidates() {
    static const fs::path kFallbacks[] = {
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
        "/usr/share/fonts/truetype/droid/DroidSansFallback.ttf",
    };
    return kFallbacks;
}

std::string sanitize_font_name(std::string_view name) {
    std::string out;
    for (char c : name)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '+') out += c;
    // "Times New Roman" becomes "TimesNewRoman". A name with no permitted character, such as one
    // wholly in Cyrillic, falls back to the default.
    return out.empty() ? std::string("ArialMT") : out;
}

std::string PdfFont::base_name() const { return postscript_name ? sanitize_font_name(*postscript_name) : "ArialMT"; }

Result<PdfFont> parse_font(std::string data) {
    PdfFont font;
    font.data = std::move(data);
    // The reader only views font.data, so the string must not change while parsing goes on.
    const Bytes f{font.data};
    const auto fail = [] { return std::unexpected(validation_error(kUnusable)); };
    // Twelve bytes are the fixed header before the table directory, and the count read next lies
    // inside it.
    if (font.data.size() < 12 || !is_truetype(font.data)) return fail();
    const std::uint16_t tables = *f.u16(4);
    std::uint64_t cmap = 0, head = 0, hhea = 0, hmtx = 0, maxp = 0, name = 0;
    for (std::uint64_t i = 0, at = 12; i < tables && f.has(at, 16); ++i, at += 16) {
        const std::string_view tag = std::string_view(font.data).substr(at, 4);
        // An entry is 16 bytes: tag, checksum, offset and length. Only the offset is kept, since
        // each later read is checked against the file's end instead of the table's.
        const std::uint32_t off = *f.u32(at + 8);
        if (tag == "cmap") cmap = off;
        else if (tag == "head") head = off;
        else if (tag == "hhea") hhea = off;
        else if (tag == "hmtx") hmtx = off;
        else if (tag == "maxp") maxp = off;
        else if (tag == "name") name = off;
    }
    // Offset 0 can stand for "not found" because the file's header lies there. The name table is
    // optional and so is not asked for.
    if (!head || !hhea || !maxp || !hmtx || !cmap) return fail();
    auto upem = f.u16(head + 18);
    auto glyphs = f.u16(maxp + 4);
    auto metrics = f.u16(hhea + 34);
    if (!upem || !glyphs || !metrics) return fail();
    font.units_per_em = *upem;
    font.glyph_count = *glyphs;
    font.advances.reserve(font.glyph_count);
    std::uint16_t last = 0;
    for (std::uint32_t g = 0; g < font.glyph_count; ++g) {
        // Only the first *metrics glyphs have a 4-byte entry of their own, and the rest repeat the
        // last advance. With 5 glyphs and the advances 500, 600 and 700 stored, the last two also
        // get 700.
        if (g < *metrics) {
            auto adv = f.u16(hmtx + 4ull * g);
            if (!adv) return fail();
            last = *adv;
        }
        font.advances.push_back(last);
    }
    // The character map: the best ranked encoding record.
    if (!f.has(cmap, 4)) return fail();
    const std::uint16_t records = *f.u16(cmap + 2);
    if (records == 0) return fail();
    int best_rank = 0;
    std::uint64_t best = 0, full = 0;
    for (std::uint64_t i = 0, at = cmap + 4; i < records && f.has(at, 8); ++i, at += 8) {
        const std::uint16_t platform = *f.u16(at), encoding = *f.u16(at + 2);
        // The first record of a full Unicode table is remembered even when a BMP table outranks
        // it, so that characters past the BMP can be added afterwards.
        if (!full && ((platform == 3 && encoding == 10) || (platform == 0 && encoding == 4))) full = cmap + *f.u32(at + 4);
        int rank = 0;
        if (platform == 3 && encoding == 1) rank = 4;
        else if (platform == 3 && encoding == 10) rank = 3;
        else if (platform == 0 && (encoding == 3 || encoding == 4)) rank = 2;
        else if (platform == 0 && encoding == 2) rank = 1;
        // A strict comparison keeps the first of equally ranked records.
        if (rank > best_rank) {
            best_rank = rank;
            best = cmap + *f.u32(at + 4);
        }
    }
    // A font with only symbol or Macintosh maps ends here, as those records have no rank.
    if (best_rank == 0) return fail();
    auto format = f.u16(best);
    if (!format) return fail();
    if (*format == 12) {
        if (!f.has(best, 16)) return fail();
        read_format12(f, best, font);
    } else if (*format == 4) {
        if (!f.has(best, 14)) return fail();
        read_format4(f, best, font);
        // A format 4 table reaches only the BMP: the characters past it (emoji) come from the
        // font's full table when it has one.
        if (full && full != best && f.u16(full) == std::optional<std::uint16_t>(12) && f.has(full, 16))
            read_format12(f, full, font, 0x10000);
    } else {
        return fail();
    }
    // The PostScript name (name ID 6), best ranked record.
    if (name && f.has(name, 6) && *f.u16(name) == 0) {
        const std::uint16_t count = *f.u16(name + 2), storage = *f.u16(name + 4);
        // Starts below 0 so that a record of the lowest rank is still taken when nothing better
        // exists.
        int chosen_rank = -1;
        for (std::uint64_t i = 0, at = name + 6; i < count && f.has(at, 12); ++i, at += 12) {
            if (*f.u16(at + 6) != 6) continue;
            const std::uint16_t platform = *f.u16(at), encoding = *f.u16(at + 2), language = *f.u16(at + 4);
            const std::uint16_t length = *f.u16(at + 8), offset = *f.u16(at + 10);
            const std::uint64_t start = name + storage + offset;
            // A record pointing outside the file is skipped; a broken name does not spoil the
            // font.
            if (!f.has(start, length)) continue;
            const std::string_view raw = std::string_view(font.data).substr(start, length);
            int rank = 0;
            // Language 1033 is US English, which is preferred over the other Windows names.
            if (platform == 3 && encoding == 1) rank = language == 1033 ? 3 : 2;
            else if (platform == 0) rank = 1;
            if (rank <= chosen_rank) continue;
            chosen_rank = rank;
            if (rank >= 2)
                font.postscript_name = decode_utf16be(raw);
            else if (rank == 1)
                font.postscript_name = repair_utf8(raw);
            else
                font.postscript_name = decode_latin1(raw);
        }
    }
    font.x_min = f.i16(head + 36).value_or(0);
    font.y_min = f.i16(head + 38).value_or(0);
    font.x_max = f.i16(head + 40).value_or(0);
    font.y_max = f.i16(head + 42).value_or(0);
    font.ascent = f.i16(hhea + 4).value_or(0);
    font.descent = f.i16(hhea + 6).value_or(0);
    // Estimated from the ascent instead of read from the font, in whole font units: 1854 gives
    // 1297.
    font.cap_height = font.ascent * 7 / 10;
    return font;
}

Result<PdfFont> load_font_from(std::span<const fs::path> candidates) {
    // The file read to test it is the font itself: reading it a second time gains nothing.
    for (const fs::path& p : candidates) {
        auto first = read_whole(p);
        // Only an unreadable file or a foreign signature moves on to the next candidate. Once the
        // signature fits, parse_font's answer is final, even when it is a failure.
        if (!first || !is_truetype(*first)) continue;
        return parse_font(std::move(*first));
    }
    return std::unexpected(validation_error("Не найден системный шрифт с поддержкой кириллицы"));
}

Result<PdfFont> load_system_font() { return load_font_from(system_font_candidates()); }

}  // namespace tarvik::docs
