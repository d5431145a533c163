// Exception notes: help for the caller that leaves an exception's form alone.
#include "toolkit/toolkit.hpp"

namespace vx {

void add_note(py::handle exc, py::handle text) {
    if (has_attr(exc, "add_note")) {
        exc.attr("add_note")(text);
        return;
    }
    // 3.10 keeps the list (tools that know it print it); the interpreter does not.
    py::object notes = getattr_or(exc, "__notes__", py::none());
    if (notes.is_none()) {
        notes = py::list();
        exc.attr("__notes__") = notes;
    }
    if (PyList_Check(notes.ptr())) notes.attr("append")(text);
}

void raise_noted(PyObject *type, py::tuple args, py::handle text) {
    py::object inst = steal_or_throw(PyObject_Call(type, args.ptr(), nullptr));
    add_note(inst, text);
    PyErr_SetObject(type, inst.ptr());
    rethrow();
}

void compose_note(py::handle error, const std::function<void()> &compose) {
    try {
        seams::handling(error.ptr(), nullptr, compose);
    } catch (py::error_already_set &e) {
        if (!reading_error(e)) throw;
    }
}

}  // namespace vx
