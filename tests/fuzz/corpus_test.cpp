// The fuzz targets of fuzz/ over their kept inputs: the seeds and every input a fuzz run found
// failing, kept once mended. Each is read through its target as `make fuzz` does; under
// -DTARVIK_SANITIZE=ON the sanitizers watch them too.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "fuzz/fuzz.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

TEST(FuzzCorpus, EveryKeptInputReadsThroughItsTarget) {
    const fs::path corpus = TARVIK_FUZZ_CORPUS;
    std::set<std::string> folders;
    for (const auto& entry : fs::directory_iterator(corpus))
        if (entry.is_directory()) folders.insert(entry.path().filename().string());
    std::set<std::string> targets;
    for (const auto* t = tarvik::fuzz::listed_targets(); t; t = t->next) {
        targets.insert(std::string(t->name));
        int inputs = 0;
        for (const auto& entry : fs::directory_iterator(corpus / t->name)) {
            const std::string bytes = tarvik::test::read_file(entry.path());
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(t->target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
            ++inputs;
        }
        EXPECT_GT(inputs, 0) << t->name << " has no seeds";
    }
    // Every target has its folder of seeds and every folder its target.
    EXPECT_EQ(folders, targets);
}
