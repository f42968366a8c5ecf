#pragma once
#include <cstdint>
#include <optional>

namespace tarvik::app {

struct RunOptions {
    bool serve = false;                 // browser on loopback instead of the desktop window
    std::optional<std::uint16_t> port;  // serve mode's port; any free one when absent
};

// Prints every command the page may call, one a line: its name, a tab, and "sync", "slow" or
// "wait".
int print_commands();

// Starts everything and runs until the window closes (or, in serve mode, until a signal).
int run(const RunOptions& opts);

}  // namespace tarvik::app
