#pragma once
// Runs `f` on the thread the page's commands run on and waits for it, so that a bare baseline
// meets the same CPU as the command it is set against: on a machine whose CPUs differ in
// speed, a scan of 50 ms on two different threads can differ by half.
#include <future>

#include "net/runtime.h"

namespace tarvik::bench {

template <class F>
void on_commands(net::Runtime& rt, F&& f) {
    std::promise<void> done;
    rt.serial_executor()([&] {
        f();
        done.set_value();
    });
    done.get_future().get();
}

}  // namespace tarvik::bench
