#pragma once
// Files the user chose in the window's own file dialog, each kept under a one-time handle: the
// page holds only the handle, so it can never name a file of its own choosing.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvik {

class ChosenFiles {
public:
    using Clock = std::chrono::steady_clock;
    // A choice not used by then is forgotten; so is the oldest past this many.
    static constexpr auto kLifetime = std::chrono::minutes(15);
    static constexpr std::size_t kMostKept = 32;

    // A fresh random handle for the path.
    std::string add(std::filesystem::path path, Clock::time_point now = Clock::now());
    // The path, once: the handle is spent by the first take.
    std::optional<std::filesystem::path> take(std::string_view handle, Clock::time_point now = Clock::now());

private:
    struct Choice {
        std::filesystem::path path;
        Clock::time_point at;
    };
    void drop_stale(Clock::time_point now);

    std::mutex mu_;
    std::unordered_map<std::string, Choice> choices_;
};

// The process's one set: there is one window, and its dialog serves every state it shows.
ChosenFiles& chosen_files();

}  // namespace tarvik
