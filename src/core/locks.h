#pragma once
// Locks that remember a fatal failure: when an exception unwinds through a holder, the lock is
// poisoned, and every later attempt to take it fails with the lock's own text instead of
// handing out state that may be half changed.
//
// Each thread keeps the list of the locks it holds, so a lock taken again on the thread that
// holds it, the database taken under the configuration, or a network wait begun while the
// database is held stops the program at once, naming the lock, instead of waiting forever or
// stalling every other command for as long as the wait lasts.
#include <chrono>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace tarvik {

// The one exception an operation meets on purpose (a declaration that contradicts itself stops
// the registry's build at the start with a logic_error). A lock is poisoned only while an
// exception unwinds through its holder, so taking it again carries that unwinding on to the
// boundary that already catches it (the page's dispatcher and the REST frame answer the call
// with the text, discovery stops) rather than making every taker of every lock handle a Result.
struct LockPoisoned : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The locks whose order is asserted: the database before the configuration, never the other
// way round. Every other lock is Plain.
enum class LockRank : unsigned char { Plain, Database, Configuration };

namespace lock_detail {
bool held(const void* lock);
// Stops the program when `lock` is held by this thread already, or when it is the database
// and this thread holds the configuration.
void check_claim(const void* lock, LockRank rank, const std::string& name);
void note_taken(const void* lock, LockRank rank);
void note_given_back(const void* lock);
}  // namespace lock_detail

// The longest any thread held a lock of the database rank since the last call (or the start),
// which starts the count again: a cheap figure for finding long holds under load.
std::chrono::nanoseconds take_longest_database_hold();

// Whether this thread holds a lock of the database rank.
bool database_held_by_this_thread();
// Called at the start of every network or browser wait (`wait` names it): stops the program
// with a message when this thread holds the database, and says so on stderr when it is a
// thread that must not wait (see forbid_waits_on_this_thread).
void assert_database_not_held(const char* wait);
// Marks this thread as one that others wait behind (the page's serial thread, the threads that
// answer HTTP), named `thread`, so a wait begun on it is reported.
void forbid_waits_on_this_thread(const char* thread);

template <class T>
class Guarded {
public:
    class Guard {
    public:
        Guard(Guarded& g) : g_(&g), lock_(claim(g)), exceptions_(std::uncaught_exceptions()) {
            lock_detail::note_taken(g_, g_->rank_);
            if (g_->poisoned_) {
                lock_detail::note_given_back(g_);
                throw LockPoisoned(g_->poison_text_);
            }
        }
        Guard(Guard&& o) noexcept : g_(std::exchange(o.g_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!g_ || !lock_.owns_lock()) return;
            if (std::uncaught_exceptions() > exceptions_) g_->poisoned_ = true;
            lock_detail::note_given_back(g_);
        }
        T& operator*() const { return g_->value_; }
        T* operator->() const { return &g_->value_; }

    private:
        Guarded* g_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guarded(std::string poison_text, T value, LockRank rank = LockRank::Plain)
        : value_(std::move(value)), poison_text_(std::move(poison_text)), rank_(rank) {}
    Guard lock() { return Guard(*this); }
    bool held_by_this_thread() const { return lock_detail::held(this); }

private:
    static std::unique_lock<std::mutex> claim(Guarded& g) {
        lock_detail::check_claim(&g, g.rank_, g.poison_text_);
        return std::unique_lock<std::mutex>(g.mu_);
    }

    std::mutex mu_;
    T value_;
    bool poisoned_ = false;
    std::string poison_text_;
    LockRank rank_;
};

// Readers share it, a writer has it alone. Either kind taken again on a thread that holds it
// (a second write(), a read() under a write() or the other way round) would wait forever or is
// undefined: it stops the program like Guarded does.
template <class T>
class RwGuarded {
public:
    class ReadGuard {
    public:
        ReadGuard(RwGuarded& g) : g_(&g), lock_(claim_shared(g)) {
            lock_detail::note_taken(g_, g_->rank_);
            if (g_->poisoned_) {
                lock_detail::note_given_back(g_);
                throw LockPoisoned(g_->poison_text_);
            }
        }
        ReadGuard(ReadGuard&& o) noexcept : g_(std::exchange(o.g_, nullptr)), lock_(std::move(o.lock_)) {}
        ReadGuard& operator=(ReadGuard&&) = delete;
        ~ReadGuard() {
            if (g_ && lock_.owns_lock()) lock_detail::note_given_back(g_);
        }
        const T& operator*() const { return g_->value_; }
        const T* operator->() const { return &g_->value_; }

    private:
        RwGuarded* g_;
        std::shared_lock<std::shared_mutex> lock_;
    };
    class WriteGuard {
    public:
        WriteGuard(RwGuarded& g) : g_(&g), lock_(claim(g)), exceptions_(std::uncaught_exceptions()) {
            lock_detail::note_taken(g_, g_->rank_);
            if (g_->poisoned_) {
                lock_detail::note_given_back(g_);
                throw LockPoisoned(g_->poison_text_);
            }
        }
        WriteGuard(WriteGuard&& o) noexcept
            : g_(std::exchange(o.g_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard() {
            if (!g_ || !lock_.owns_lock()) return;
            if (std::uncaught_exceptions() > exceptions_) g_->poisoned_ = true;
            lock_detail::note_given_back(g_);
        }
        T& operator*() const { return g_->value_; }
        T* operator->() const { return &g_->value_; }

    private:
        RwGuarded* g_;
        std::unique_lock<std::shared_mutex> lock_;
        int exceptions_;
    };

    RwGuarded(std::string poison_text, T value, LockRank rank = LockRank::Plain)
        : value_(std::move(value)), poison_text_(std::move(poison_text)), rank_(rank) {}
    ReadGuard read() { return ReadGuard(*this); }
    WriteGuard write() { return WriteGuard(*this); }
    bool held_by_this_thread() const { return lock_detail::held(this); }

private:
    static std::shared_lock<std::shared_mutex> claim_shared(RwGuarded& g) {
        lock_detail::check_claim(&g, g.rank_, g.poison_text_);
        return std::shared_lock<std::shared_mutex>(g.mu_);
    }
    static std::unique_lock<std::shared_mutex> claim(RwGuarded& g) {
        lock_detail::check_claim(&g, g.rank_, g.poison_text_);
        return std::unique_lock<std::shared_mutex>(g.mu_);
    }

    std::shared_mutex mu_;
    T value_;
    bool poisoned_ = false;
    std::string poison_text_;
    LockRank rank_;
};

}  // namespace tarvik
