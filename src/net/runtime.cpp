#include "net/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/locks.h"
#include "net/runtime_impl.h"

namespace tarvik::net {

namespace {
// A moment of busy waiting that neither enters the kernel nor gives the processor away.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Commands often come in bursts (a form saves, then the page reads back): the serial thread keeps
// watching for a moment after each one rather than going to sleep and being woken for the next.
// The moment is a millisecond: the page's own work between two calls of a burst often takes a
// few hundred microseconds, and waking a sleeping thread costs tens of them on a virtual machine.
// It watches the count of posted tasks: polling the queue takes its lock, which the posting
// thread then waits for, and yielding hands the processor to whatever else runs, so on a busy
// machine the next command waited for a time slice of some other program.
void run_serial(boost::asio::io_context& io, const std::atomic<std::uint64_t>& posted) {
    using clock = std::chrono::steady_clock;
    constexpr auto kLinger = std::chrono::microseconds(1000);
    auto last = clock::now();
    while (!io.stopped()) {
        const std::uint64_t seen = posted.load(std::memory_order_acquire);
        if (io.poll_one() > 0) {
            last = clock::now();
            continue;
        }
        while (posted.load(std::memory_order_acquire) == seen && clock::now() - last < kLinger) spin_pause();
        if (posted.load(std::memory_order_acquire) == seen) {
            io.run_one();
            last = clock::now();
        }
    }
}

template <class Run>
void run_guarded(boost::asio::io_context& io, Run run) {
    for (;;) {
        try {
            run(io);
            return;
        } catch (const std::exception& e) {
            // A task that escapes with an exception must not take the worker down with it.
            std::fprintf(stderr, "tarvik: background task failed: %s\n", e.what());
        }
    }
}
}  // namespace

unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

RuntimeSizes runtime_sizes(unsigned cpus) {
    cpus = std::max(cpus, 1u);
    RuntimeSizes s;
    s.io = cpus >= 4 ? 2 : 1;
    s.workers = std::clamp(cpus, 2u, 8u);
    // Threads that wait cost a stack and no processor: enough that a few silent servers leave
    // room for the prints and the other waits, also on two processors.
    s.waits = std::clamp(2 * cpus, 32u, 64u);
    return s;
}

namespace {
void start_lane(Lane& lane, unsigned threads, const char* no_waits = nullptr) {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i)
        lane.threads.emplace_back([&lane, no_waits] {
            if (no_waits) forbid_waits_on_this_thread(no_waits);
            run_guarded(lane.io, [](auto& io) { io.run(); });
        });
}

void stop_lane(Lane& lane) {
    lane.work.reset();
    lane.io.stop();
}

void join_lane(Lane& lane) {
    for (auto& t : lane.threads)
        if (t.joinable()) t.join();
    lane.threads.clear();
}

RuntimeSizes with_workers(unsigned workers) {
    RuntimeSizes s = runtime_sizes(usable_cpus());
    s.workers = std::max(workers, 1u);
    return s;
}
}  // namespace

Runtime::Runtime(unsigned workers) : Runtime(with_workers(workers)) {}

Runtime::Runtime(RuntimeSizes sizes) : impl_(std::make_unique<Impl>()) {
    impl_->sizes = sizes;
    start_lane(impl_->io_lane, sizes.io, "an I/O thread");
    start_lane(impl_->workers, sizes.workers);
    start_lane(impl_->waits, sizes.waits);
    impl_->serial_thread = std::thread([this] {
        forbid_waits_on_this_thread("the page's serial thread");
        run_guarded(impl_->serial_io, [this](auto& io) { run_serial(io, impl_->serial_posted); });
    });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    // The servers first, so nothing new arrives while the rest ends.
    stop_lane(impl_->io_lane);
    join_lane(impl_->io_lane);
    impl_->serial_work.reset();
    impl_->serial_io.stop();
    stop_lane(impl_->workers);
    stop_lane(impl_->waits);
    if (impl_->serial_thread.joinable()) impl_->serial_thread.join();
    join_lane(impl_->workers);
    join_lane(impl_->waits);
}

const RuntimeSizes& Runtime::sizes() const { return impl_->sizes; }

void Runtime::post(Task t) { boost::asio::post(impl_->workers.io, std::move(t)); }

Executor Runtime::serial_executor() {
    return [this](Task t) {
        boost::asio::post(impl_->serial_io, std::move(t));
        // Counted once queued, so a thread that sees the count change finds the task there.
        impl_->serial_posted.fetch_add(1, std::memory_order_release);
    };
}

Executor Runtime::pool_executor() {
    return [this](Task t) { post(std::move(t)); };
}

Executor Runtime::wait_executor() {
    return [this](Task t) { boost::asio::post(impl_->waits.io, std::move(t)); };
}

namespace {
struct Repeating : std::enable_shared_from_this<Repeating> {
    Repeating(boost::asio::io_context& io, std::chrono::milliseconds p, Task t) : timer(io), period(p), task(std::move(t)) {}
    void arm(std::chrono::milliseconds after) {
        timer.expires_after(after);
        timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            self->task();
            self->arm(self->period);
        });
    }
    boost::asio::steady_timer timer;
    std::chrono::milliseconds period;
    Task task;
};
}  // namespace

std::shared_ptr<void> Runtime::every(std::chrono::milliseconds first, std::chrono::milliseconds period, Task t) {
    auto r = std::make_shared<Repeating>(impl_->io, period, std::move(t));
    r->arm(first);
    // Dropping the handle cancels the timer from its own executor.
    return std::shared_ptr<void>(r.get(), [r](void*) mutable {
        boost::asio::post(r->timer.get_executor(), [r] { r->timer.cancel(); });
    });
}

void Runtime::after(std::chrono::milliseconds wait, Task t) {
    auto timer = std::make_shared<boost::asio::steady_timer>(impl_->io, wait);
    timer->async_wait([timer, t = std::move(t)](const boost::system::error_code& ec) {
        if (!ec) t();
    });
}

}  // namespace tarvik::net
