#include "exchange/text_encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "core/parallel.h"
#include "core/text.h"

namespace tarvik::exchange {

namespace {

// The characters of bytes 0x80-0xFF; 0 where the code page defines none.
constexpr std::array<char16_t, 128> kWindows1251 = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};
constexpr std::array<char16_t, 128> kWindows1252 = {
    0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x0000, 0x017D, 0x0000,
    0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0000, 0x017E, 0x0178,
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

struct CodePage {
    std::string_view name;
    const std::array<char16_t, 128>& table;
};
constexpr CodePage kCyrillic{"Windows-1251", kWindows1251};
constexpr CodePage kWestern{"Windows-1252", kWindows1252};

// A file's bytes are read a part per thread from this size of part on.
constexpr std::size_t kPerThread = 1 << 20;

char32_t char_of(const CodePage& cp, unsigned char b) { return b < 0x80 ? b : cp.table[b - 0x80]; }

// What each byte past ASCII is in both code pages, worked out once: a file's bytes are then
// weighed and converted by table, not one character lookup at a time.
struct Utf8Of {
    char bytes[3] = {};
    std::uint8_t size = 0;
};
struct HighByte {
    bool cyr_letter = false, cyr_upper = false, west_letter = false;
    Utf8Of cyr_utf8, west_utf8;
};

// Both code pages' characters are in the Basic Multilingual Plane, so two or three bytes each.
Utf8Of utf8_of(char32_t c) {
    std::string text;
    append_utf8(text, c);
    Utf8Of u;
    u.size = static_cast<std::uint8_t>(text.size());
    for (std::size_t i = 0; i < text.size() && i < sizeof u.bytes; ++i) u.bytes[i] = text[i];
    return u;
}
const std::array<HighByte, 128>& high_bytes() {
    static const std::array<HighByte, 128> table = [] {
        std::array<HighByte, 128> t{};
        for (unsigned b = 0x80; b < 0x100; ++b) {
            HighByte& h = t[b - 0x80];
            const char32_t cyr = char_of(kCyrillic, static_cast<unsigned char>(b));
            const char32_t west = char_of(kWestern, static_cast<unsigned char>(b));
            h.cyr_letter = cyr && u_isalpha(static_cast<UChar32>(cyr));
            h.cyr_upper = h.cyr_letter && u_isupper(static_cast<UChar32>(cyr));
            h.west_letter = west && u_isalpha(static_cast<UChar32>(west));
            if (cyr) h.cyr_utf8 = utf8_of(cyr);
            if (west) h.west_utf8 = utf8_of(west);
        }
        return t;
    }();
    return table;
}

// Which bytes past ASCII the text holds, in one pass.
std::array<bool, 128> high_bytes_present(std::string_view bytes) {
    const unsigned parts = parallel_width(bytes.size(), kPerThread);
    std::vector<std::array<bool, 128>> seen(parts);
    run_parallel(parts, [&](unsigned i) {
        auto [from, to] = part_of(bytes.size(), parts, i);
        std::array<bool, 128>& s = seen[i];
        s = {};
        for (unsigned char b : bytes.substr(from, to - from))
            if (b >= 0x80) s[b - 0x80] = true;
    });
    for (unsigned i = 1; i < parts; ++i)
        for (std::size_t b = 0; b < 128; ++b) seen[0][b] = seen[0][b] || seen[i][b];
    return seen[0];
}

// Where a large file's bytes are cut into parts for a few threads: at equal distances, each cut
// moved on to the next byte that `cut_before` allows (or the end).
template <class Cut>
std::vector<std::size_t> cuts_of(std::string_view bytes, unsigned parts, Cut cut_before) {
    std::vector<std::size_t> cuts{0};
    for (unsigned i = 1; i < parts; ++i) {
        std::size_t at = std::max(part_of(bytes.size(), parts, i).first, cuts.back());
        while (at < bytes.size() && !cut_before(static_cast<unsigned char>(bytes[at]))) ++at;
        cuts.push_back(at);
    }
    cuts.push_back(bytes.size());
    return cuts;
}

// UTF-8 checked a part per thread, each part begun at a byte that starts a character: a
// character cut at a part's end fails there as it would in the whole.
bool valid_utf8_in_parts(std::string_view bytes) {
    const unsigned parts = parallel_width(bytes.size(), kPerThread);
    if (parts == 1) return is_valid_utf8(bytes);
    const auto cuts = cuts_of(bytes, parts, [](unsigned char b) { return (b & 0xC0) != 0x80; });
    std::vector<char> valid(parts, 0);
    run_parallel(parts, [&](unsigned i) { valid[i] = is_valid_utf8(bytes.substr(cuts[i], cuts[i + 1] - cuts[i])); });
    return std::ranges::all_of(valid, [](char v) { return v != 0; });
}

bool defines_every_byte(const CodePage& cp, const std::array<bool, 128>& present) {
    for (std::size_t i = 0; i < present.size(); ++i)
        if (present[i] && cp.table[i] == 0) return false;
    return true;
}

std::string from_code_page(const CodePage& cp, std::string_view bytes) {
    const auto& high = high_bytes();
    const bool cyrillic = &cp == &kCyrillic;
    auto of = [&](unsigned char b) -> const Utf8Of& {
        return cyrillic ? high[b - 0x80].cyr_utf8 : high[b - 0x80].west_utf8;
    };
    // The size first, so the text is written once into a buffer of its size; a large file a
    // part per thread, each part written at the size of those before it.
    const unsigned parts = parallel_width(bytes.size(), kPerThread);
    std::vector<std::size_t> sizes(parts + 1, 0);
    run_parallel(parts, [&](unsigned i) {
        auto [from, to] = part_of(bytes.size(), parts, i);
        std::size_t size = 0;
        for (unsigned char b : bytes.substr(from, to - from)) size += b < 0x80 ? 1 : of(b).size;
        sizes[i + 1] = size;
    });
    for (unsigned i = 0; i < parts; ++i) sizes[i + 1] += sizes[i];
    std::string out;
    out.resize_and_overwrite(sizes[parts], [&](char* buffer, std::size_t) {
        run_parallel(parts, [&](unsigned i) {
            auto [from, to] = part_of(bytes.size(), parts, i);
            char* w = buffer + sizes[i];
            for (unsigned char b : bytes.substr(from, to - from)) {
                if (b < 0x80) {
                    *w++ = static_cast<char>(b);
                    continue;
                }
                const Utf8Of& u = of(b);
                for (std::uint8_t j = 0; j < u.size; ++j) *w++ = u.bytes[j];
            }
        });
        return sizes[parts];
    });
    return out;
}

// How the words of the bytes read in each code page. Cyrillic words are wholly made of bytes
// past ASCII, so in Windows-1251 they show as words of two or more such letters with no ASCII
// letter among them, their capitals first. Western words carry an accented letter or two
// between ASCII ones ("Jäger", "Schloßstraße", "Hélène"), so in Windows-1252 they show as words
// mixing both. Words of one letter ("в", "à") and symbols tell nothing.
struct WordCounts {
    std::size_t cyrillic = 0;       // words that read as Cyrillic in Windows-1251
    std::size_t odd_cyrillic = 0;   // of them, words with a capital after a small letter
    std::size_t western = 0;        // words that read as accented Latin in Windows-1252
};

WordCounts count_words_of_part(std::string_view bytes) {
    const auto& table = high_bytes();
    WordCounts n;
    std::size_t high = 0, ascii = 0, high_western = 0;
    bool odd = false, small_before = false;
    auto end_word = [&] {
        if (ascii == 0 && high >= 2) {
            ++n.cyrillic;
            if (odd) ++n.odd_cyrillic;
        }
        if (ascii > 0 && high_western > 0) ++n.western;
        high = ascii = high_western = 0;
        odd = small_before = false;
    };
    for (unsigned char b : bytes) {
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
            ++ascii;
            continue;
        }
        if (b < 0x80) {
            end_word();
            continue;
        }
        const HighByte& h = table[b - 0x80];
        if (!h.cyr_letter && !h.west_letter) {
            end_word();
            continue;
        }
        if (h.cyr_letter) {
            ++high;
            if (h.cyr_upper && small_before) odd = true;
            small_before = !h.cyr_upper;
        }
        if (h.west_letter) ++high_western;
    }
    end_word();
    return n;
}

// A large file's words counted a part per thread, each part begun at an ASCII byte that is no
// letter: there a word ends, so no word is split between parts.
WordCounts count_words(std::string_view bytes) {
    const unsigned parts = parallel_width(bytes.size(), kPerThread);
    if (parts == 1) return count_words_of_part(bytes);
    const auto cuts = cuts_of(bytes, parts, [](unsigned char b) {
        return b < 0x80 && !((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'));
    });
    std::vector<WordCounts> counts(parts);
    run_parallel(parts,
                 [&](unsigned i) { counts[i] = count_words_of_part(bytes.substr(cuts[i], cuts[i + 1] - cuts[i])); });
    WordCounts n;
    for (const auto& c : counts) {
        n.cyrillic += c.cyrillic;
        n.odd_cyrillic += c.odd_cyrillic;
        n.western += c.western;
    }
    return n;
}

Result<DecodedText> refuse_doubtful(std::string_view seemed) {
    return std::unexpected(validation_error(fmt::format(
        "не удалось надёжно определить кодировку файла (похоже на {}): сохраните файл в UTF-8 и повторите импорт",
        seemed)));
}

Result<DecodedText> from_single_byte(std::string_view bytes) {
    const auto present = high_bytes_present(bytes);
    const bool cyrillic_fits = defines_every_byte(kCyrillic, present);
    const bool western_fits = defines_every_byte(kWestern, present);
    if (!cyrillic_fits && !western_fits) return refuse_doubtful("Windows-1251 или Windows-1252");
    const WordCounts n = count_words(bytes);
    // One reading must clearly win: its words outnumber the other's four to one, and Cyrillic
    // words rarely put a capital after a small letter (a KOI8-R text read so does it often).
    const bool cyrillic = cyrillic_fits && n.cyrillic > 0 && n.cyrillic >= 4 * n.western &&
                          n.odd_cyrillic * 4 <= n.cyrillic;
    const bool western = western_fits && n.western > 0 && n.western >= 4 * n.cyrillic;
    if (cyrillic) return DecodedText{from_code_page(kCyrillic, bytes), std::string(kCyrillic.name)};
    if (western) return DecodedText{from_code_page(kWestern, bytes), std::string(kWestern.name)};
    // No words to tell by: when both readings give the same characters ("«»", "°"), either does.
    if (cyrillic_fits && western_fits) {
        std::string a = from_code_page(kCyrillic, bytes);
        if (a == from_code_page(kWestern, bytes)) return DecodedText{std::move(a), std::string(kCyrillic.name)};
    }
    if (!western_fits || (cyrillic_fits && n.cyrillic > n.western)) return refuse_doubtful(kCyrillic.name);
    if (!cyrillic_fits || n.western > n.cyrillic) return refuse_doubtful(kWestern.name);
    return refuse_doubtful("Windows-1251 или Windows-1252");
}

Result<DecodedText> from_utf16(std::string_view bytes, bool little) {
    const std::string_view name = little ? "UTF-16LE" : "UTF-16BE";
    auto broken = [&] {
        return std::unexpected(validation_error(
            fmt::format("файл в кодировке {} повреждён: сохраните файл в UTF-8 и повторите импорт", name)));
    };
    if (bytes.size() % 2 != 0) return broken();
    auto unit = [&](std::size_t i) -> char16_t {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char16_t>(little ? (b << 8 | a) : (a << 8 | b));
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 2 >= bytes.size()) return broken();
            const char16_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return broken();
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return broken();
        } else {
            append_utf8(out, u);
        }
    }
    return DecodedText{std::move(out), std::string(name)};
}

}  // namespace

namespace {

// `owned`, when given, holds the bytes and may be taken for the text.
Result<DecodedText> decode(std::string_view bytes, std::string* owned) {
    constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
    auto as_is = [&](std::size_t skip) {
        if (!owned) return std::string(bytes);
        owned->erase(0, skip);
        return std::move(*owned);
    };
    if (bytes.starts_with(kUtf8Bom)) {
        bytes.remove_prefix(kUtf8Bom.size());
        if (!valid_utf8_in_parts(bytes))
            return std::unexpected(validation_error(
                "файл помечен как UTF-8, но в нём есть байты не UTF-8: сохраните файл в UTF-8 заново и повторите импорт"));
        return DecodedText{as_is(kUtf8Bom.size()), "UTF-8 (BOM)"};
    }
    if (bytes.starts_with("\xFF\xFE")) return from_utf16(bytes.substr(2), true);
    if (bytes.starts_with("\xFE\xFF")) return from_utf16(bytes.substr(2), false);
    // Spreadsheets never write a zero byte into text: without a mark this is UTF-16 or no text.
    if (bytes.find('\0') != std::string_view::npos)
        return std::unexpected(validation_error(
            "файл не похож на текст CSV (в нём есть нулевые байты): сохраните файл в UTF-8 и повторите импорт"));
    if (valid_utf8_in_parts(bytes)) return DecodedText{as_is(0), "UTF-8"};
    return from_single_byte(bytes);
}

}  // namespace

Result<DecodedText> decode_text_bytes(std::string_view bytes) { return decode(bytes, nullptr); }

Result<DecodedText> decode_owned_text_bytes(std::string&& bytes) {
    std::string owned = std::move(bytes);
    return decode(owned, &owned);
}

}  // namespace tarvik::exchange
