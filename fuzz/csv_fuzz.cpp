// CSV import files: the encoding decoder first, as the import reads them, then the delimiter
// guess, the record reader and the reading of each entity's rows. The reader also takes text
// the decoder refused, since the tests and other callers hand it text directly.
#include "core/text.h"
#include "exchange/csv_format.h"
#include "exchange/csv_import.h"
#include "exchange/text_encoding.h"
#include "fuzz/fuzz.h"

TARVIK_FUZZ_TARGET(csv) {
    using namespace tarvik::exchange;
    const std::string_view bytes = tarvik::fuzz::text_of(data, size);
    auto decoded = decode_text_bytes(bytes);
    // Whatever the decoder accepts comes out as UTF-8.
    if (decoded && !tarvik::is_valid_utf8(decoded->text)) __builtin_trap();
    const std::string_view text = decoded ? std::string_view(decoded->text) : bytes;
    (void)parse_csv_records(text, detect_csv_delimiter(text));
    for (CsvEntity e : {CsvEntity::Clients, CsvEntity::Products, CsvEntity::Leads, CsvEntity::Orders})
        (void)parse_csv_import(e, text);
    return 0;
}
