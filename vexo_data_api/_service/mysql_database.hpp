// The MySQL database object: connection scopes over SQLAlchemy's pool, with
// the pool's limit, time-outs and fork safety. Included by _host.cpp only.
#pragma once

#include "host/read_sql.hpp"
#include "host/seconds.hpp"
#include "seams/pymysql.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vx::mysql {

// Seconds after which a pooled connection is replaced.
constexpr int POOL_RECYCLE = 3600;
// Scopes that follow each other closely (the queries of one formula) take a
// connection a previous scope left, without the pool's ping; after this long
// idle a connection goes back to the pool, whose checkout pings it.
constexpr double REUSE_SECONDS = 1.0;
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

// Connections a forked child inherited: never used, closed or even freed there
// (freeing one would roll back or close it on the socket the parent still uses).
inline py::list &inherited() {
    static py::list *kept = new py::list();  // deliberately leaked
    return *kept;
}

// Closes `conn`'s socket without waiting for any reply: for a connection the
// server dropped or stopped answering on, or one that must not be reused.
inline void discard(py::handle conn) {
    try {
        conn.attr("invalidate")();
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
    }
}

// Ends the transaction of a scope: what it did not commit is rolled back, on
// the server too when it ran through the driver.
inline void roll_back(py::handle conn) {
    if (truthy(conn.attr("in_transaction")()))
        conn.attr("rollback")();
    else
        conn.attr("connection").attr("dbapi_connection").attr("rollback")();
}

// Scope state shared by all threads. `idle_`, `open_on_`, `holders_` and
// `epoch_` are guarded by `sync_->mu`: Python objects are only moved while it
// is held (no reference dropped, so no Python code runs), and the interpreter
// is never waited for while holding it. `sync_`, `pid_`, `reset_for_` and
// `resetting_` are guarded by the GIL; in a forked child `after_fork` rewrites
// them all with the GIL alone (a thread the child does not have may hold the
// parent's mutex), before any thread of the child gets past it.
// `sync_->hand_back` orders connections going back to the pool after close()
// empties it.
class Database {
public:
    Database(py::object engine, std::string shown, long pool_size, long max_overflow, double pool_timeout,
             std::string full_text)
        : engine_(std::move(engine)), shown_(std::move(shown)), pool_size_(pool_size),
          slots_(max_overflow > LONG_MAX - pool_size ? LONG_MAX : pool_size + max_overflow),
          pool_timeout_(pool_timeout), full_text_(std::move(full_text)) {}

    ~Database() {
        if (!seams::python_usable()) return;  // freed by a thread the interpreter ends: left as it is
        const bool parent = pid_ == getpid();
        try {
            if (parent)
                drop_idle();
            else
                after_fork();  // the parent's connections are kept, not closed
        } VX_WAIT_IF_THREAD_ENDS catch (...) {  // an exit exception while the object is freed: nowhere to go
            PyErr_Clear();
        }
        if (parent) delete sync_;
    }

    const std::string &shown() const { return shown_; }

    // A connection for a scope entered on `thread`; `holds_slot` tells
    // whether the scope counts against the pool's limit.
    py::object open(std::uint64_t thread, bool &holds_slot, unsigned long &epoch) {
        after_fork();
        {
            std::lock_guard<std::mutex> lock(sync_->mu);
            // A thread with a scope open already (nested, or a generator's
            // left suspended) takes another connection without waiting for
            // room: it could wait on itself, and its scopes are bounded by
            // its own nesting.
            auto it = open_on_.find(thread);
            holds_slot = it == open_on_.end() || it->second == 0;
        }
        if (holds_slot) take_slot();
        py::object conn;
        try {
            conn = take_connection(epoch);
        } catch (...) {
            if (holds_slot) give_slot();
            throw;
        }
        std::lock_guard<std::mutex> lock(sync_->mu);
        ++open_on_[thread];
        return conn;
    }

    // Ends the scope that `open` gave `conn`, on whatever thread: its
    // transaction is rolled back and the connection kept for the next scope,
    // or closed when it is broken or was opened before close().
    void end(py::object conn, std::uint64_t thread, bool holds_slot, unsigned long epoch) {
        left_on(thread);
        try {
            finish(std::move(conn), epoch);
        } catch (...) {
            if (holds_slot) give_slot();
            throw;
        }
        if (holds_slot) give_slot();
    }

    // Ends a scope that was entered and dropped without being left: its
    // connection, in whatever state, is closed rather than reused.
    void abandon(py::object conn, std::uint64_t thread, bool holds_slot) {
        left_on(thread);
        if (holds_slot) give_slot();
        discard(conn);
    }

    // Closes the connections held idle and the pool's; scopes still open
    // close theirs when they end. Later scopes open new connections.
    void close() {
        after_fork();
        HandBack order(sync_);
        engine_.attr("pool").attr("dispose")();
        drop_idle();  // then the epoch: a scope that reads the new one takes its connection after
    }

    // A forked child starts with no connection: what the parent opened stays
    // the parent's, and the engine's pool is replaced without closing its
    // sockets.
    void after_fork() {
        const pid_t pid = getpid();
        while (pid_ != pid && reset_for_ == pid) {  // another thread of the child is at it
            if (resetting_ == thread_serial())  // or this one, which runs a finaliser meanwhile
                raise(PyExc_RuntimeError, "MysqlDatabase used by a finaliser while a forked child replaces its pool");
            py::gil_scoped_release nogil;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (pid_ == pid) return;
        // No Python code runs from the check above to dispose. The parent's
        // locks may be held by a thread the child does not have: left be.
        reset_for_ = pid;
        resetting_ = thread_serial();
        sync_ = new Sync();
        for (auto &entry : idle_) inherited().append(std::move(entry.first));
        idle_.clear();
        open_on_.clear();
        holders_ = 0;
        ++epoch_;
        try {
            engine_.attr("dispose")("close"_a = false);
        } catch (...) {
            reset_for_ = 0;  // the next call starts over
            throw;
        }
        pid_ = pid;
    }

private:
    struct Sync {
        std::mutex mu;
        std::condition_variable room;
        std::recursive_mutex hand_back;  // held with the GIL, taken without; again by a finaliser run meanwhile
    };

    struct HandBack {
        std::unique_lock<std::recursive_mutex> lock;
        explicit HandBack(Sync *sync) {
            py::gil_scoped_release nogil;
            lock = std::unique_lock<std::recursive_mutex>(sync->hand_back);
        }
    };

    // One scope entered on `thread` less.
    void left_on(std::uint64_t thread) {
        std::lock_guard<std::mutex> lock(sync_->mu);
        auto it = open_on_.find(thread);
        if (it != open_on_.end() && --it->second == 0) open_on_.erase(it);
    }

    void take_slot() {
        Sync *sync = sync_;
        {
            std::lock_guard<std::mutex> lock(sync->mu);
            if (holders_ < slots_) {
                ++holders_;
                return;
            }
        }
        const double until = now() + pool_timeout_;
        for (;;) {
            bool got = false;
            const double left = until - now();
            {
                py::gil_scoped_release nogil;
                std::unique_lock<std::mutex> lock(sync->mu);
                got = sync->room.wait_for(lock, std::chrono::duration<double>(std::min(left, WAIT_SLICE)),
                                          [this] { return holders_ < slots_; });
                if (got) ++holders_;
            }
            if (got) return;
            if (PyErr_CheckSignals() < 0) rethrow();
            if (left <= WAIT_SLICE) break;
        }
        raise_with(import_from("sqlalchemy.exc", "TimeoutError").ptr(), py::str(full_text_));
    }

    void give_slot() {
        std::lock_guard<std::mutex> lock(sync_->mu);
        --holders_;
        sync_->room.notify_one();
    }

    // A connection, and the epoch read before it was taken.
    py::object take_connection(unsigned long &epoch) {
        const double t = now();
        py::object conn;
        std::vector<py::object> stale;
        {
            std::lock_guard<std::mutex> lock(sync_->mu);
            epoch = epoch_;
            for (auto i = idle_.size(); i-- > 0;) {  // newest first
                if (t - idle_[i].second > REUSE_SECONDS) {
                    stale.push_back(std::move(idle_[i].first));
                    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
                } else if (!conn) {
                    conn = std::move(idle_[i].first);
                    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
        }
        // Rolled back when they were left, and the pool does not reset
        // connections: handing them back sends nothing to the server.
        for (auto &c : stale) hand_back(std::move(c), epoch);
        if (!conn) conn = engine_.attr("connect")();
        return conn;
    }

    // Puts a connection of a scope that saw `epoch` back in the pool, or
    // closes it when close() has emptied the pool since.
    void hand_back(py::object conn, unsigned long epoch) {
        HandBack order(sync_);
        if (same_epoch(epoch))
            conn.attr("close")();
        else
            discard(conn);
    }

    void finish(py::object conn, unsigned long epoch) {
        if (truthy(conn.attr("closed"))) {  // closed in the scope: back in the pool already
            HandBack order(sync_);
            if (!same_epoch(epoch)) engine_.attr("pool").attr("dispose")();  // perhaps after close() emptied it
            return;
        }
        bool keep = !truthy(conn.attr("invalidated")) && same_epoch(epoch);
        if (keep) {
            try {
                roll_back(conn);
            } catch (py::error_already_set &e) {
                if (!is_exception(e)) {
                    discard(conn);
                    throw;
                }
                keep = false;
            }
        }
        if (!keep) {
            // A connection the server dropped or stopped answering on: the
            // idle ones are not waited on for it again.
            if (same_epoch(epoch)) drop_idle();
            discard(conn);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(sync_->mu);
            if (epoch == epoch_ && static_cast<long>(idle_.size()) < pool_size_) {
                idle_.emplace_back(std::move(conn), now());
                return;
            }
        }
        hand_back(std::move(conn), epoch);
    }

    bool same_epoch(unsigned long epoch) {
        std::lock_guard<std::mutex> lock(sync_->mu);
        return epoch == epoch_;
    }

    // Closes the idle connections; scopes open now close theirs when they end.
    void drop_idle() {
        std::vector<std::pair<py::object, double>> idle;
        {
            std::lock_guard<std::mutex> lock(sync_->mu);
            ++epoch_;
            idle.swap(idle_);
        }
        for (auto &entry : idle) discard(entry.first);
    }

    const py::object engine_;
    const std::string shown_;      // repr, password masked
    const long pool_size_;         // also the most connections kept idle here
    const long slots_;             // pool_size + max_overflow: outermost scopes open at once
    const double pool_timeout_;    // seconds a scope waits for room
    const std::string full_text_;  // the error when it waited that long
    Sync *sync_ = new Sync();
    std::vector<std::pair<py::object, double>> idle_;  // (connection, when it was left), newest last
    std::unordered_map<std::uint64_t, long> open_on_;   // scopes open, by thread_serial() of the one that entered them
    long holders_ = 0;                                  // scopes holding room in the pool's limit
    unsigned long epoch_ = 0;  // advanced when the connections open may not be kept
    pid_t pid_ = getpid();  // the process that opened the connections held
    pid_t reset_for_ = pid_;  // the process after_fork is resetting the state for, or did
    std::uint64_t resetting_ = 0;  // thread_serial() of the thread doing it
};

// One `with db.with_conn() as conn:` scope: it owns the connection it opened
// and ends exactly that, on whatever thread it is left.
struct Scope {
    std::shared_ptr<Database> db;
    py::object conn;  // while open
    std::uint64_t thread = 0;
    bool holds_slot = false;
    unsigned long epoch = 0;
    pid_t pid = 0;

    Scope() = default;
    Scope(Scope &&) = default;
    Scope &operator=(Scope &&) = default;
    ~Scope() {
        if (!conn || !seams::python_usable()) return;
        try {
            if (pid == getpid())
                db->abandon(std::move(conn), thread, holds_slot);
            else
                inherited().append(std::move(conn));
        } VX_WAIT_IF_THREAD_ENDS catch (...) {  // an exit exception while the scope is freed: nowhere to go
            PyErr_Clear();
        }
    }

    py::object enter() {
        if (conn) raise(PyExc_RuntimeError, "this connection scope is open already");
        thread = thread_serial();
        conn = db->open(thread, holds_slot, epoch);
        pid = getpid();
        return conn;
    }

    bool exit() {
        if (!conn) raise(PyExc_RuntimeError, "this connection scope is not open");
        py::object c = std::move(conn);
        if (pid != getpid()) {  // entered before a fork, left in the child
            db->after_fork();
            inherited().append(c);
            return false;
        }
        db->end(std::move(c), thread, holds_slot, epoch);
        return false;
    }
};

}  // namespace vx::mysql
