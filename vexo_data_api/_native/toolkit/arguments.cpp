// Argument checks: exact types, and unpacking as the interpreter words its errors.
#include "toolkit/toolkit.hpp"

#include <vector>

namespace vx {

// Compares the exact type object, so instances of subclasses fail: check_int rejects True, because
// bool derives from int.
void check_arg(py::handle value, const char *name, PyTypeObject *tp, bool none_ok) {
    PyTypeObject *got = Py_TYPE(value.ptr());
    if (got == tp || (none_ok && value.is_none())) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, tp->tp_name, got->tp_name);
    rethrow();
}

std::vector<py::object> unpack(py::handle value, int n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Only a TypeError from getting the iterator is reworded; any other error from __iter__
        // propagates unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        rethrow();
    }
    // Owning the iterator here releases it on every throw below.
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    for (int i = 0; i < n; ++i) {
        PyObject *item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred()) rethrow();
            // i counts the items already read, so n=3 over a two-item list reports "expected 3,
            // got 2".
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n, i);
            rethrow();
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    // A single further read detects surplus items without consuming the rest.
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
        rethrow();
    }
    // A null extra may mean the iterator raised rather than ended.
    if (PyErr_Occurred()) rethrow();
    return items;
}

}  // namespace vx
