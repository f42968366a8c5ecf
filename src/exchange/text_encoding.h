#pragma once
// The text of an imported file's bytes: UTF-8 (with or without its byte-order mark), UTF-16
// by its mark, and the two single-byte code pages spreadsheets save on Russian and on Western
// European systems (Windows-1251, Windows-1252), told apart by how their letters stand in
// words. A file that fits neither well enough is refused rather than stored garbled.
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik::exchange {

struct DecodedText {
    std::string text;      // UTF-8, without a byte-order mark
    std::string encoding;  // "UTF-8", "UTF-8 (BOM)", "UTF-16LE", "UTF-16BE", "Windows-1251", "Windows-1252"
};

// The refusal names the encoding the file seemed to be in and asks for UTF-8.
Result<DecodedText> decode_text_bytes(std::string_view bytes);
// The same, the bytes given up: a UTF-8 file's text is the bytes themselves, not a copy.
Result<DecodedText> decode_owned_text_bytes(std::string&& bytes);

}  // namespace tarvik::exchange
