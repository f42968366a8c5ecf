#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace tarvik::platform {

namespace {

constexpr std::size_t kLargeBlock = 4u << 20;
constexpr std::uintptr_t kHugePage = 2u << 20;

// Only whole huge pages inside the block can be backed by one; a refusal (no such support)
// leaves ordinary pages, which are merely slower.
void advise_huge_pages(char* p, std::size_t n) {
    auto from = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    auto to = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHugePage - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

void return_large_blocks() {
    // A fixed threshold also stops the allocator from raising it after the first large free.
    mallopt(M_MMAP_THRESHOLD, kLargeBlock);
}

void reserve_reply(std::string& out, std::size_t more) {
    const std::size_t need = out.size() + more;
    if (need <= out.capacity()) return;
    const std::size_t size = std::max(need, out.capacity() * 2);
    if (size < 4 * kHugePage) {
        out.reserve(size);
        return;
    }
    // Advised before anything is copied in, so that the copy already lands on huge pages.
    std::string bigger;
    bigger.reserve(size);
    advise_huge_pages(bigger.data(), bigger.capacity());
    bigger.append(out);
    out.swap(bigger);
}

void trim_after_large_reply(std::size_t bytes) {
    if (bytes >= (8u << 20)) malloc_trim(0);
}

}  // namespace tarvik::platform
