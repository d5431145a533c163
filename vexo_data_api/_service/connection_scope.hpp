// One `with db.with_conn() as conn:` scope of the MySQL database object.
// Included by _host.cpp only.
#pragma once

#include "mysql_database.hpp"

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace vx::mysql {

// It owns the connection it opened and ends exactly that, on whatever thread
// it is left.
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
        seams::on_destruction(
            [&] {
                if (!conn) return;
                if (pid == getpid())
                    db->abandon(std::move(conn), thread, holds_slot);
                else
                    inherited().append(std::move(conn));
            },
            "in freeing a MysqlDatabase connection scope");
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
