// What a seam does when an internal of a library that it relies on is missing
// or changed: it fails loudly, naming the library, its installed release and
// the releases the seam was checked with. The seams are the lowest layer (the
// toolkit relies on them), so they use pybind11 and the C API only.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace vx {

namespace py = pybind11;
using namespace pybind11::literals;

namespace seams {

// "<dist> <installed>: <what> (checked with <checked>); without it <loses>".
// `dist` is the library's distribution name.
std::string text(const char *dist, const std::string &what, const char *checked, const char *loses);

// RuntimeError(text(...)): the guarantee cannot be kept.
[[noreturn]] void broken(const char *dist, const std::string &what, const char *checked, const char *loses);

// RuntimeWarning(text(...)): the package goes on without the guarantee.
void fallback(const char *dist, const std::string &what, const char *checked, const char *loses);

// Runs a check's probe, which raises where the library fails; returns that
// failure, or None when the probe passes. Only the library's own evidence
// counts: an error raised in its own code (the innermost frame in a file of
// the package `package`; none for the interpreter, whose code has no frame),
// or by the C code the probe called directly (a missing name), and so is each
// error it was raised while handling. Any other (a signal handler's, raised
// in whatever code ran, as often as its timer fires) is raised as it is, and
// nothing is found, so that the next call checks again.
py::object failure_of(const char *package, const std::function<void()> &probe);

// Python's getattr(o, name, default) and hasattr(o, name): only an
// AttributeError tells that `o` has no such attribute; any other error of the
// lookup (a property's own, a signal handler's, KeyboardInterrupt) goes on.
// pybind11's hasattr and getattr with a default clear every error.
// Here because the seams need them too; the toolkit offers them as its own.
inline py::object getattr_or(py::handle o, py::handle name, py::handle fallback) {
    if (PyObject *v = PyObject_GetAttr(o.ptr(), name.ptr())) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}
inline py::object getattr_or(py::handle o, const char *name, py::handle fallback) {
    return getattr_or(o, py::str(name), fallback);
}
// An attribute's value is never null: the null fallback tells the missing one.
inline bool has_attr(py::handle o, py::handle name) { return static_cast<bool>(getattr_or(o, name, py::handle())); }
inline bool has_attr(py::handle o, const char *name) { return static_cast<bool>(getattr_or(o, name, py::handle())); }

// For the seams' own use.
// Throws the Python error set when `p` is null, else owns it.
inline py::object owned(PyObject *p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}
inline std::string text_of(py::handle o) { return py::str(o).cast<std::string>(); }

}  // namespace seams
}  // namespace vx
