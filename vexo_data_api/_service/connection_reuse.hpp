// The connections that scopes left, kept for the next scopes, and the epoch
// that close() advances. Included by mysql_database.hpp only.
#pragma once

#include "toolkit/toolkit.hpp"

#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

namespace vx::mysql {

// Scopes that follow each other closely (the queries of one formula) take a
// connection a previous scope left, without the pool's ping; after this long
// idle a connection goes back to the pool, whose checkout pings it.
constexpr double REUSE_SECONDS = 1.0;

// Guarded by the GIL: no method runs Python code (connections are moved in
// and out, no reference is dropped), so neither another thread nor a
// finaliser comes in between.
class ConnectionReuse {
public:
    explicit ConnectionReuse(long most) : most_(most) {}

    unsigned long epoch() const { return epoch_; }

    // The newest connection left within REUSE_SECONDS, or none; those left
    // longer ago are moved to `stale`.
    py::object take(std::vector<py::object> &stale) {
        const Clock::time_point now = Clock::now();
        py::object conn;
        for (auto i = idle_.size(); i-- > 0;) {  // newest first
            const bool too_old = now - idle_[i].second > std::chrono::duration<double>(REUSE_SECONDS);
            if (too_old)
                stale.push_back(std::move(idle_[i].first));
            else if (!conn)
                conn = std::move(idle_[i].first);
            else
                continue;
            idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return conn;
    }

    // Keeps `conn`, left by a scope that read `epoch`, for the next scope;
    // false, `conn` untouched, when it is of an older epoch or enough are kept.
    bool keep(py::object &conn, unsigned long epoch) {
        if (epoch != epoch_ || static_cast<long>(idle_.size()) >= most_) return false;
        idle_.emplace_back(std::move(conn), Clock::now());
        return true;
    }

    // A close() in the middle of pool work: no connection open now is kept
    // or reused, and those kept wait for drop().
    void set_aside() {
        ++epoch_;
        for (auto &entry : idle_) set_aside_.push_back(std::move(entry.first));
        idle_.clear();
    }

    // No connection open now is kept: those kept, and those set aside, are
    // handed to the caller to close.
    std::vector<py::object> drop() {
        ++epoch_;
        std::vector<py::object> all;
        all.swap(set_aside_);
        for (auto &entry : idle_) all.push_back(std::move(entry.first));
        idle_.clear();
        return all;
    }

private:
    using Clock = std::chrono::steady_clock;

    const long most_;  // pool_size
    std::vector<std::pair<py::object, Clock::time_point>> idle_;  // (connection, when it was left), newest last
    std::vector<py::object> set_aside_;  // idle when a close() was deferred: not reused
    unsigned long epoch_ = 0;  // advanced when the connections open may not be kept
};

}  // namespace vx::mysql
