#pragma once
// Locks that remember a fatal failure: when an exception unwinds through a holder, the lock is
// poisoned, and every later attempt to take it fails with the lock's own text instead of
// handing out state that may be half changed.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace tarvik {

struct LockPoisoned : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <class T>
class Guarded {
public:
    class Guard {
    public:
        Guard(Guarded& g) : g_(&g), lock_(claim(g)), exceptions_(std::uncaught_exceptions()) {
            g_->owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
            if (g_->poisoned_) {
                g_->owner_.store({}, std::memory_order_relaxed);
                throw LockPoisoned(g_->poison_text_);
            }
        }
        Guard(Guard&& o) noexcept : g_(std::exchange(o.g_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!g_ || !lock_.owns_lock()) return;
            if (std::uncaught_exceptions() > exceptions_) g_->poisoned_ = true;
            g_->owner_.store({}, std::memory_order_relaxed);
        }
        T& operator*() const { return g_->value_; }
        T* operator->() const { return &g_->value_; }

    private:
        Guarded* g_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guarded(std::string poison_text, T value) : value_(std::move(value)), poison_text_(std::move(poison_text)) {}
    Guard lock() { return Guard(*this); }

private:
    // Taking the lock a second time on the thread that holds it would wait forever: stop
    // at once, naming the lock, instead.
    static std::unique_lock<std::mutex> claim(Guarded& g) {
        if (g.owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            std::fprintf(stderr, "tarvik: a lock taken twice on one thread (%s)\n", g.poison_text_.c_str());
            std::abort();
        }
        return std::unique_lock<std::mutex>(g.mu_);
    }

    std::atomic<std::thread::id> owner_{};
    std::mutex mu_;
    T value_;
    bool poisoned_ = false;
    std::string poison_text_;
};

template <class T>
class RwGuarded {
public:
    class ReadGuard {
    public:
        ReadGuard(RwGuarded& g) : g_(&g), lock_(g.mu_) {
            if (g_->poisoned_) throw LockPoisoned(g_->poison_text_);
        }
        const T& operator*() const { return g_->value_; }
        const T* operator->() const { return &g_->value_; }

    private:
        RwGuarded* g_;
        std::shared_lock<std::shared_mutex> lock_;
    };
    class WriteGuard {
    public:
        WriteGuard(RwGuarded& g) : g_(&g), lock_(g.mu_), exceptions_(std::uncaught_exceptions()) {
            if (g_->poisoned_) throw LockPoisoned(g_->poison_text_);
        }
        ~WriteGuard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) g_->poisoned_ = true;
        }
        T& operator*() const { return g_->value_; }
        T* operator->() const { return &g_->value_; }

    private:
        RwGuarded* g_;
        std::unique_lock<std::shared_mutex> lock_;
        int exceptions_;
    };

    RwGuarded(std::string poison_text, T value) : value_(std::move(value)), poison_text_(std::move(poison_text)) {}
    ReadGuard read() { return ReadGuard(*this); }
    WriteGuard write() { return WriteGuard(*this); }

private:
    std::shared_mutex mu_;
    T value_;
    bool poisoned_ = false;
    std::string poison_text_;
};

}  // namespace tarvik
