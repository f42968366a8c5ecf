// TrueType files read for the PDF writer.
#include <string>

#include "docs/font.h"
#include "fuzz/fuzz.h"

TARVIK_FUZZ_TARGET(font) {
    auto font = tarvik::docs::parse_font(std::string(tarvik::fuzz::text_of(data, size)));
    if (font) {
        // Every lookup the writer makes stays within what was read.
        for (char32_t c : {U'A', U'я', U'€', U'\0'}) (void)font->advance(font->glyph(c));
        (void)font->base_name();
    }
    return 0;
}
