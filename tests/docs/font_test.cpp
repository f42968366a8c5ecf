// The TrueType reader: the Debian fonts, a small font built here to show the cmap rules, and
// truncated or corrupted files, which are refused without reading past their end.
#include <gtest/gtest.h>

#include <random>

#include "docs/font.h"
#include "docs_app.h"

namespace fs = std::filesystem;
using namespace tarvik;

namespace {

void u16(std::string& s, unsigned v) {
    s += static_cast<char>((v >> 8) & 0xFF);
    s += static_cast<char>(v & 0xFF);
}
void u32(std::string& s, std::uint32_t v) {
    u16(s, v >> 16);
    u16(s, v & 0xFFFF);
}

// A font of the tables the reader needs: 10 glyphs, 3 horizontal metrics, a (3,10) format 12
// subtable over U+0000..U+FFFF and a (3,1) format 4 one with a glyph index array, and a name
// table of format `name_format` with the PostScript name `ps` (UTF-16BE, English).
std::string tiny_font(unsigned name_format = 0, const std::string& ps = "Tiny-Sans.1 x") {
    std::string head(54, '\0');
    head[18] = 0x03, head[19] = static_cast<char>(0xE8);  // 1000 units per em
    head[36] = static_cast<char>(0xFF), head[37] = static_cast<char>(0x9C);  // xMin -100
    head[42] = 0x03, head[43] = 0x20;  // yMax 800
    std::string hhea(36, '\0');
    hhea[4] = 0x07, hhea[5] = 0x3E;                                   // ascent 1854
    hhea[6] = static_cast<char>(0xFF), hhea[7] = static_cast<char>(0x38);  // descent -200
    hhea[34] = 0, hhea[35] = 3;
    std::string maxp(6, '\0');
    maxp[5] = 10;
    std::string hmtx;
    for (unsigned a : {100u, 200u, 300u}) u16(hmtx, a), u16(hmtx, 0);
    // format 4: segment 0 'A'..'C' by delta (+1 -> glyphs 66..68 mod: use delta so A->1),
    // segment 1 'a'..'b' through the glyph index array, segment 2 the 0xFFFF end.
    std::string f4;
    const unsigned segs = 3;
    u16(f4, 4), u16(f4, 0), u16(f4, 0), u16(f4, segs * 2), u16(f4, 0), u16(f4, 0), u16(f4, 0);
    for (unsigned e : {0x43u, 0x62u, 0xFFFFu}) u16(f4, e);
    u16(f4, 0);
    for (unsigned st : {0x41u, 0x61u, 0xFFFFu}) u16(f4, st);
    for (unsigned d : {(0x10000u - 0x41u + 1u) & 0xFFFF, 0u, 1u}) u16(f4, d);
    // idRangeOffset of segment 1 points two entries on: at the array right after the three.
    for (unsigned r : {0u, 4u, 0u}) u16(f4, r);
    u16(f4, 7), u16(f4, 0);  // 'a' -> 7, 'b' -> none
    std::string f12;
    u16(f12, 12), u16(f12, 0), u32(f12, 28), u32(f12, 0), u32(f12, 1);
    u32(f12, 0), u32(f12, 0xFFFF), u32(f12, 5);
    std::string cmap;
    u16(cmap, 0), u16(cmap, 2);
    u16(cmap, 3), u16(cmap, 10), u32(cmap, 4 + 16);
    u16(cmap, 3), u16(cmap, 1), u32(cmap, 4 + 16 + static_cast<std::uint32_t>(f12.size()));
    cmap += f12 + f4;
    std::string name;
    std::string ps16;
    for (char c : ps) u16(ps16, static_cast<unsigned char>(c));
    u16(name, name_format), u16(name, 1), u16(name, 6 + 12);
    u16(name, 3), u16(name, 1), u16(name, 1033), u16(name, 6), u16(name, static_cast<unsigned>(ps16.size())), u16(name, 0);
    name += ps16;
    const std::pair<const char*, std::string*> tables[] = {{"cmap", &cmap}, {"head", &head}, {"hhea", &hhea},
                                                           {"hmtx", &hmtx}, {"maxp", &maxp}, {"name", &name}};
    std::string out;
    u32(out, 0x00010000), u16(out, 6), u16(out, 0), u16(out, 0), u16(out, 0);
    std::uint32_t offset = 12 + 16 * 6;
    std::string body;
    for (auto [tag, data] : tables) {
        out += tag;
        u32(out, 0), u32(out, offset + static_cast<std::uint32_t>(body.size())), u32(out, static_cast<std::uint32_t>(data->size()));
        body += *data;
    }
    return out + body;
}

}  // namespace

TEST(Font, TheDebianFontsAreRead) {
    int read = 0;
    for (const fs::path& p : docs::system_font_candidates()) {
        if (!fs::exists(p)) continue;
        const fs::path one[] = {p};
        auto f = docs::load_font_from(one);
        ASSERT_TRUE(f) << p << ": " << f.error();
        EXPECT_NE(f->glyph(U'Ж'), 0) << p;
        EXPECT_NE(f->glyph(U'A'), 0) << p;
        EXPECT_GT(f->advance(f->glyph(U'W')), f->advance(f->glyph(U'i'))) << p;
        EXPECT_GT(f->units_per_em, 0) << p;
        EXPECT_NE(f->base_name(), "ArialMT") << p;
        ++read;
    }
    EXPECT_GE(read, 1);
    auto chosen = docs::load_system_font();
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->base_name(), "LiberationSans");
    const fs::path none[] = {"/nonexistent/a.ttf"};
    EXPECT_EQ(docs::load_font_from(none).error().message, "Не найден системный шрифт с поддержкой кириллицы");
}

TEST(Font, TheCmapAndMetricsRules) {
    auto f = docs::parse_font(tiny_font());
    ASSERT_TRUE(f) << f.error();
    // The (3,1) format 4 subtable wins over the (3,10) format 12 one.
    EXPECT_EQ(f->glyph(U'A'), 1);
    EXPECT_EQ(f->glyph(U'C'), 3);
    EXPECT_EQ(f->glyph(U'a'), 7);
    EXPECT_EQ(f->glyph(U'b'), 0);
    EXPECT_EQ(f->glyph(U'Z'), 0);
    EXPECT_EQ(f->advance(0), 100u);
    EXPECT_EQ(f->advance(2), 300u);
    EXPECT_EQ(f->advance(9), 300u);   // past the metrics: the last advance
    EXPECT_EQ(f->advance(10), 500u);  // past the glyph count
    EXPECT_EQ(f->x_min, -100);
    EXPECT_EQ(f->y_max, 800);
    EXPECT_EQ(f->ascent, 1854);
    EXPECT_EQ(f->cap_height, 1297);
    EXPECT_EQ(f->descent, -200);
    EXPECT_EQ(f->base_name(), "Tiny-Sans1x");
    EXPECT_EQ(docs::parse_font(tiny_font(1))->base_name(), "ArialMT");
    EXPECT_EQ(docs::sanitize_font_name("Шрифт"), "ArialMT");
    EXPECT_EQ(docs::sanitize_font_name("PT-Sans+Bold"), "PT-Sans+Bold");

    // Without the (3,1) record the format 12 group is read, up to 4097 characters.
    std::string only12 = tiny_font();
    const auto cmap = static_cast<std::size_t>(static_cast<unsigned char>(only12[12 + 8 + 2]) << 8 |
                                               static_cast<unsigned char>(only12[12 + 8 + 3]));
    only12[cmap + 4 + 8 + 2] = 0, only12[cmap + 4 + 8 + 3] = 9;  // (3,1) becomes (3,9)
    auto g = docs::parse_font(only12);
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->glyph(0x41), 5 + 0x41);
    EXPECT_EQ(g->glyph(0x1000), 5 + 0x1000);
    EXPECT_EQ(g->glyph(0x1001), 0);
}

TEST(Font, TruncatedAndCorruptedFilesAreRefusedSafely) {
    const std::string tiny = tiny_font();
    for (std::size_t n = 0; n < tiny.size(); ++n) {
        auto f = docs::parse_font(tiny.substr(0, n));
        if (!f) {
            EXPECT_EQ(f.error().message, "Не удалось разобрать системный шрифт") << n;
        }
    }
    std::string real;
    for (const fs::path& p : docs::system_font_candidates())
        if (fs::exists(p)) {
            real = test::read_file(p);
            break;
        }
    ASSERT_FALSE(real.empty());
    for (std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{12}, std::size_t{100}, std::size_t{400},
                          real.size() / 8, real.size() / 2, real.size() - 1})
        (void)docs::parse_font(real.substr(0, n));
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::string bad = round % 2 ? tiny : real.substr(0, 4096);
        // Offsets, counts and lengths in the directory and the first tables turned to noise.
        for (int k = 0; k < 6; ++k) bad[rng() % std::min<std::size_t>(bad.size(), 400)] = static_cast<char>(rng());
        auto f = docs::parse_font(bad);
        if (!f) {
            EXPECT_EQ(f.error().message, "Не удалось разобрать системный шрифт");
        }
    }
    EXPECT_FALSE(docs::parse_font("wOFF0000000000000"));
}
