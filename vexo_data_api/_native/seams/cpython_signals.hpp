// What we rely on in CPython's signal handling beyond its documented interface.
#pragma once

#include <Python.h>

namespace vx::seams::cpython {

// A SIGINT whose handler has not run yet, taken from the interpreter.
// Touches: PyOS_InterruptOccurred() clears the SIGINT flag it reports, so the
// handler does not run at the next Python code; only on the main thread of
// the main interpreter, the one that runs handlers (elsewhere it reports none).
// Checked with: CPython 3.10.13, 3.11.7, 3.12.1 and 3.13.0; another release
// fails the build (cpython_finalisation.hpp).
// Without it: the handler would run inside whatever Python code comes next
// (a fork's before hooks, where its exception is printed and dropped) instead
// of where the caller puts the signal back with PyErr_SetInterruptEx(SIGINT).
// True when there was one.
inline bool take_pending_sigint() noexcept { return PyOS_InterruptOccurred() != 0; }

}  // namespace vx::seams::cpython
