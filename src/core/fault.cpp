/*
 * Walks the comma-separated specs in an environment variable and acts on the first one that names
 * the given point. Passes are counted per point under a mutex, so a step can be cut short on a
 * chosen pass.
 */
#include "core/fault.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace tarvik {

bool fault_at(std::string_view point) {
    // Read at every point: these are a few file steps, never a loop.
    const char* v = std::getenv("TARVIK_FAULT_AT");
    if (!v) return false;
    std::string_view specs(v);
    while (!specs.empty()) {
        auto comma = specs.find(',');
        std::string_view spec = specs.substr(0, comma);
        specs = comma == std::string_view::npos ? std::string_view() : specs.substr(comma + 1);
        auto first = spec.find(':');
        if (first == std::string_view::npos || spec.substr(0, first) != point) continue;
        std::string_view action = spec.substr(first + 1);
        long nth = 1;
        if (auto second = action.find(':'); second != std::string_view::npos) {
            std::string_view n = action.substr(second + 1);
            // When no number can be read, from_chars leaves nth at 1, which means the first pass.
            std::from_chars(n.data(), n.data() + n.size(), nth);
            action = action.substr(0, second);
        }
        // Passes are counted from the moment the variable took its value.
        static std::mutex mu;
        static std::string counted_for;
        static std::map<std::string, long, std::less<>> hits;
        long seen = 0;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (counted_for != v) {
                counted_for = v;
                hits.clear();
            }
            seen = ++hits[std::string(point)];
        }
        // Only the pass equal to nth acts: with "p:fail:2" the first call returns false, the
        // second true and the third false again.
        if (seen != nth) return false;
        if (action == "kill") ::kill(::getpid(), SIGKILL);
        return action == "fail";
    }
    return false;
}

}  // namespace tarvik
