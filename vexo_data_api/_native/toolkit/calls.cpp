// Calls with keyword mappings, and the with statement.
#include "toolkit/toolkit.hpp"

#include <exception>
#include <functional>

namespace vx {

py::object call_kw(py::handle f, py::handle args, py::handle mapping) {
    py::dict kw;
    if (!mapping.is_none() && PyDict_Merge(kw.ptr(), mapping.ptr(), 1) < 0) {
        // As the interpreter words it for f(**x) with a non-mapping.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s",
                         Py_TYPE(mapping.ptr())->tp_name);
        }
        rethrow();
    }
    py::tuple a = args.is_none() ? py::tuple() : py::tuple(py::reinterpret_borrow<py::object>(args));
    return steal_or_throw(PyObject_Call(f.ptr(), a.ptr(), kw.ptr()));
}

namespace {

// The Python error pybind11 makes of a C++ exception, through every registered
// translator: it translates what a bound function throws.
py::error_already_set python_error_of(std::exception_ptr thrown) {
    py::cpp_function rethrow_it([thrown] { std::rethrow_exception(thrown); });
    try {
        rethrow_it();
    } catch (py::error_already_set &e) {
        return e;
    }
    raise(PyExc_SystemError, "a C++ exception was lost");
}

}  // namespace

py::object with_context(py::handle manager, const std::function<py::object(py::object)> &body) {
    py::object mgr = py::reinterpret_borrow<py::object>(manager);
    py::object tp = py::type::of(mgr);
    py::object enter = tp.attr("__enter__");
    py::object exit = tp.attr("__exit__");
    py::object value = enter(mgr);
    auto handled = [&](py::error_already_set &e) {
        bool dropped = false;
        while_handling(e, [&] {
            py::object tb = e.trace() ? py::object(e.trace()) : py::object(py::none());
            dropped = truthy(exit(mgr, e.type(), e.value(), tb));
        });
        return dropped;
    };
    py::object result;
    try {
        result = body(value);
    } catch (py::error_already_set &e) {
        if (handled(e)) return py::none();
        throw;
    } VX_CATCH_ALL_ERRORS {
        // Any other C++ exception reaches the manager, and then the caller, as
        // the Python error it becomes at the module's edge.
        py::error_already_set e = python_error_of(std::current_exception());
        if (handled(e)) return py::none();
        throw e;
    }
    exit(mgr, py::none(), py::none(), py::none());
    return result;
}

}  // namespace vx
