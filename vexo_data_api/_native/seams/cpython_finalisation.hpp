// What we rely on in the CPython interpreter as it finalises: the guard that keeps
// a thread it ends from touching Python, and the idioms for code that runs while
// an exception unwinds.
#pragma once

// Threads that the interpreter ends while it finalises.
//
// Touches: _Py_IsFinalizing() (public as Py_IsFinalizing() from 3.13);
// _PyThreadState_UncheckedGet() (public as PyThreadState_GetUnchecked() from
// 3.13), the thread state of the GIL's holder before 3.12 and this thread's
// attached one after; and how 3.10 to 3.13 end
// a thread that asks for the GIL while the interpreter finalises: with
// pthread_exit, whose unwinding runs the destructors of our C++ frames (ours
// and pybind11's) on a thread that does not hold the GIL; and that the
// thread that finalises is the process's first one. The calls that touch
// Python on the way out (Py_DECREF, Py_XDECREF, PyErr_Restore) and those that
// take the GIL again (PyEval_RestoreThread, PyEval_AcquireThread,
// PyGILState_Ensure) are redefined below for our sources and pybind11's.
// Checked with: CPython 3.10.13, 3.11.7, 3.12.1, 3.13.0 (each with the tests of
// daemon threads at exit).
// Without it: a program that ends while daemon threads are inside the package
// dies with SIGSEGV (references released without the GIL while the main thread
// runs the last collection), or aborts (a destructor that asks for the GIL
// again is ended inside a noexcept frame).
// CMakeLists.txt makes every source include this file first, so that the
// reference counting of pybind11's own code goes through it too.
// A release outside the checked range, or pybind11 included before it, fails
// the build.

#include <Python.h>

#include "seams/libstdcxx.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(PYBIND11_VERSION_MAJOR)
#error "seams/cpython_finalisation.hpp comes before pybind11, or pybind11's references bypass its finalisation guard"
#endif
#if PY_VERSION_HEX < 0x030A0000 || PY_VERSION_HEX >= 0x030E0000
#error "seams/cpython_finalisation.hpp: the finalisation guard is checked with CPython 3.10 to 3.13 only"
#endif

namespace vx::seams {

// The interpreter is finalising: only the thread that finalises it runs Python.
inline bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// This thread holds the GIL. Not PyGILState_Check(), which answers yes on any
// thread once finalisation has dropped its thread-state key: the daemon
// threads waiting for the GIL are ended after that, when the last thread
// state lets the GIL go.
inline bool holds_gil() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;  // this thread's, set only while it holds the GIL
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    PyThreadState *current = _PyThreadState_UncheckedGet();  // the holder's, whichever thread it is
    return current != nullptr && current == PyGILState_GetThisThreadState();
#endif
}

// False on a thread that the interpreter is ending while it finalises: nothing
// of Python may be touched there, not even a reference count.
inline bool python_usable() noexcept { return !finalizing() || holds_gil(); }

// A thread that must not go on (it would take the GIL during finalisation)
// waits here, without the GIL, until the process ends: what 3.14 does to such
// threads itself.
[[noreturn]] inline void wait_forever() noexcept {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    for (;;) pause();
}

// The process's first thread, the one that finalises the interpreter.
inline bool on_main_thread() noexcept { return syscall(SYS_gettid) == getpid(); }

// A catch clause for code that calls Python where a thread end cannot pass (a
// destructor): a thread that the interpreter ends there waits instead.
#define VX_WAIT_IF_THREAD_ENDS \
    VX_CATCH_THREAD_END {      \
        ::vx::seams::wait_forever(); \
    }

namespace finalisation {

// Where the interpreter ends this thread inside one of the calls below (the
// GIL asked for again, or Python code run by a release that asks for it),
// the thread waits instead: most callers are destructors (pybind11's
// gil_scoped_release, an error's deleter, an object's), where the unwinding
// would be std::terminate.
#define VX_FINALISATION_CALL(call) \
    try {                          \
        call;                      \
    } VX_WAIT_IF_THREAD_ENDS

// The reference is left (the process is ending) where it may not be released.
inline void decref(PyObject *op) noexcept {
    if (!python_usable()) return;
    VX_FINALISATION_CALL(Py_DECREF(op))
}
inline void xdecref(PyObject *op) noexcept {
    if (op) decref(op);
}

// A thread other than the finalising one asks for the GIL again: it waits.
inline bool must_wait() noexcept { return finalizing() && !on_main_thread(); }
inline void restore_thread(PyThreadState *state) noexcept {
    if (must_wait()) wait_forever();
    VX_FINALISATION_CALL(PyEval_RestoreThread(state))
}
inline void acquire_thread(PyThreadState *state) noexcept {
    if (must_wait()) wait_forever();
    VX_FINALISATION_CALL(PyEval_AcquireThread(state))
}
inline PyGILState_STATE gil_ensure() noexcept {
    if (must_wait()) wait_forever();
    VX_FINALISATION_CALL(return PyGILState_Ensure())
    wait_forever();  // not reached
}
// An error put back by a destructor (pybind11's error_scope) on such a thread stays where it was.
inline void err_restore(PyObject *type, PyObject *value, PyObject *trace) noexcept {
    if (python_usable()) PyErr_Restore(type, value, trace);
}

#undef VX_FINALISATION_CALL

}  // namespace finalisation
}  // namespace vx::seams

#undef Py_DECREF
#undef Py_XDECREF
#define Py_DECREF(op) ::vx::seams::finalisation::decref(_PyObject_CAST(op))
#define Py_XDECREF(op) ::vx::seams::finalisation::xdecref(_PyObject_CAST(op))
#define PyEval_RestoreThread(state) ::vx::seams::finalisation::restore_thread(state)
#define PyEval_AcquireThread(state) ::vx::seams::finalisation::acquire_thread(state)
#define PyGILState_Ensure() ::vx::seams::finalisation::gil_ensure()
#define PyErr_Restore(type, value, trace) ::vx::seams::finalisation::err_restore(type, value, trace)
#define VX_FINALISATION_GUARD 1  // the toolkit checks that it is in force


// ---------------------------------------------------------------------------
// The rule for code that runs while an exception unwinds (a catch-all handler,
// a destructor): the interpreter may be ending the thread, which then holds no
// GIL, and such code may touch nothing of Python there, nor state the GIL
// guards. It is written with these, and only these (tests/test_layers.py).

// pybind11 after the guard above, whose redefinitions its own code goes through.
#include <pybind11/pybind11.h>

#include <utility>

namespace vx::seams {

// A destructor's work. Skipped on a thread the interpreter ends (what it would
// release stays as it is: the process is ending); an error it raises has
// nowhere to go, and is reported as CPython reports one raised in __del__,
// through sys.unraisablehook ("Exception ignored <where>"); a thread ended
// inside it waits for the process to end, since a thread's end cannot pass a
// destructor. An error pending as it starts (set before a return to the
// interpreter that the destructor precedes) is the caller's, and is pending
// again as it ends. False where it was skipped.
template <typename Cleanup>
bool on_destruction(Cleanup &&cleanup, const char *where = "in a destructor of vexo_data_api") noexcept {
    if (!python_usable()) return false;
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *pending = PyErr_GetRaisedException();
#else
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
#endif
    auto report = [where] {
#if PY_VERSION_HEX >= 0x030D0000
        PyErr_FormatUnraisable("Exception ignored %s", where);
#else
        _PyErr_WriteUnraisableMsg(where, nullptr);  // "Exception ignored <where>", as 3.13's above
#endif
    };
    try {
        std::forward<Cleanup>(cleanup)();
    } VX_WAIT_IF_THREAD_ENDS catch (pybind11::error_already_set &e) {
        e.restore();
        report();
    } catch (...) {  // a C++ error: a Python error set before it is its own
        if (PyErr_Occurred()) report();
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(pending);
#else
    PyErr_Restore(type, value, trace);
#endif
    return true;
}

// Runs `fn` while `failure` (an exception; `trace` its traceback, or null for
// its own) is the exception being handled, as an except block does: an error
// raised meanwhile is chained to it (its __context__) by the interpreter, as
// it is raised, together with whatever else it is chained to.
template <typename Fn>
decltype(auto) handling(PyObject *failure, PyObject *trace, Fn &&fn) {
    if (trace) PyException_SetTraceback(failure, trace);
    PyObject *old_type, *old_value, *old_trace;
    PyErr_GetExcInfo(&old_type, &old_value, &old_trace);
    struct Restore {
        PyObject *type, *value, *trace;
        ~Restore() {
            on_destruction([&] { PyErr_SetExcInfo(type, value, trace); });  // steals the saved references
        }
    } restore{old_type, old_value, old_trace};
    Py_INCREF(Py_TYPE(failure));
    Py_INCREF(failure);
    PyErr_SetExcInfo(reinterpret_cast<PyObject *>(Py_TYPE(failure)), failure, PyException_GetTraceback(failure));
    return std::forward<Fn>(fn)();
}

// Runs `body`; when anything leaves it, an error or the end of the thread,
// runs `cleanup` first (not on a thread the interpreter ends) and lets it go
// on. An error that the cleanup raises goes on instead, chained to the
// Python error that failed the body, as in a finally block.
template <typename Body, typename Cleanup>
decltype(auto) on_failure(Body &&body, Cleanup &&cleanup) {
    try {
        return std::forward<Body>(body)();
    } catch (pybind11::error_already_set &failure) {
        if (python_usable()) handling(failure.value().ptr(), failure.trace().ptr(), std::forward<Cleanup>(cleanup));
        throw;
    } catch (...) {
        if (python_usable()) std::forward<Cleanup>(cleanup)();
        throw;
    }
}

}  // namespace vx::seams

#undef VX_WAIT_IF_THREAD_ENDS  // elsewhere: on_destruction

// The last clause of a handler that turns every C++ exception into a Python
// error (a module body, the with statement): the end of the thread passes
// through untouched.
#define VX_CATCH_ALL_ERRORS \
    VX_CATCH_THREAD_END {   \
        throw;              \
    }                       \
    catch (...)
