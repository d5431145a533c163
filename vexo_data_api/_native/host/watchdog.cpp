// The watchdog of platform requests: its thread, and the one table of it the process's modules share.
#include "host/watchdog.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vx::watchdog {

struct Watch {
    std::chrono::steady_clock::time_point due;
    std::vector<int> fds;
    bool expired = false;
    bool connected = false;  // a connection handed its socket over
};

namespace {

// Deadlines of the requests in flight, watched by one native thread that never
// takes the interpreter lock: at a deadline it shuts the request's sockets
// down, and a read blocked on one of them returns at once. It holds its own
// duplicates of the sockets, so that no descriptor it may shut down is ever
// reused for something else while it is watched.
class Watchdog {
public:
    using Clock = std::chrono::steady_clock;

    // The process's watchdog (this module's code runs it); a forked child starts its own.
    static Watchdog &get() {
        if (!existing()) {
            current_ = new Watchdog();  // deliberately leaked: the thread outlives exit handlers
            std::thread([w = current_] { w->run(); }).detach();
        }
        return *current_;
    }
    // The watchdog this process started, if any (a forked child's parent's is not).
    static Watchdog *existing() { return current_ && current_->pid_ == getpid() ? current_ : nullptr; }

    Watch *add(double seconds) {
        auto *watch = new Watch();
        watch->due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::lock_guard<std::mutex> lock(mu_);
        watches_.push_back(watch);
        wake_.notify_one();
        return watch;
    }

    void keep(Watch *watch, int fd) {
        int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        std::lock_guard<std::mutex> lock(mu_);
        watch->connected = true;
        if (own < 0) return;  // closed already: nothing left to wait on
        if (watch->expired) shutdown(own, SHUT_RDWR);
        watch->fds.push_back(own);
    }

    bool release(Watch *watch) {
        std::lock_guard<std::mutex> lock(mu_);
        watches_.erase(std::remove(watches_.begin(), watches_.end(), watch), watches_.end());
        for (int fd : watch->fds) close(fd);
        watch->fds.clear();
        return watch->expired;
    }

    bool connected(Watch *watch) {
        std::lock_guard<std::mutex> lock(mu_);
        return watch->connected;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            auto now = Clock::now();
            auto next = Clock::time_point::max();
            for (Watch *w : watches_) {
                if (w->expired) continue;
                if (w->due <= now) {
                    w->expired = true;
                    for (int fd : w->fds) shutdown(fd, SHUT_RDWR);
                } else {
                    next = std::min(next, w->due);
                }
            }
            if (next == Clock::time_point::max())
                wake_.wait(lock);
            else
                wake_.wait_until(lock, next);
        }
    }

    static inline Watchdog *current_ = nullptr;  // guarded by the interpreter lock
    pid_t pid_ = getpid();
    std::mutex mu_;
    std::condition_variable wake_;
    std::vector<Watch *> watches_;  // the watches added and not yet released
};

// The watchdog as the modules share it: the functions of the module that made
// the table, so that one thread serves them all. A watch is made, watched and
// freed by the same module's code.
struct Table {
    Watch *(*add)(double seconds);
    void (*keep)(Watch *watch, int fd);
    bool (*release)(Watch *watch);
    bool (*connected)(Watch *watch);
    void (*drop)(Watch *watch);  // released (when still watched), then freed
};

const Table OWN{
    [](double seconds) { return Watchdog::get().add(seconds); },
    [](Watch *watch, int fd) { Watchdog::get().keep(watch, fd); },
    [](Watch *watch) { return Watchdog::get().release(watch); },
    [](Watch *watch) { return Watchdog::get().connected(watch); },
    [](Watch *watch) {
        if (Watchdog *w = Watchdog::existing()) w->release(watch);
        for (int fd : watch->fds) close(fd);  // a forked child's copies, of a watch its parent made
        delete watch;
    },
};

const Table &process() {
    static const Table *table = nullptr;  // guarded by the interpreter lock
    if (!table)
        table = state::slot_as<const Table>("host.watchdog", []() -> void * { return const_cast<Table *>(&OWN); });
    return *table;
}

}  // namespace

Handle add(double seconds) {
    const Table &t = process();
    return Handle(t.add(seconds), t.drop);
}

void keep(const Handle &watch, int fd) { process().keep(watch.get(), fd); }

bool release(const Handle &watch) { return process().release(watch.get()); }

bool connected(const Handle &watch) { return process().connected(watch.get()); }

}  // namespace vx::watchdog
