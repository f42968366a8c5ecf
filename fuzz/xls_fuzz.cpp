// Journal workbooks, seeded with xls files.
#include "fuzz/fuzz.h"
#include "fuzz/workbook.h"

TARVIK_FUZZ_TARGET(xls) { return tarvik::fuzz::read_whole_workbook(data, size); }
