// The chart lock (PLT_LOCK): a re-entrant lock, and what it does across os.fork().
#pragma once

#include "seams/cpython_threading.hpp"
#include "toolkit/toolkit.hpp"

#include <pythread.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <unordered_map>

namespace vx::chart_lock {

// The most a fork waits for a chart being drawn on another thread. A holder
// that itself waits for the fork (a fork pool replacing workers inside the
// lock) is waited for only once: later forks during the same holding go on
// at once.
constexpr long long FORK_WAIT_MICROSECONDS = 5'000'000;

// Python's RLock, plus what a fork needs: a wait for it that no signal
// interrupts, bounded, and which holding it is. Every member is guarded by
// the GIL; only the raw lock is waited on without it.
class ChartLock {
public:
    ChartLock() : raw_(new_raw()) {}
    ChartLock(const ChartLock &) = delete;
    ChartLock &operator=(const ChartLock &) = delete;
    // The raw lock is left allocated: a thread may still be waiting on it.

    // acquire(blocking=True, timeout=-1), as RLock.acquire: interruptible,
    // a signal handler's exception coming out of it.
    bool acquire(py::object blocking, py::object timeout) {
        // A lock of the interpreter's own checks the arguments, with its errors.
        import("_thread").attr("allocate_lock")().attr("acquire")(blocking, timeout);
        const unsigned long me = PyThread_get_thread_ident();
        if (owner_ == me) {
            ++count_;
            return true;
        }
        const double seconds = !truthy(blocking) ? 0 : py::float_(timeout).cast<double>();
        const bool forever = seconds < 0;
        const double until = monotonic() + seconds;
        for (;;) {
            if (try_take()) break;
            const double left = until - monotonic();
            if (seconds == 0 || (!forever && left <= 0)) return false;
            // The interpreter takes timeouts up to PY_TIMEOUT_MAX, or more (3.13 on).
            const double most = static_cast<double>(PY_TIMEOUT_MAX);
            const long long wait = forever ? -1 : static_cast<long long>(std::min(most, left * 1e6));
            const PyLockStatus got = wait_and_take(wait, 1);
            if (got == PY_LOCK_ACQUIRED) break;
            if (got == PY_LOCK_INTR && PyErr_CheckSignals() < 0)
                throw py::error_already_set();  // interrupted: Ctrl-C and the like
        }
        took(me, 1);
        return true;
    }

    void release() {
        if (owner_ != PyThread_get_thread_ident() || count_ == 0)
            raise(PyExc_RuntimeError, "cannot release un-acquired lock");
        if (--count_ == 0) {
            owner_ = 0;
            PyThread_release_lock(raw_);
        }
    }

    bool is_owned() const { return count_ > 0 && owner_ == PyThread_get_thread_ident(); }

    // threading.Condition's protocol: released whole, then taken back as it was.
    py::tuple release_save() {
        if (!is_owned()) raise(PyExc_RuntimeError, "cannot release un-acquired lock");
        py::tuple saved = py::make_tuple(count_, owner_);
        count_ = 0;
        owner_ = 0;
        PyThread_release_lock(raw_);
        return saved;
    }

    void acquire_restore(py::tuple saved) {
        acquire(py::bool_(true), py::int_(-1));
        count_ = saved[0].cast<long>();
        owner_ = saved[1].cast<unsigned long>();
    }

    py::str repr() const {
        return py::str("<{} ChartLock object owner={} count={}>").format(count_ ? "locked" : "unlocked", owner_,
                                                                         count_);
    }

    // os.register_at_fork(before=...): takes the lock for the forking thread,
    // waiting at most FORK_WAIT_MICROSECONDS, uninterrupted; what a signal
    // handler raises meanwhile comes out of os.fork() in the parent.
    void before_fork() {
        const unsigned long me = PyThread_get_thread_ident();
        Fork fork;
        fork.took = take_for_fork(me);
        // The interpreter would run pending handlers in the next Python code
        // of this thread, an older library's before hook maybe, which prints
        // and drops what they raise: they run here instead.
        if (PyErr_CheckSignals() < 0) fork.raised = fetch_raised();
        forks_[me] = std::move(fork);  // after the handlers: one of them may fork too
    }

    void after_fork_in_parent() {
        const unsigned long me = PyThread_get_thread_ident();
        auto it = forks_.find(me);
        if (it == forks_.end()) return;
        Fork fork = std::move(it->second);
        forks_.erase(it);
        if (fork.took == Took::again) --count_;
        if (fork.took == Took::fresh) {
            count_ = 0;
            owner_ = 0;
            PyThread_release_lock(raw_);
        }
        // Raised when os.fork() returns, in the caller's next Python code: once.
        if (!fork.raised) return;
        PyObject *raised = fork.raised.release().ptr();
        if (Py_AddPendingCall(raise_pending, raised) < 0) {
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(raised)), raised);
            Py_DECREF(raised);
            PyErr_WriteUnraisable(nullptr);  // the interpreter's queue is full: said, not lost silently
        }
    }

    // The child starts with a new raw lock, free, or held as before by the
    // forking thread (its only thread). The old one may be held by a thread
    // the child lacks: left allocated, never used.
    void after_fork_in_child() {
        const unsigned long me = PyThread_get_thread_ident();
        auto it = forks_.find(me);
        const bool forking_thread_held = it != forks_.end() && it->second.took == Took::again;
        forks_.clear();
        given_up_ = 0;
        raw_ = new_raw();
        if (forking_thread_held) {
            PyThread_acquire_lock(raw_, WAIT_LOCK);
            owner_ = me;
            --count_;
        } else {
            owner_ = 0;
            count_ = 0;
        }
    }

private:
    enum class Took { none, fresh, again };
    struct Fork {
        Took took = Took::none;
        py::object raised;  // what a signal handler raised during the fork's hooks
    };

    // The lock for the fork: the way it was taken, or none once the wait is over.
    Took take_for_fork(unsigned long me) {
        if (owner_ == me) {
            ++count_;
            return Took::again;
        }
        if (!try_take()) {
            if (holding_ == given_up_) return Took::none;  // its holder is waiting for forks
            if (wait_and_take(FORK_WAIT_MICROSECONDS, 0) != PY_LOCK_ACQUIRED) {
                given_up_ = holding_;
                return Took::none;
            }
        }
        took(me, 1);
        return Took::fresh;
    }

    // Waits for the raw lock without the GIL, taking it as soon as it is
    // free: a waiter woken takes it before the GIL, which a thread that lets
    // the lock go and takes it again at once (a drawing loop) would otherwise
    // win every time.
    PyLockStatus wait_and_take(long long microseconds, int interruptible) {
        PyThread_type_lock raw = raw_;
        py::gil_scoped_release nogil;
        return PyThread_acquire_lock_timed(raw, microseconds, interruptible);
    }

    // Takes the raw lock if free. Held with no owner, it is a woken waiter's
    // on its way back to the GIL; one that the finalising interpreter parks
    // there never arrives, and keeps it: the finalising thread, the only one
    // left to run, takes a new raw lock instead.
    bool try_take() {
        if (PyThread_acquire_lock_timed(raw_, 0, 0) == PY_LOCK_ACQUIRED) return true;
        if (count_ != 0 || !seams::finalizing()) return false;
        raw_ = new_raw();  // the parked thread keeps the old one
        PyThread_acquire_lock(raw_, WAIT_LOCK);
        return true;
    }

    // The error set, as an exception carrying its traceback.
    static py::object fetch_raised() {
        py::error_already_set e;
        if (e.trace()) PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
        return e.value();
    }

    // A pending call: raises the exception it is given (a reference it owns).
    static int raise_pending(void *raised) {
        PyObject *e = static_cast<PyObject *>(raised);
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e)), e);
        Py_DECREF(e);
        return -1;
    }

    static PyThread_type_lock new_raw() {
        PyThread_type_lock raw = PyThread_allocate_lock();
        if (!raw) throw std::bad_alloc();
        return raw;
    }

    static double monotonic() {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }

    void took(unsigned long me, long count) {
        owner_ = me;
        count_ = count;
        ++holding_;
    }

    PyThread_type_lock raw_;
    unsigned long owner_ = 0;  // thread ident of the holder
    long count_ = 0;
    unsigned long holding_ = 0;    // advanced each time the lock is taken while free
    unsigned long given_up_ = 0;   // the holding a fork stopped waiting for
    std::unordered_map<unsigned long, Fork> forks_;  // by forking thread: forks run their hooks on several at once
};

// PLT_LOCK in `m`, its fork hooks registered. Locks across a fork, in the
// order they are taken: those of before hooks registered after this module
// (newest first: concurrent.futures' shutdown lock, when imported later), this
// lock, then those of hooks registered before (logging's). A drawer that needs
// one of the first kind waits for a fork that waits for it: the bound ends
// that. A drawer needing one of the last kind waits for it only while this
// lock is held by the fork, not by the drawer.
inline py::object register_chart_lock(py::module_ m) {
    // The class exists once per process: a module run again (deleted from
    // sys.modules and imported anew) takes it as it is.
    static py::object *cls = nullptr;  // deliberately leaked
    if (!cls) {
        py::class_<ChartLock, std::shared_ptr<ChartLock>> c(
            m, "_ChartLock", "A re-entrant lock, as threading.RLock, that forks honour.");
        // Methods take the lock by reference: pybind11 hands a member
        // function None as a null object, a reference raises TypeError.
        c.def("acquire", [](ChartLock &l, py::object blocking, py::object timeout) {
             return l.acquire(blocking, timeout);
         }, py::arg("blocking") = true, py::arg("timeout") = -1)
            .def("release", [](ChartLock &l) { l.release(); })
            .def("__enter__", [](ChartLock &l) { return l.acquire(py::bool_(true), py::int_(-1)); })
            .def("__exit__", [](ChartLock &l, py::args) { l.release(); })
            .def("__repr__", [](ChartLock &l) { return l.repr(); });
        seams::cpython::def_condition_protocol(c);  // threading.Condition(PLT_LOCK) waits as with an RLock
        cls = new py::object(c);
    }
    m.attr("_ChartLock") = *cls;
    auto lock = std::make_shared<ChartLock>();
    py::object held = py::cast(lock);
    import("os").attr("register_at_fork")(
        "before"_a = py::cpp_function([lock] { lock->before_fork(); }),
        "after_in_parent"_a = py::cpp_function([lock] { lock->after_fork_in_parent(); }),
        "after_in_child"_a = py::cpp_function([lock] { lock->after_fork_in_child(); }));
    return held;
}

}  // namespace vx::chart_lock
