#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

#include "net/runtime.h"

using namespace tarvik;

// The pools follow the processors the process may use, not the machine's.
TEST(RuntimeSizes, FollowTheProcessorsGiven) {
    struct Case {
        unsigned cpus, io, workers, waits;
    };
    const Case cases[] = {
        {1, 1, 2, 32}, {2, 1, 2, 32}, {4, 2, 4, 32}, {16, 2, 8, 32}, {24, 2, 8, 48}, {64, 2, 8, 64},
    };
    for (const auto& c : cases) {
        const net::RuntimeSizes s = net::runtime_sizes(c.cpus);
        EXPECT_EQ(s.io, c.io) << c.cpus;
        EXPECT_EQ(s.workers, c.workers) << c.cpus;
        EXPECT_EQ(s.waits, c.waits) << c.cpus;
    }
}

TEST(RuntimeSizes, UsableProcessorsAreTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(net::usable_cpus(), static_cast<unsigned>(CPU_COUNT(&all)));
    // A thread pinned to one processor (as `taskset -c 0` pins a process) counts one.
    unsigned pinned = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &all)) {
                CPU_SET(i, &one);
                break;
            }
        if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = net::usable_cpus();
    }).join();
    EXPECT_EQ(pinned, 1u);
}
