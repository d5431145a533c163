// Calls with keyword mappings, and the with statement.
#pragma once

#include "toolkit/exceptions.hpp"

#include <functional>

namespace vx {

// ---------------------------------------------------------------------------
// Calls.

// f(*args, **mapping); `mapping` may be any mapping (None: no keywords); a
// non-mapping raises the interpreter's TypeError, as `f(**x)` does.
py::object call_kw(py::handle f, py::handle args, py::handle mapping);

// ---------------------------------------------------------------------------
// The with statement.

// `with manager as value: return body(value)`, with __enter__ and __exit__
// looked up on the manager's type. An error from `body` goes to __exit__ as the
// error being handled; when __exit__ reports it handled, the result is None.
// A C++ exception from `body` goes to __exit__, and on, as the Python error
// pybind11 makes of it. A thread the interpreter ends inside `body` leaves
// without __exit__: it may touch nothing of Python.
py::object with_context(py::handle manager, const std::function<py::object(py::object)> &body);

}  // namespace vx
