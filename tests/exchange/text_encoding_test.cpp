// The encodings of imported files told apart: real Russian, German and French texts, short and
// long, written by ICU's own converters in every encoding a spreadsheet saves, read back to the
// same text with the encoding named; files that fit no reading well enough are refused by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unicode/ucnv.h>

#include "exchange/text_encoding.h"

using namespace tarvik;
using exchange::decode_text_bytes;

namespace {

// The bytes of UTF-8 text in the named encoding, by ICU's converter; every character must fit.
std::string encoded(const std::string& text, const char* encoding) {
    UErrorCode st = U_ZERO_ERROR;
    std::vector<char> out(text.size() * 4 + 16);
    const int32_t n = ucnv_convert(encoding, "UTF-8", out.data(), static_cast<int32_t>(out.size()), text.data(),
                                   static_cast<int32_t>(text.size()), &st);
    EXPECT_TRUE(U_SUCCESS(st)) << u_errorName(st) << " " << encoding;
    return std::string(out.data(), static_cast<std::size_t>(n));
}

struct Sample {
    const char* name;
    std::string text;
    const char* code_page;  // the single-byte one its language is saved in
};

const std::vector<Sample>& samples() {
    static const std::vector<Sample> all = {
        {"Russian, two words", "ФИО;Телефон\r\nИван Петров;1\r\n", "windows-1251"},
        {"Russian, one word", "Имя\nЯ\n", "windows-1251"},
        {"Russian, a clients list",
         "ФИО;Телефон;Адрес доставки;Примечание\r\n"
         "Иванов Иван Иванович;+7 900 123-45-67;г. Москва, ул. Ленина, д. 5, кв. 12;позвонить после обеда\r\n"
         "Щукина Ёлка;+7 901 000-00-00;Санкт-Петербург, Невский пр., 1;«VIP», скидка 5 %\r\n"
         "Съешь же ещё этих мягких французских булок, да выпей чаю;3;ул. Мира;№ 7\r\n",
         "windows-1251"},
        {"German, short", "Name;Phone\r\nGrete Jäger;1\r\n", "windows-1252"},
        {"German, one word", "Straße\n", "windows-1252"},
        {"German, a clients list",
         "Name;Telefon;Lieferadresse;Notiz\r\n"
         "Grete Jäger;+49 30 1234567;Schloßstraße 5, 10115 Berlin;Rückruf am Montag\r\n"
         "Jürgen Müller-Lüdenscheidt;+49 89 765432;Königsallee 12, Düsseldorf;größere Lieferung, Übergabe im Hof\r\n"
         "Zwölf Boxkämpfer jagen Viktor quer über den großen Sylter Deich;3;Hauptstraße 1;\r\n",
         "windows-1252"},
        {"French, short", "Nom;Téléphone\nHélène Dubois;2\n", "windows-1252"},
        {"French, a clients list",
         "Nom;Téléphone;Adresse de livraison;Remarque\r\n"
         "François Lefèvre;+33 1 23 45 67 89;12, rue de l'Église, Créteil;à rappeler après 18 h\r\n"
         "Cécile Garçon;+33 6 00 00 00 00;Château de Béziers;très pressé — déjà payé 50 €\r\n"
         "Voix ambiguë d'un cœur qui au zéphyr préfère les jattes de kiwis;3;Noël;\r\n",
         "windows-1252"},
    };
    return all;
}

}  // namespace

TEST(TextEncoding, EverySampleReadsBackInEveryEncodingItIsSavedIn) {
    for (const auto& s : samples()) {
        SCOPED_TRACE(s.name);
        const std::string bom16le = "\xFF\xFE", bom16be = "\xFE\xFF";
        const std::string single = s.code_page == std::string("windows-1251") ? "Windows-1251" : "Windows-1252";
        const std::pair<std::string, std::string> saved[] = {
            {s.text, "UTF-8"},
            {"\xEF\xBB\xBF" + s.text, "UTF-8 (BOM)"},
            {bom16le + encoded(s.text, "UTF-16LE"), "UTF-16LE"},
            {bom16be + encoded(s.text, "UTF-16BE"), "UTF-16BE"},
            {encoded(s.text, s.code_page), single},
        };
        for (const auto& [bytes, encoding] : saved) {
            SCOPED_TRACE(encoding);
            auto d = decode_text_bytes(bytes);
            ASSERT_TRUE(d) << d.error().display();
            EXPECT_EQ(d->encoding, encoding);
            EXPECT_EQ(d->text, s.text);
        }
    }
}

TEST(TextEncoding, CharactersBeyondTheBasicPlaneComeThroughUtf16) {
    const std::string text = "Имя\n😀 Grüße\n";
    auto d = decode_text_bytes("\xFF\xFE" + encoded(text, "UTF-16LE"));
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->text, text);
}

TEST(TextEncoding, DoubtfulAndBrokenFilesAreRefusedByName) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* names;  // a part of the refusal
    };
    const Case cases[] = {
        {"Russian in KOI8-R", encoded("ФИО;Телефон\nПетр Сидоров;1\nАнна Кузнецова;2\n", "KOI8-R"),
         "(похоже на Windows-1251)"},
        {"a sign alone, № or ¹", "N\xB9;1\n", "(похоже на Windows-1251 или Windows-1252)"},
        {"bytes neither code page has", "a\x98\x81;b\n", "(похоже на Windows-1251 или Windows-1252)"},
        // "Имя Фамилия" in Windows-1251 beside "Grete Jäger;Hélène" in Windows-1252: as many words of each.
        {"Russian and German words as many", "\xC8\xEC\xFF \xD4\xE0\xEC\xE8\xEB\xE8\xFF;Grete J\xE4ger;H\xE9l\xE8ne\n",
         "(похоже на Windows-1251 или Windows-1252)"},
        {"UTF-16 without its mark", std::string("I\0D\0\n\0", 6), "нулевые байты"},
        {"UTF-16LE cut in half", "\xFF\xFE" + std::string("I\0D", 3), "UTF-16LE повреждён"},
        {"UTF-16BE with a lone surrogate", "\xFE\xFF" + std::string("\xD8\x3D\x00\x41", 4), "UTF-16BE повреждён"},
        {"UTF-8 mark over other bytes", "\xEF\xBB\xBF\xC8\xE2\xE0\xED", "помечен как UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = decode_text_bytes(c.bytes);
        ASSERT_FALSE(d) << d->encoding << ": " << d->text;
        EXPECT_NE(d.error().display().find(c.names), std::string::npos) << d.error().display();
        EXPECT_NE(d.error().display().find("UTF-8"), std::string::npos) << d.error().display();
    }
}

TEST(TextEncoding, SignsBothCodePagesShareNeedNoGuess) {
    // «», the degree and the no-break space are the same bytes in both.
    auto d = decode_text_bytes("Name;Note\n1;\xAB\x31\xB0\xBB\n");
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->text, "Name;Note\n1;«1°»\n");
}

TEST(TextEncoding, LargeFilesReadAsTheirPieces) {
    // Read a part per thread, a large file gives what its pieces give, one after the other,
    // and a fault near its end is found.
    const std::string piece = "ФИО;Телефон;Адрес\nПётр Сидоров;+7 900;«ул. Ленина, 5»\nЁлка Грин;1;№ 5 — «дом»\n";
    std::string text;
    while (text.size() < (6 << 20)) text += piece;
    auto utf8 = exchange::decode_owned_text_bytes(std::string(text));
    ASSERT_TRUE(utf8);
    EXPECT_EQ(utf8->encoding, "UTF-8");
    EXPECT_TRUE(utf8->text == text);
    const std::string cp1251 = encoded(text, "windows-1251");
    auto cyr = decode_text_bytes(cp1251);
    ASSERT_TRUE(cyr) << cyr.error().display();
    EXPECT_EQ(cyr->encoding, "Windows-1251");
    EXPECT_TRUE(cyr->text == text);
    // One Windows-1251 letter in UTF-8 text, near the end: no longer UTF-8, and the Russian
    // reading breaks on its letters read as pairs, so it is refused or read as a code page.
    std::string spoiled = text;
    spoiled[spoiled.size() - 40] = '\xC8';
    auto d = decode_text_bytes(spoiled);
    EXPECT_FALSE(d && d->encoding.starts_with("UTF-8"));
}
