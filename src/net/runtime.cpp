#include "net/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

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

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>()) {
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i)
        impl_->threads.emplace_back([this] { run_guarded(impl_->io, [](auto& io) { io.run(); }); });
    impl_->serial_thread = std::thread(
        [this] { run_guarded(impl_->serial_io, [this](auto& io) { run_serial(io, impl_->serial_posted); }); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    impl_->work.reset();
    impl_->serial_work.reset();
    impl_->io.stop();
    impl_->serial_io.stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
    impl_->threads.clear();
    if (impl_->serial_thread.joinable()) impl_->serial_thread.join();
}

void Runtime::post(Task t) { boost::asio::post(impl_->io, std::move(t)); }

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
