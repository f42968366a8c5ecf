/*
 * Formats a message, prints it to stderr as one line prefixed "tarvik: " and flushes it; debug
 * lines first pass a switch read from the environment.
 */
#pragma once
// Diagnostics on the standard error stream: warnings always, details when TARVIK_LOG=debug.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace tarvik {

inline bool debug_logging() {
    // Read once, on the first call; a later change of the variable has no effect.
    static const bool on = [] {
        const char* v = std::getenv("TARVIK_LOG");
        return v && std::string_view(v) == "debug";
    }();
    return on;
}

template <class... A>
void log_warn(fmt::format_string<A...> f, A&&... a) {
    fmt::print(stderr, "tarvik: {}\n", fmt::format(f, std::forward<A>(a)...));
    std::fflush(stderr);
}

template <class... A>
void log_debug(fmt::format_string<A...> f, A&&... a) {
    if (!debug_logging()) return;
    fmt::print(stderr, "tarvik: {}\n", fmt::format(f, std::forward<A>(a)...));
    std::fflush(stderr);
}

}  // namespace tarvik
