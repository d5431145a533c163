// The MySQL database object: connection scopes over SQLAlchemy's pool, its
// connections kept between scopes and closed by close(), and at the
// interpreter's exit. Included by connection_scope.hpp only.
#pragma once

#include "connection_reuse.hpp"
#include "fork_reset.hpp"
#include "hand_back.hpp"
#include "pool_limit.hpp"
#include "pool_work.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vx::mysql {

// Seconds after which a pooled connection is replaced.
constexpr int POOL_RECYCLE = 3600;

// What a broken connection raises: SQLAlchemy's errors, and the driver's own
// where the bare driver connection is used. Anything else (a signal handler's
// exception, say) tells nothing of the connection and goes on to the caller.
inline bool connection_failure(const py::error_already_set &e) {
    return e.matches(import_from("sqlalchemy.exc", "SQLAlchemyError")) ||
           e.matches(import_from("pymysql.err", "Error"));
}

// Closes `conn`'s socket without waiting for any reply: for a connection the
// server dropped or stopped answering on, or one that must not be reused.
inline void discard(py::handle conn) {
    try {
        conn.attr("invalidate")();
    } catch (py::error_already_set &e) {
        if (!connection_failure(e)) throw;
    }
}

// Closes `conn` after `failure`, which goes on: an error the close raises
// goes on instead, chained to it.
inline void discard_after(py::error_already_set &failure, py::handle conn) {
    while_handling(failure, [&] { discard(conn); });
}

// Ends the transaction of a scope: what it did not commit is rolled back, on
// the server too when it ran through the driver.
inline void roll_back(py::handle conn) {
    if (truthy(conn.attr("in_transaction")()))
        conn.attr("rollback")();
    else
        conn.attr("connection").attr("dbapi_connection").attr("rollback")();
}

// Set by the close at exit; from then on a scope that ends leaves its
// connection open, in left_open_at_exit(), for the process's end to close
// (the server rolls back what it did not commit): closed or freed later, it
// would run PyMySQL on modules already torn down. Guarded by the GIL.
inline bool &closed_at_exit() {
    static bool closed = false;
    return closed;
}
inline py::list &left_open_at_exit() {
    static py::list *kept = new py::list();  // deliberately leaked
    return *kept;
}

// Scope state shared by all threads. The GIL guards the reuse of
// connections, the pool work and the fork reset, whose code runs no Python
// where it must not be entered again; the hand-back order and the pool's
// limit have locks of their own, each waited for without the GIL. In a
// forked child `after_fork` replaces those two (a thread the child does not
// have may hold the parent's), before any thread of the child gets past it.
class Database {
public:
    Database(py::object engine, std::string shown, long pool_size, long max_overflow, double pool_timeout,
             std::string full_text)
        : engine_(std::move(engine)), shown_(std::move(shown)), reuse_(pool_size),
          limit_(new PoolLimit(max_overflow > LONG_MAX - pool_size ? LONG_MAX : pool_size + max_overflow,
                               pool_timeout, std::move(full_text))) {}

    ~Database() {
        const bool parent = fork_.in_owner();
        const bool ran = seams::on_destruction(
            [&] {
                if (parent)
                    drop_idle();
                else
                    after_fork();  // the parent's connections are kept, not closed
            },
            "in freeing a MysqlDatabase");
        if (ran && parent) {  // not on a thread the interpreter ends: left as it is
            delete order_;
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
        PoolLimit::Held room(limit, holds_slot);
        py::object conn;
        in_pool([&] { conn = take_connection(epoch); });
        room.keep();
        limit->opened(thread);
        return conn;
    }

    // Ends the scope that `open` gave `conn`, on whatever thread: its
    // transaction is rolled back and the connection kept for the next scope,
    // or closed when it is broken or was opened before close().
    void end(py::object conn, std::uint64_t thread, bool holds_slot, unsigned long epoch) {
        PoolLimit *limit = limit_;
        limit->left(thread);
        PoolLimit::Held room(limit, holds_slot);  // given back however the hand-back ends
        if (closed_at_exit())
            left_open_at_exit().append(std::move(conn));
        else
            in_pool([&] { finish(std::move(conn), epoch); });
    }

    // Ends a scope that was entered and dropped without being left: its
    // connection, in whatever state, is closed rather than reused.
    void abandon(py::object conn, std::uint64_t thread, bool holds_slot) {
        limit_->left(thread);
        if (holds_slot) limit_->give();
        if (closed_at_exit())
            left_open_at_exit().append(std::move(conn));
        else
            in_pool([&] { discard(conn); });
    }

    // Closes the connections held idle and the pool's; scopes still open
    // close theirs when they end. Later scopes open new connections. Run on
    // a thread in the middle of this object's pool work (by a signal handler,
    // or a finaliser), it keeps no connection open now from being reused at
    // once, and closes them when that work is done.
    void close() {
        after_fork();
        if (work_.here()) {
            reuse_.set_aside();
            work_.defer_close();
            return;
        }
        in_pool([&] {
            HandBackOrder::Held order(*order_);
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
            order_ = new HandBackOrder();
            limit_ = limit_->fresh();
            work_.forget();
            for (auto &conn : reuse_.drop()) inherited().append(std::move(conn));
            engine_.attr("dispose")("close"_a = false);
        });
    }

private:
    template <typename Work>
    void in_pool(Work &&work) {
        work_.run(std::forward<Work>(work), [this] {
            try {
                close();
            } catch (py::error_already_set &e) {  // the close() put off: a broken connection is closed already
                if (!connection_failure(e)) throw;
            }
        });
    }

    // A connection, and the epoch read before it was taken.
    py::object take_connection(unsigned long &epoch) {
        epoch = reuse_.epoch();
        std::vector<py::object> stale;
        py::object conn = reuse_.take(stale);
        // Rolled back when they were left, and the pool does not reset
        // connections: handing them back sends nothing to the server.
        for (auto &c : stale) hand_back(std::move(c), epoch);
        if (!conn) conn = engine_.attr("connect")();
        return conn;
    }

    // Puts a connection of a scope that saw `epoch` back in the pool, or
    // closes it when close() has emptied the pool since.
    void hand_back(py::object conn, unsigned long epoch) {
        HandBackOrder::Held order(*order_);
        if (epoch == reuse_.epoch())
            conn.attr("close")();
        else
            discard(conn);
    }

    void finish(py::object conn, unsigned long epoch) {
        if (truthy(conn.attr("closed"))) {  // closed in the scope: back in the pool already
            HandBackOrder::Held order(*order_);
            if (epoch != reuse_.epoch()) engine_.attr("pool").attr("dispose")();  // perhaps after close() emptied it
            return;
        }
        bool keep = !truthy(conn.attr("invalidated")) && epoch == reuse_.epoch();
        if (keep) {
            try {
                roll_back(conn);
            } catch (py::error_already_set &e) {
                if (!connection_failure(e)) {  // the transaction may be open still: the connection goes
                    discard_after(e, conn);
                    throw;
                }
                keep = false;
            }
        }
        if (!keep) {
            // A connection the server dropped or stopped answering on: the
            // idle ones are not waited on for it again.
            if (epoch == reuse_.epoch()) drop_idle();
            discard(conn);
            return;
        }
        if (!reuse_.keep(conn, epoch)) hand_back(std::move(conn), epoch);
    }

    // Closes the idle connections, and those a deferred close() set aside;
    // scopes open now close theirs when they end.
    void drop_idle() {
        for (auto &conn : reuse_.drop()) discard(conn);
    }

    const py::object engine_;
    const std::string shown_;  // repr, password masked
    ConnectionReuse reuse_;
    PoolLimit *limit_;
    HandBackOrder *order_ = new HandBackOrder();
    PoolWork work_;
    ForkReset fork_;
};

// Every database object of the process, for the close at exit. Guarded by the GIL.
inline std::vector<std::weak_ptr<Database>> &live_databases() {
    static auto *all = new std::vector<std::weak_ptr<Database>>();  // deliberately leaked
    return *all;
}

inline void track(const std::shared_ptr<Database> &db) {
    auto &all = live_databases();
    all.erase(std::remove_if(all.begin(), all.end(), [](const auto &w) { return w.expired(); }), all.end());
    all.push_back(db);
}

// Run by atexit, before the modules are torn down: every object closes the
// connections it holds, as close() does. A broken connection there has no
// caller left to tell; any other error (a signal handler's) is raised once
// every object is closed, the first one.
inline void close_at_exit() {
    closed_at_exit() = true;
    std::vector<std::shared_ptr<Database>> dbs;
    for (const auto &w : live_databases())
        if (auto db = w.lock()) dbs.push_back(std::move(db));
    std::unique_ptr<py::error_already_set> first;
    for (const auto &db : dbs) {
        try {
            db->close();
        } catch (py::error_already_set &e) {
            if (!connection_failure(e) && !first) first = std::make_unique<py::error_already_set>(std::move(e));
        }
    }
    if (first) throw std::move(*first);
}

}  // namespace vx::mysql
