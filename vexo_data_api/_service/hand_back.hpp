// The order in which connections go back to SQLAlchemy's pool around a
// close() that empties it. Included by mysql_database.hpp only.
#pragma once

#include "toolkit/toolkit.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vx::mysql {

// Held while a connection goes back to the pool or is closed after its
// epoch was read, and while close() empties the pool and advances the epoch:
// so a connection is never handed back into the pool close() has just
// emptied. The pool's Python code runs while it is held, and other threads
// take the GIL meanwhile, so the GIL alone cannot order this; a finaliser on
// the holding thread may hand back again (re-entrant). It is taken only by a
// thread holding the GIL, and waited for without the GIL: its mutex is never
// held while the GIL is asked for, so a thread that the interpreter parks at
// exit while waiting holds nothing that the finalising thread needs.
class HandBackOrder {
public:
    class Held {
    public:
        explicit Held(HandBackOrder &order) : order_(order) { order_.take(); }
        Held(const Held &) = delete;
        Held &operator=(const Held &) = delete;
        // Also on a thread the interpreter ends while it holds the order: no Python here.
        ~Held() { order_.give(); }

    private:
        HandBackOrder &order_;
    };

private:
    void take() {
        const std::thread::id me = std::this_thread::get_id();
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (depth_ == 0 || owner_ == me) {
                    owner_ = me;
                    ++depth_;
                    return;
                }
            }
            py::gil_scoped_release nogil;
            std::unique_lock<std::mutex> lock(mu_);
            free_.wait(lock, [this] { return depth_ == 0; });
        }  // the mutex let go before the GIL is asked for; then tried again
    }

    void give() {
        std::lock_guard<std::mutex> lock(mu_);
        if (--depth_ == 0) {
            owner_ = std::thread::id();
            free_.notify_all();
        }
    }

    std::mutex mu_;  // guards the two below; held neither while Python runs nor while the GIL is asked for
    std::condition_variable free_;
    std::thread::id owner_;  // while depth_ > 0
    int depth_ = 0;
};

}  // namespace vx::mysql
