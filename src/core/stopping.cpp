#include "core/stopping.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace tarvik {

namespace {
std::atomic<bool> g_stopping{false};

int event_fd() {
    static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}
}  // namespace

void begin_stop() {
    if (g_stopping.exchange(true)) return;
    // Never read back: once written it stays readable for every poll that follows.
    const std::uint64_t one = 1;
    if (event_fd() >= 0) (void)!::write(event_fd(), &one, sizeof one);
}

bool stopping() { return g_stopping.load(std::memory_order_relaxed); }

int stop_fd() { return event_fd(); }

}  // namespace tarvik
