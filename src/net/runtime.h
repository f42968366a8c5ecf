#pragma once
// The one asynchronous runtime: an I/O context with a small worker pool that runs the servers,
// timers and background commands.
#include <chrono>
#include <functional>
#include <memory>

namespace tarvik::net {

using Task = std::function<void()>;
using Executor = std::function<void(Task)>;

class Runtime {
public:
    explicit Runtime(unsigned threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void post(Task t);
    // An executor that runs its tasks one after the other, in order, on the runtime's one serial thread.
    Executor serial_executor();
    Executor pool_executor();
    // Runs `t` after `first`, then every `period`, until the returned handle is dropped.
    std::shared_ptr<void> every(std::chrono::milliseconds first, std::chrono::milliseconds period, Task t);
    // Runs `t` once on the pool after `wait`; nothing waits meanwhile (dropped if the runtime stops).
    void after(std::chrono::milliseconds wait, Task t);
    void stop();

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik::net
