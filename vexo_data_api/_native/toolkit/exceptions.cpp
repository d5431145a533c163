// Exceptions with Python semantics: raising, `assert`, handling inside `except`.
#include "toolkit/toolkit.hpp"

#include <functional>

namespace vx {

void raise(PyObject *type, const std::string &text) {
    PyErr_SetString(type, text.c_str());
    rethrow();
}

void raise_with(PyObject *type, py::handle arg) {
    // One argument whatever its type: a tuple passed to PyErr_SetObject would
    // be spread into several arguments.
    PyObject *inst = PyObject_CallOneArg(type, arg.ptr());
    if (!inst) rethrow();
    PyErr_SetObject(type, inst);
    Py_DECREF(inst);
    rethrow();
}

py::object steal_or_throw(PyObject *p) {
    if (!p) rethrow();
    return py::reinterpret_steal<py::object>(p);
}

bool assertions_enabled() {
    static const int optimize = import("sys").attr("flags").attr("optimize").cast<int>();
    return optimize == 0;
}

void while_handling(py::error_already_set &caught, const std::function<void()> &fn) {
    seams::handling(caught.value().ptr(), caught.trace().ptr(), fn);
}

void print_and_raise(py::error_already_set &caught, PyObject *type, const std::string &text) {
    while_handling(caught, [&] {
        py::print(caught.value());
        import("traceback").attr("print_exc")();
        PyErr_SetString(type, text.c_str());
        // Fetch now, while the caught error is still the handled one.
        throw py::error_already_set();
    });
    rethrow();  // unreachable
}

}  // namespace vx
