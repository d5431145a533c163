// The MySQL pool's limit: how many threads are in connection scopes at once. Included by mysql_database.hpp only.
#pragma once

#include "toolkit/toolkit.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vx::mysql {

// A thread waiting for room checks for signals (Ctrl-C) this often.
constexpr double WAIT_SLICE = 0.1;

// The calling thread, by a number no later thread gets (the OS reuses thread ids).
inline std::uint64_t thread_serial() {
    static std::atomic<std::uint64_t> last{0};
    thread_local const std::uint64_t mine = ++last;
    return mine;
}

inline double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Room for `slots` outermost scopes at once. A thread with a scope open
// already (nested, or a generator's left suspended) takes another connection
// without waiting for room: it could wait on itself, and its scopes are
// bounded by its own nesting. The mutex is held only while no Python code
// runs, and the interpreter is never waited for while holding it; a forked
// child takes a fresh() limit (a thread the child lacks may hold this one's).
class PoolLimit {
public:
    PoolLimit(long slots, double timeout, std::string full_text)
        : slots_(slots), timeout_(timeout), full_text_(std::move(full_text)) {}

    PoolLimit *fresh() const { return new PoolLimit(slots_, timeout_, full_text_); }

    // Before a scope entered on `thread` takes its connection: true when it
    // holds room (its thread's outermost scope), waited for at most the
    // time-out, then SQLAlchemy's TimeoutError.
    bool take(std::uint64_t thread) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = open_on_.find(thread);
            if (it != open_on_.end() && it->second > 0) return false;
            if (holders_ < slots_) {
                ++holders_;
                return true;
            }
        }
        const double until = now() + timeout_;
        for (;;) {
            bool got = false;
            const double left = until - now();
            {
                py::gil_scoped_release nogil;
                std::unique_lock<std::mutex> lock(mu_);
                got = room_.wait_for(lock, std::chrono::duration<double>(std::min(left, WAIT_SLICE)),
                                     [this] { return holders_ < slots_; });
                if (got) ++holders_;
            }
            if (got) return true;
            if (PyErr_CheckSignals() < 0) rethrow();
            if (left <= WAIT_SLICE) break;
        }
        raise_with(import_from("sqlalchemy.exc", "TimeoutError").ptr(), py::str(full_text_));
    }

    // The scope has its connection: it is open on `thread`.
    void opened(std::uint64_t thread) {
        std::lock_guard<std::mutex> lock(mu_);
        ++open_on_[thread];
    }

    // The scope is left, on whatever thread: one scope entered on `thread` less.
    void left(std::uint64_t thread) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = open_on_.find(thread);
        if (it != open_on_.end() && --it->second == 0) open_on_.erase(it);
    }

    // The room a take() returned true for, once its connection is back.
    void give() {
        std::lock_guard<std::mutex> lock(mu_);
        --holders_;
        room_.notify_one();
    }

    // The room taken for a scope, given back when the holder goes unless the
    // scope keeps it: on an error, and on a thread the interpreter ends too,
    // since giving it back touches nothing of Python.
    class Held {
    public:
        Held(PoolLimit *limit, bool holds) : limit_(holds ? limit : nullptr) {}
        Held(const Held &) = delete;
        Held &operator=(const Held &) = delete;
        ~Held() {
            if (limit_) limit_->give();
        }
        void keep() { limit_ = nullptr; }

    private:
        PoolLimit *limit_;
    };

private:
    std::mutex mu_;
    std::condition_variable room_;
    std::unordered_map<std::uint64_t, long> open_on_;  // scopes open, by thread_serial() of the one that entered them
    long holders_ = 0;                                  // scopes holding room
    const long slots_;                                  // pool_size + max_overflow
    const double timeout_;                              // pool_timeout: seconds a scope waits for room
    const std::string full_text_;                       // the error when it waited that long
};

}  // namespace vx::mysql
