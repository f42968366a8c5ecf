#pragma once
// Only for the few translation units that speak Asio directly.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "net/runtime.h"

namespace tarvik::net {

// A queue of tasks and the threads that take them.
struct Lane {
    explicit Lane(int hint) : io(hint) {}
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
};

struct Runtime::Impl {
    RuntimeSizes sizes;
    // The servers' sockets and the timers.
    Lane io_lane{BOOST_ASIO_CONCURRENCY_HINT_DEFAULT};
    boost::asio::io_context& io = io_lane.io;
    Lane workers{BOOST_ASIO_CONCURRENCY_HINT_DEFAULT};
    Lane waits{BOOST_ASIO_CONCURRENCY_HINT_DEFAULT};
    // Serial commands keep one thread of their own: handing each one to whichever pool thread
    // wakes first cost a cold start per command.
    boost::asio::io_context serial_io{1};
    // Counts the tasks posted there, so the serial thread can wait for the next one without
    // taking the queue's lock, which every post needs too.
    std::atomic<std::uint64_t> serial_posted{0};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> serial_work{serial_io.get_executor()};
    std::thread serial_thread;
};

}  // namespace tarvik::net
