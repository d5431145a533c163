// Module definition and imports: a module body run with Python's import semantics.
#include "toolkit/toolkit.hpp"

#include "toolkit/state.hpp"

#include <exception>
#include <new>

namespace vx {

int run_module_body(PyObject *module, ModuleBody body) {
    // pybind11 and the package take the interpreter lock through the GIL-state
    // API, which knows the main interpreter only: in another, 3.10 and 3.11
    // wait for ever for the lock their own thread holds. Before anything of
    // pybind11 runs, since its first use takes the lock so too.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError,
                     "%s cannot be imported in a subinterpreter: it takes the interpreter lock through the "
                     "GIL-state API (PyGILState_Ensure), which supports only the main interpreter; import it in "
                     "the main interpreter",
                     PyModule_GetName(module));
        return -1;
    }
    try {
        // Docstrings are the functions' own texts, without a generated signature line.
        py::options options;
        options.disable_function_signatures();
        // The process's state is taken from its owner before anything of the module runs.
        state::attach(module);
        body(py::reinterpret_borrow<py::module_>(module));
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } VX_CATCH_ALL_ERRORS {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in a module body");
    }
    return -1;
}

py::object import_from(const char *module, const char *name) {
    py::str attr(name);
    py::object mod = steal_or_throw(
        PyImport_ImportModuleLevel(module, nullptr, nullptr, py::make_tuple(attr).ptr(), 0));
    PyObject *value = PyObject_GetAttr(mod.ptr(), attr.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
    PyErr_Clear();
    // As `from module import name` words it.
    py::object path = getattr_or(mod, "__file__", py::none());
    py::str msg = path.is_none() ? py::str("cannot import name {!r} from {!r} (unknown location)").format(attr, module)
                                 : py::str("cannot import name {!r} from {!r} ({})").format(attr, module, path);
    py::object err = py::reinterpret_borrow<py::object>(PyExc_ImportError)(msg, "name"_a = module, "path"_a = path);
    PyErr_SetObject(PyExc_ImportError, err.ptr());
    rethrow();
}

}  // namespace vx
