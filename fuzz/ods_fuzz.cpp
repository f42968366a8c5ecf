// Journal workbooks, seeded with ods files.
#include "fuzz/fuzz.h"
#include "fuzz/workbook.h"

TARVIK_FUZZ_TARGET(ods) { return tarvik::fuzz::read_whole_workbook(data, size); }
