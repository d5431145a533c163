// Argument checks: exact types as a typed parameter of a compiled function, unpacking.
#pragma once

#include "toolkit/exceptions.hpp"

#include <utility>
#include <vector>

namespace vx {

// ---------------------------------------------------------------------------
// Argument checks: exact type, as a typed parameter of a compiled function.

// TypeError "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
// unless `value` is exactly of type `tp` (or None when `none_ok`).
void check_arg(py::handle value, const char *name, PyTypeObject *tp, bool none_ok = false);

inline void check_str(py::handle v, const char *name, bool none_ok = false) {
    check_arg(v, name, &PyUnicode_Type, none_ok);
}
inline void check_dict(py::handle v, const char *name, bool none_ok = false) {
    check_arg(v, name, &PyDict_Type, none_ok);
}
inline void check_list(py::handle v, const char *name, bool none_ok = false) {
    check_arg(v, name, &PyList_Type, none_ok);
}
inline void check_int(py::handle v, const char *name, bool none_ok = false) {
    check_arg(v, name, &PyLong_Type, none_ok);
}

// `a, b, ... = value` for `n` names, with the interpreter's own errors for any
// other number of items.
std::vector<py::object> unpack(py::handle value, int n);
// `a, b = value`
inline std::pair<py::object, py::object> unpack2(py::handle value) {
    std::vector<py::object> items = unpack(value, 2);
    return {items[0], items[1]};
}
// `(a,) = value`
inline py::object unpack1(py::handle value) { return unpack(value, 1)[0]; }

}  // namespace vx
