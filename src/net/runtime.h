#pragma once
// The one asynchronous runtime. Its threads are kept apart by what they may do:
//   - the I/O threads accept and answer HTTP and run the timers, and never block;
//   - the worker pool runs REST handlers, the page's long read-only lists and slow commands
//     (work that needs the database or the processor for a while);
//   - the pool for waits runs whatever waits on a browser or a server outside, with its own
//     bound and queue, so waits that hang hold none of the other threads;
//   - one serial thread runs the page's commands in order.
#include <chrono>
#include <functional>
#include <memory>

namespace tarvik::net {

using Task = std::function<void()>;
using Executor = std::function<void(Task)>;

// The processors this process may run on (its affinity mask), at least one.
unsigned usable_cpus();

struct RuntimeSizes {
    unsigned io = 1;
    unsigned workers = 2;
    unsigned waits = 4;
};
// The sizes for `cpus` processors: I/O 1 (2 from four processors), workers 2..8 by processors,
// waits 32..64 (twice the processors): its threads sleep, they do not compute.
RuntimeSizes runtime_sizes(unsigned cpus);

class Runtime {
public:
    // `workers` threads in the worker pool, the others sized for this process's processors.
    explicit Runtime(unsigned workers);
    explicit Runtime(RuntimeSizes sizes);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // On the worker pool.
    void post(Task t);
    // An executor that runs its tasks one after the other, in order, on the runtime's one serial thread.
    Executor serial_executor();
    Executor pool_executor();
    // The pool for waits: its tasks beyond its threads wait in its queue.
    Executor wait_executor();
    const RuntimeSizes& sizes() const;
    // Runs `t` on an I/O thread (so it must not block) after `first`, then every `period`, until
    // the returned handle is dropped.
    std::shared_ptr<void> every(std::chrono::milliseconds first, std::chrono::milliseconds period, Task t);
    // Runs `t` once on an I/O thread after `wait` (so it must not block); nothing waits
    // meanwhile (dropped if the runtime stops).
    void after(std::chrono::milliseconds wait, Task t);
    void stop();

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik::net
