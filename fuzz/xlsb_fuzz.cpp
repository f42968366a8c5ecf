// Journal workbooks, seeded with xlsb files.
#include "fuzz/fuzz.h"
#include "fuzz/workbook.h"

TARVIK_FUZZ_TARGET(xlsb) { return tarvik::fuzz::read_whole_workbook(data, size); }
