// Exceptions with Python semantics: raising, notes, `assert`, handling inside `except`.
#pragma once

#include "toolkit/module.hpp"

#include <functional>
#include <string>

namespace vx {

// ---------------------------------------------------------------------------
// Exceptions.

// Raise `type(text)`.
[[noreturn]] void raise(PyObject *type, const std::string &text);
// Raise `type(arg)` with one argument of any type (an int status, a dict reply).
[[noreturn]] void raise_with(PyObject *type, py::handle arg);
// `raise Exception(text)` / `raise Exception(arg)`.
[[noreturn]] inline void raise_plain(const std::string &text) { raise(PyExc_Exception, text); }
[[noreturn]] inline void raise_plain(py::handle arg) { raise_with(PyExc_Exception, arg); }
// Re-throw the Python error currently set.
[[noreturn]] inline void rethrow() { throw py::error_already_set(); }
// Throw if `p` is null (the Python error is set), else steal it.
py::object steal_or_throw(PyObject *p);

// The interpreter's `assert cond`: bare AssertionError, skipped under -O.
bool assertions_enabled();
inline void assert_that(bool cond) {
    if (!cond && assertions_enabled()) {
        PyErr_SetNone(PyExc_AssertionError);
        rethrow();
    }
}
// Adds `text` as a note to the exception `exc` (PEP 678): shown under the
// traceback, args and str() untouched. Before 3.11 it goes to `__notes__` only.
void add_note(py::handle exc, py::handle text);
// Raise `type(*args)` carrying the note `text`.
[[noreturn]] void raise_noted(PyObject *type, py::tuple args, py::handle text);
// `assert cond` with help for the caller in a note, made only on failure.
template <class Note>
inline void assert_that(bool cond, Note &&note) {
    if (!cond && assertions_enabled()) raise_noted(PyExc_AssertionError, py::tuple(), py::object(note()));
}

// True when `e` is an instance of Exception (not KeyboardInterrupt, SystemExit...).
inline bool is_exception(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

// The errors that reading a value of an unexpected shape gives (a missing
// attribute or key, a wrong type, a text that is no number): what a catch
// that works around bad input expects. Anything else (a signal handler's
// exception, say) is no sign of the input and goes on.
inline bool reading_error(const py::error_already_set &e) {
    return e.matches(PyExc_AttributeError) || e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) ||
           e.matches(PyExc_LookupError);
}

// Runs `compose`, which adds help in a note to `error`, the error being
// reported: where the values it reads have an unexpected shape
// (reading_error) the error goes on without that help; any other error
// replaces it, chained to it as one raised in an except block is.
void compose_note(py::handle error, const std::function<void()> &compose);

// As `except Exception as e: print(e); traceback.print_exc(); raise type(text)`:
// prints the caught error's text on stdout and its traceback on stderr, then
// raises the new error with the caught one as its __context__.
[[noreturn]] void print_and_raise(py::error_already_set &caught, PyObject *type,
                                  const std::string &text);

// Runs `fn` while `caught` is the exception being handled, as inside an
// `except` block: errors raised by `fn` chain to it through __context__.
void while_handling(py::error_already_set &caught, const std::function<void()> &fn);

}  // namespace vx
