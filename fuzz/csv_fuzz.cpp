// CSV import text: the delimiter guess, the record reader and the reading of each entity's rows.
#include "exchange/csv_format.h"
#include "exchange/csv_import.h"
#include "fuzz/fuzz.h"

TARVIK_FUZZ_TARGET(csv) {
    using namespace tarvik::exchange;
    const std::string_view text = tarvik::fuzz::text_of(data, size);
    (void)parse_csv_records(text, detect_csv_delimiter(text));
    for (CsvEntity e : {CsvEntity::Clients, CsvEntity::Products, CsvEntity::Leads, CsvEntity::Orders})
        (void)parse_csv_import(e, text);
    return 0;
}
