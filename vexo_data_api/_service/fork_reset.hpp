// What a forked child does with the MySQL state its parent left. Included by mysql_database.hpp only.
#pragma once

#include "toolkit/toolkit.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace vx::mysql {

// Connections a forked child inherited: never used, closed or even freed there
// (freeing one would roll back or close it on the socket the parent still uses).
inline py::list &inherited() {
    static py::list *kept = new py::list();  // deliberately leaked
    return *kept;
}

// The process a database object's state belongs to. In a forked child the
// first thread that reaches the object replaces the state, with the GIL
// alone (a thread the child does not have may hold the parent's mutexes);
// the child's other threads wait until it has. Guarded by the GIL.
class ForkReset {
public:
    bool in_owner() const { return pid_ == getpid(); }

    // Runs `reset` once in a forked child, before any thread of it gets past.
    template <typename Reset>
    void check(Reset &&reset) {
        const pid_t pid = getpid();
        while (pid_ != pid && reset_for_ == pid) {  // another thread of the child is at it
            if (resetting_ == std::this_thread::get_id())  // or this one, which runs a finaliser meanwhile
                raise(PyExc_RuntimeError, "MysqlDatabase used by a finaliser while a forked child replaces its pool");
            py::gil_scoped_release nogil;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (pid_ == pid) return;
        reset_for_ = pid;
        resetting_ = std::this_thread::get_id();
        seams::on_failure(reset, [this] {
            reset_for_ = 0;  // the next call starts over
            resetting_ = {};
        });
        resetting_ = {};
        pid_ = pid;
    }

private:
    pid_t pid_ = getpid();          // the process that opened the connections held
    pid_t reset_for_ = pid_;        // the process the state is being replaced for, or was
    std::thread::id resetting_;     // the thread replacing it
};

}  // namespace vx::mysql
