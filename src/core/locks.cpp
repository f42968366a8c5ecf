#include "core/locks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tarvik {

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
    const void* lock;
    LockRank rank;
    Clock::time_point taken;
};

// The longest the database was held since it was last read, in nanoseconds.
std::atomic<std::int64_t> g_longest_database_hold{0};

// A guard is given back on the thread that took it (guards do not cross threads).
thread_local std::vector<Held> t_held;

bool holds_rank(LockRank rank) {
    return std::ranges::any_of(t_held, [rank](const Held& h) { return h.rank == rank; });
}

[[noreturn]] void stop(const char* what, const std::string& name) {
    std::fprintf(stderr, "tarvik: %s (%s)\n", what, name.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

namespace lock_detail {

bool held(const void* lock) {
    return std::ranges::any_of(t_held, [lock](const Held& h) { return h.lock == lock; });
}

void check_claim(const void* lock, LockRank rank, const std::string& name) {
    if (held(lock)) stop("a lock taken twice on one thread", name);
    if (rank == LockRank::Database && holds_rank(LockRank::Configuration))
        stop("the database taken while the configuration is held: take the database first", name);
}

void note_taken(const void* lock, LockRank rank) {
    t_held.push_back({lock, rank, rank == LockRank::Database ? Clock::now() : Clock::time_point{}});
}

void note_given_back(const void* lock) {
    for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
        if (it->lock == lock) {
            if (it->rank == LockRank::Database) {
                const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - it->taken).count();
                std::int64_t seen = g_longest_database_hold.load(std::memory_order_relaxed);
                while (ns > seen && !g_longest_database_hold.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
                }
            }
            t_held.erase(std::next(it).base());
            return;
        }
    }
}

}  // namespace lock_detail

std::chrono::nanoseconds take_longest_database_hold() {
    return std::chrono::nanoseconds(g_longest_database_hold.exchange(0, std::memory_order_relaxed));
}

bool database_held_by_this_thread() { return holds_rank(LockRank::Database); }

namespace {
thread_local const char* t_no_waits = nullptr;
}  // namespace

void forbid_waits_on_this_thread(const char* thread) { t_no_waits = thread; }

void assert_database_not_held(const char* wait) {
    if (database_held_by_this_thread()) stop("the database held while waiting on the network or a program", wait);
    // Said, not stopped: the wait still ends by its own bound, but meanwhile every call that
    // thread serves waits too, which is the fault to mend.
    if (t_no_waits) std::fprintf(stderr, "tarvik: %s on %s, which others wait behind\n", wait, t_no_waits);
}

}  // namespace tarvik
