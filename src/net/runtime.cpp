#include "net/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

#include "net/runtime_impl.h"

namespace tarvik::net {

namespace {
// Commands often come in bursts (a form saves, then the page reads back): the serial thread keeps
// polling for a moment after each one rather than going to sleep and being woken for the next.
void run_serial(boost::asio::io_context& io) {
    using clock = std::chrono::steady_clock;
    constexpr auto kLinger = std::chrono::microseconds(300);
    auto last = clock::now();
    while (!io.stopped()) {
        if (io.poll_one() > 0) {
            last = clock::now();
        } else if (clock::now() - last < kLinger) {
            std::this_thread::yield();
        } else {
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
    impl_->serial_thread = std::thread([this] { run_guarded(impl_->serial_io, run_serial); });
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
    return [this](Task t) { boost::asio::post(impl_->serial_io, std::move(t)); };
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

}  // namespace tarvik::net
