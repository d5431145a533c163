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
// failure, or None when the probe passes. A failure counts when a second run
// fails alike (type and text): the library's own do. One that does not (a
// signal handler's exception, raised in whatever code ran) is raised as it
// is, and nothing is found, so that the next call checks again.
py::object failure_of(const std::function<void()> &probe);

// For the seams' own use.
// Throws the Python error set when `p` is null, else owns it.
inline py::object owned(PyObject *p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}
inline std::string text_of(py::handle o) { return py::str(o).cast<std::string>(); }

}  // namespace seams
}  // namespace vx
