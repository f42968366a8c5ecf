// Journal workbooks, seeded with xlsx files.
#include "fuzz/fuzz.h"
#include "fuzz/workbook.h"

TARVIK_FUZZ_TARGET(xlsx) { return tarvik::fuzz::read_whole_workbook(data, size); }
