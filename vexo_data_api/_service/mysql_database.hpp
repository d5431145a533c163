// The MySQL database object: connection scopes over SQLAlchemy's pool, its
// connections kept between scopes and closed by close(). Included by
// _host.cpp only, after the pool's limit (pool_limit.hpp) and the fork reset
// (fork_reset.hpp) it is made of.
#pragma once

#include "host/read_sql.hpp"
#include "host/seconds.hpp"
#include "seams/pymysql.hpp"

#include <unistd.h>

#include <climits>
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

// Scope state shared by all threads. `idle_`, `set_aside_` and `epoch_` are
// guarded by `sync_->mu`: Python objects are only moved while it is held (no
// reference dropped, so no Python code runs), and the interpreter is never
// waited for while holding it. `sync_`, `limit_`, `fork_` and the pool work
// notes are guarded by the GIL; in a forked child `after_fork` replaces them
// with the GIL alone (a thread the child does not have may hold the parent's
// mutexes), before any thread of the child gets past it. `sync_->hand_back`
// orders connections going back to the pool after close() empties it.
class Database {
public:
    Database(py::object engine, std::string shown, long pool_size, long max_overflow, double pool_timeout,
             std::string full_text)
        : engine_(std::move(engine)), shown_(std::move(shown)), pool_size_(pool_size),
          limit_(new PoolLimit(max_overflow > LONG_MAX - pool_size ? LONG_MAX : pool_size + max_overflow,
                               pool_timeout, std::move(full_text))) {}

    ~Database() {
        if (!seams::python_usable()) return;  // freed by a thread the interpreter ends: left as it is
        const bool parent = fork_.in_owner();
        try {
            if (parent)
                drop_idle();
            else
                after_fork();  // the parent's connections are kept, not closed
        } VX_WAIT_IF_THREAD_ENDS catch (...) {  // an exit exception while the object is freed: nowhere to go
            PyErr_Clear();
        }
        if (parent) {
            delete sync_;
            delete limit_;
        }
    }

    const std::string &shown() const { return shown_; }

    // A connection for a scope entered on `thread`; `holds_slot` tells
    // whether the scope counts against the pool's limit.
    py::object open(std::uint64_t thread, bool &holds_slot, unsigned long &epoch) {
        after_fork();
        PoolLimit *limit = limit_;
        holds_slot = limit->take(thread);
        py::object conn;
        try {
            in_pool([&] { conn = take_connection(epoch); });
        } catch (...) {
            if (holds_slot) limit->give();
            throw;
        }
        limit->opened(thread);
        return conn;
    }

    // Ends the scope that `open` gave `conn`, on whatever thread: its
    // transaction is rolled back and the connection kept for the next scope,
    // or closed when it is broken or was opened before close().
    void end(py::object conn, std::uint64_t thread, bool holds_slot, unsigned long epoch) {
        PoolLimit *limit = limit_;
        limit->left(thread);
        try {
            in_pool([&] { finish(std::move(conn), epoch); });
        } catch (...) {
            if (holds_slot) limit->give();
            throw;
        }
        if (holds_slot) limit->give();
    }

    // Ends a scope that was entered and dropped without being left: its
    // connection, in whatever state, is closed rather than reused.
    void abandon(py::object conn, std::uint64_t thread, bool holds_slot) {
        limit_->left(thread);
        if (holds_slot) limit_->give();
        in_pool([&] { discard(conn); });
    }

    // Closes the connections held idle and the pool's; scopes still open
    // close theirs when they end. Later scopes open new connections. Run on
    // a thread in the middle of this object's pool work (by a signal handler,
    // or a finaliser), it keeps no connection open now from being reused at
    // once, and closes them when that work is done: SQLAlchemy's pool is not
    // made to be entered again half way through (a queue emptied between
    // its check and its pop).
    void close() {
        after_fork();
        if (in_pool_.count(std::this_thread::get_id())) {
            std::lock_guard<std::mutex> lock(sync_->mu);
            ++epoch_;
            for (auto &entry : idle_) set_aside_.push_back(std::move(entry));
            idle_.clear();
            close_deferred_ = true;
            return;
        }
        in_pool([&] {
            HandBack order(sync_);
            engine_.attr("pool").attr("dispose")();
            drop_idle();  // then the epoch: a scope that reads the new one takes its connection after
        });
    }

    // A forked child starts with no connection: what the parent opened stays
    // the parent's, and the engine's pool is replaced without closing its
    // sockets.
    void after_fork() {
        fork_.check([this] {
            // No Python code runs from here to dispose. The parent's locks
            // may be held by a thread the child does not have: left be.
            sync_ = new Sync();
            limit_ = limit_->fresh();
            in_pool_.clear();  // the parent's threads
            close_deferred_ = false;
            for (auto *kept : {&idle_, &set_aside_}) {
                for (auto &entry : *kept) inherited().append(std::move(entry.first));
                kept->clear();
            }
            ++epoch_;
            engine_.attr("dispose")("close"_a = false);
        });
    }

private:
    // Runs `work`, which enters SQLAlchemy's pool, with this thread noted as
    // in it; then a close() deferred meanwhile, once no work of this thread
    // is, and once only: one deferred while it runs waits for the next end.
    template <typename Work>
    void in_pool(Work &&work) {
        const std::thread::id me = std::this_thread::get_id();
        struct Note {
            std::unordered_map<std::thread::id, int> &in;
            std::thread::id me;
            ~Note() {
                // Not on a thread that the interpreter ends inside the work: it
                // has no GIL here, and other such threads unwind at the same time.
                if (!seams::python_usable()) return;
                if (--in[me] == 0) in.erase(me);
            }
        };
        {
            ++in_pool_[me];
            Note note{in_pool_, me};
            work();
        }
        if (!close_deferred_ || closing_deferred_ || in_pool_.count(me)) return;
        close_deferred_ = false;
        closing_deferred_ = true;
        struct Done {
            bool &flag;
            ~Done() { flag = false; }
        } done{closing_deferred_};
        try {
            close();
        } catch (py::error_already_set &e) {  // the handler that called it is gone: an interrupt goes on
            if (!is_exception(e)) throw;
        }
    }

    struct Sync {
        std::mutex mu;
        std::recursive_mutex hand_back;  // held with the GIL, taken without; again by a finaliser run meanwhile
    };

    struct HandBack {
        std::unique_lock<std::recursive_mutex> lock;
        explicit HandBack(Sync *sync) {
            py::gil_scoped_release nogil;
            lock = std::unique_lock<std::recursive_mutex>(sync->hand_back);
        }
    };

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

    // Closes the idle connections, and those a deferred close() set aside;
    // scopes open now close theirs when they end.
    void drop_idle() {
        std::vector<std::pair<py::object, double>> idle;
        {
            std::lock_guard<std::mutex> lock(sync_->mu);
            ++epoch_;
            idle.swap(idle_);
            for (auto &entry : set_aside_) idle.push_back(std::move(entry));
            set_aside_.clear();
        }
        for (auto &entry : idle) discard(entry.first);
    }

    const py::object engine_;
    const std::string shown_;      // repr, password masked
    const long pool_size_;  // also the most connections kept idle here
    PoolLimit *limit_;
    Sync *sync_ = new Sync();
    std::vector<std::pair<py::object, double>> idle_;  // (connection, when it was left), newest last
    std::vector<std::pair<py::object, double>> set_aside_;  // idle when a close() was deferred: not reused
    unsigned long epoch_ = 0;  // advanced when the connections open may not be kept
    std::unordered_map<std::thread::id, int> in_pool_;  // threads in pool work, how deep; guarded by the GIL
    bool close_deferred_ = false;                       // a close() waits for the end of such work; the GIL
    bool closing_deferred_ = false;                     // and is being run; the GIL
    ForkReset fork_;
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
