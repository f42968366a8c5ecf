#pragma once
// Work over a large input shared by a few threads for the length of one call: the caller's
// thread is one of them, the others are started for the call and joined before it returns.
#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tarvik {

// The threads a call over `items` may use: at most four (the program shares its processors with
// its other work), at most the processors it may run on, and one for every `per_thread` items.
inline unsigned parallel_width(std::size_t items, std::size_t per_thread) {
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
    cpus = std::clamp(cpus, 1u, 4u);
    const std::size_t by_items = per_thread ? items / per_thread : items;
    return static_cast<unsigned>(std::clamp<std::size_t>(by_items, 1, cpus));
}

// Runs `work(i)` for i in [0, threads), `work(0)` on the calling thread; returns when all ended.
template <class F>
void run_parallel(unsigned threads, F&& work) {
    std::vector<std::jthread> others;
    others.reserve(threads > 0 ? threads - 1 : 0);
    for (unsigned i = 1; i < threads; ++i) others.emplace_back([&work, i] { work(i); });
    work(0u);
}

// [begin, end) of part `i` of `parts` equal parts of `n` items.
inline std::pair<std::size_t, std::size_t> part_of(std::size_t n, unsigned parts, unsigned i) {
    return {n * i / parts, n * (i + 1) / parts};
}

// Frees a large vector's items on a few threads (hundreds of thousands of small strings take
// about as long to give back as to make), then the vector itself.
template <class T>
void release_in_parts(std::vector<T>&& items) {
    const unsigned parts = parallel_width(items.size(), 8192);
    if (parts > 1)
        run_parallel(parts, [&](unsigned i) {
            auto [from, to] = part_of(items.size(), parts, i);
            for (std::size_t k = from; k < to; ++k) items[k] = T{};
        });
    std::vector<T>().swap(items);
}

// Gives a large vector's memory back on a thread of its own, which ends once it is done, so that
// the caller's work ends without waiting for it; a small one at once. `held` tells how many
// things its items hold between them where that is more than their count.
template <class T>
void release_later(std::vector<T>&& items, std::size_t held = 0) {
    if (std::max(items.size(), held) >= 8192) {
        try {
            std::thread([held = std::move(items)]() mutable { release_in_parts(std::move(held)); }).detach();
            return;
        } catch (const std::system_error&) {
            // No thread to be had: given back here.
        }
    }
    release_in_parts(std::move(items));
}

}  // namespace tarvik
