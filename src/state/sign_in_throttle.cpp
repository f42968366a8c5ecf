/*
 * Counts sign-in attempts in one table under two keys, the account and the address, and slows or
 * refuses them past set limits. admit() counts an attempt before its outcome is known, and
 * succeeded() takes that back, so an attempt never reported as successful stays counted as a
 * failure. Both work under mu_, which the private helpers expect to be held.
 */
#include "state/sign_in_throttle.h"

#include <algorithm>

#include <fmt/format.h>

namespace tarvik {

namespace {

// Account names are compared as the users table does (ASCII letters without case).
std::string account_key(std::string_view account) {
    // The prefix keeps an account apart from an address with the same text, as both share one
    // table.
    std::string key = "user:";
    for (char c : account) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return key;
}

std::string address_key(std::string_view address) { return "from:" + std::string(address); }

}  // namespace

SignInThrottle::SignInThrottle(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

std::size_t SignInThrottle::entries() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

SignInThrottle::Entry& SignInThrottle::entry(const std::string& key, std::chrono::steady_clock::time_point now) {
    Entry& e = entries_[key];
    // A zero locked_until means not locked. A locked entry starts afresh when its lock ends, an
    // unlocked one after a whole lockout without attempts.
    const bool locked = e.locked_until != std::chrono::steady_clock::time_point{};
    if (locked ? now >= e.locked_until : now - e.last >= limits_.lockout) e = Entry{};
    return e;
}

// The table stays bounded: counts gone quiet go first, then the oldest that is not locked out
// (a locked one only when nothing else is left).
void SignInThrottle::make_room(std::chrono::steady_clock::time_point now) {
    // The 2 is what one admit() can add, an account and an address: with max_entries 100, 98
    // entries pass and 99 are pruned.
    if (entries_.size() + 2 <= limits_.max_entries) return;
    std::erase_if(entries_, [&](const auto& kv) {
        const Entry& e = kv.second;
        return e.locked_until == std::chrono::steady_clock::time_point{} ? now - e.last >= limits_.lockout
                                                                         : now >= e.locked_until;
    });
    while (!entries_.empty() && entries_.size() + 2 > limits_.max_entries) {
        auto victim = entries_.begin();
        // false sorts before true, so unlocked entries go first, and among equals the one with the
        // oldest last attempt.
        auto rank = [now](const Entry& e) { return std::pair{e.locked_until > now, e.last}; };
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (rank(it->second) < rank(victim->second)) victim = it;
        entries_.erase(victim);
    }
}

SignInThrottle::Admission SignInThrottle::admit(std::string_view account, std::string_view address) {
    const auto now = clock_();
    std::lock_guard lk(mu_);
    make_room(now);
    // References into the map stay valid while nothing is erased.
    Entry* keys[] = {&entry(account_key(account), now), &entry(address_key(address), now)};
    Admission a;
    for (Entry* e : keys)
        if (e->locked_until > now) {
            a.refused = true;
            // Rounded up, so a lock with 200 ms left reports 1 s, not 0; the longer of two locks
            // counts.
            a.wait = std::max(a.wait, std::chrono::ceil<std::chrono::seconds>(e->locked_until - now));
        }
    // Returns before counting, so refused attempts neither add to the count nor prolong the lock.
    if (a.refused) return a;
    int attempts = 0;
    for (Entry* e : keys) {
        ++e->attempts;
        e->last = now;
        attempts = std::max(attempts, e->attempts);
        // Locked at once: attempts already admitted still finish, any later one is refused.
        if (e->attempts >= limits_.refuse_from) e->locked_until = now + limits_.lockout;
    }
    if (attempts >= limits_.slow_from) a.delay = limits_.delay;
    // With refuse_from 5, the fifth attempt is admitted with last_try set and the sixth is
    // refused.
    a.last_try = attempts >= limits_.refuse_from;
    return a;
}

void SignInThrottle::succeeded(std::string_view account, std::string_view address) {
    std::lock_guard lk(mu_);
    entries_.erase(account_key(account));
    auto it = entries_.find(address_key(address));
    if (it == entries_.end()) return;
    Entry& e = it->second;
    // The address gets back just this one attempt, so a success on one account doesn't clear
    // failures on others. A fifth of 5 drops to 4, which lifts the lock it set.
    e.attempts = std::max(0, e.attempts - 1);
    if (e.attempts < limits_.refuse_from) e.locked_until = {};
}

namespace {
// Rounds up to whole minutes, at least 1: 60 s gives 1, 61 s gives 2.
std::int64_t wait_minutes(std::chrono::seconds wait) { return std::max<std::int64_t>(1, (wait.count() + 59) / 60); }
}  // namespace

std::string sign_in_refusal_text(std::chrono::seconds wait) {
    return fmt::format("Слишком много неудачных попыток входа. Повторите через {} мин.", wait_minutes(wait));
}

AppError sign_in_refusal(std::chrono::seconds wait) {
    return validation_error(sign_in_refusal_text(wait)).with(err::sign_in_locked, {{"minutes", wait_minutes(wait)}});
}

}  // namespace tarvik
