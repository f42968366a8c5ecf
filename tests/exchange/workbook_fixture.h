#pragma once
// Workbooks made for a test by tests/exchange/make_workbook.py (openpyxl for xlsx; the other
// formats written by the script itself), returned as their bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tarvik::test {

inline std::vector<std::uint8_t> make_workbook(const std::string& format, const std::string& spec) {
    TempDir dir;
    write_file(dir.path() / "spec.json", spec);
    std::filesystem::path script = source_profiles_dir().parent_path().parent_path() / "tests/exchange/make_workbook.py";
    std::string out = dir.file("book." + format);
    std::string cmd = "/usr/bin/python3 '" + script.string() + "' " + format + " '" + out + "' '" + dir.file("spec.json") + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd << "\n" << spec;
    std::string bytes = read_file(out);
    return {bytes.begin(), bytes.end()};
}

}  // namespace tarvik::test
