#pragma once
// One fuzz target: `TARVIK_FUZZ_TARGET(name) { ... data, size ... }`. In the fuzz build it is
// libFuzzer's entry; in the tests (TARVIK_FUZZ_REPLAY) it is listed by name, and the corpus
// test reads every file of fuzz/corpus/<name>/ through it, findings kept there included.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvik::fuzz {

using Target = int (*)(const std::uint8_t* data, std::size_t size);

struct Listed {
    std::string_view name;
    Target target;
    Listed* next;
};
// The targets linked into the program, newest first.
inline Listed*& listed_targets() {
    static Listed* head = nullptr;
    return head;
}
struct Lister {
    Listed entry;
    Lister(std::string_view name, Target t) : entry{name, t, listed_targets()} { listed_targets() = &entry; }
};

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tarvik::fuzz

#ifdef TARVIK_FUZZ_REPLAY
#define TARVIK_FUZZ_TARGET(name)                                                          \
    static int fuzz_##name(const std::uint8_t* data, std::size_t size);                   \
    static ::tarvik::fuzz::Lister fuzz_lister_##name{#name, fuzz_##name};                 \
    static int fuzz_##name(const std::uint8_t* data, std::size_t size)
#else
#define TARVIK_FUZZ_TARGET(name) \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#endif
