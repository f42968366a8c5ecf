#pragma once
// Failed sign-ins counted per account and per address (the caller's peer for REST, the window
// for the page), in memory only. From the fifth attempt in a row that has not succeeded, the
// reply waits; from the tenth, the account or address is refused for a while. A success
// clears its account's count; a count ends by itself once no attempt came for the lock-out's
// length.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"

namespace tarvik {

struct SignInLimits {
    int slow_from = 5;
    int refuse_from = 10;
    std::chrono::milliseconds delay{1000};
    std::chrono::seconds lockout{15 * 60};
    std::size_t max_entries = 10'000;
};

class SignInThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Limits = SignInLimits;

    // What an attempt may do, asked before its password is checked. The attempt is counted
    // at once, so attempts sent side by side cannot all pass before the first one fails.
    struct Admission {
        bool refused = false;
        std::chrono::seconds wait{};         // refused: for how long
        std::chrono::milliseconds delay{};   // admitted: how long its reply waits, whatever the result
        bool last_try = false;               // admitted: a failure now locks the account or address out
    };

    explicit SignInThrottle(Limits limits = {}, Clock clock = std::chrono::steady_clock::now);

    Admission admit(std::string_view account, std::string_view address);
    // The attempt admitted for these keys succeeded: the account starts over, and the address
    // forgets this attempt.
    void succeeded(std::string_view account, std::string_view address);

    const Limits& limits() const { return limits_; }
    std::size_t entries() const;

private:
    struct Entry {
        int attempts = 0;
        std::chrono::steady_clock::time_point last{};
        std::chrono::steady_clock::time_point locked_until{};
    };
    Entry& entry(const std::string& key, std::chrono::steady_clock::time_point now);
    void make_room(std::chrono::steady_clock::time_point now);

    Limits limits_;
    Clock clock_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
};

// "Слишком много неудачных попыток входа. Повторите через N мин.", N rounded up.
std::string sign_in_refusal_text(std::chrono::seconds wait);
AppError sign_in_refusal(std::chrono::seconds wait);  // the same text with its code and the minutes

}  // namespace tarvik
