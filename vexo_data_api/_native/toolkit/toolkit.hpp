// Shared helpers for every extension module of the package: module definition,
// Python classes built from C++, argument checks, exceptions with Python
// semantics, and calls with keyword mappings.
#pragma once

#ifndef VX_FINALISATION_GUARD
#error "every source starts with seams/cpython_finalisation.hpp (CMakeLists.txt): Python references need its guard"
#endif

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "seams/pandas.hpp"
#include "seams/seam.hpp"
#include "toolkit/module.hpp"
#include "toolkit/exceptions.hpp"
#include "toolkit/arguments.hpp"
#include "toolkit/calls.hpp"
#include "toolkit/classes.hpp"
#include "toolkit/native_function.hpp"
#include "toolkit/state.hpp"

namespace vx {

namespace py = pybind11;
using namespace pybind11::literals;

// Python's getattr(o, name, default) and hasattr(o, name) (seams/seam.hpp):
// never pybind11's, which clear every error, not only AttributeError.
using seams::getattr_or;
using seams::has_attr;

// ---------------------------------------------------------------------------
// Small conveniences.

// The text of `str(o)`.
inline std::string str_of(py::handle o) { return py::str(o).cast<std::string>(); }
// Python's `%` formatting: fmt % args.
inline py::str percent(const char *fmt, py::handle args) {
    py::object text = steal_or_throw(PyUnicode_Format(py::str(fmt).ptr(), args.ptr()));
    return py::reinterpret_borrow<py::str>(text);
}
// `object.__repr__(o)`: for instances whose own repr needs attributes they lack.
inline py::object object_repr(py::handle o) { return steal_or_throw(PyBaseObject_Type.tp_repr(o.ptr())); }
// Truth value as Python tests it.
inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) rethrow();
    return r == 1;
}
// `key in mapping`
inline bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) rethrow();
    return r == 1;
}

// obj[key] = value as the same line of Python does it (pandas counts references).
inline void set_item(py::handle obj, py::handle key, py::handle value) { seams::pandas::set_item(obj, key, value); }
inline void set_item(py::handle obj, const char *key, py::handle value) { set_item(obj, py::str(key), value); }

// `len(o)`, signed like every other count and position of the interpreter.
inline Py_ssize_t length(py::handle o) {
    const Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) rethrow();
    return n;
}

// `slice(start, stop, step)`; an empty bound is left open (`[:-1]` is slice({}, -1)).
inline py::object slice(std::optional<Py_ssize_t> start = {}, std::optional<Py_ssize_t> stop = {},
                        std::optional<Py_ssize_t> step = {}) {
    auto bound = [](std::optional<Py_ssize_t> v) -> py::object {
        if (v) return py::int_(*v);
        return py::none();
    };
    return steal_or_throw(PySlice_New(bound(start).ptr(), bound(stop).ptr(), bound(step).ptr()));
}
// The same with Python numbers as bounds (None: open).
inline py::object slice(py::handle start, py::handle stop, py::handle step = py::none()) {
    return steal_or_throw(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
}

// `[a, b, ...]`
template <typename... T>
py::list list_of(T &&...items) {
    py::list l;
    (l.append(std::forward<T>(items)), ...);
    return l;
}

// A builtin type as a Python object: type_object(&PyDict_Type) is `dict`.
inline py::object type_object(PyTypeObject *tp) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(tp));
}
// A name of the builtins module: builtin("range").
inline py::object builtin(const char *name) { return import("builtins").attr(name); }

// Fails the import, with the interpreter's AttributeError, unless `module`
// has every one of `names`: the names a module takes from another, used or not.
inline void require_names(py::handle module, std::initializer_list<const char *> names) {
    for (const char *name : names) (void)py::getattr(module, name);
}

// The axes a renderer step was given, else the renderer's current one.
inline py::object axes_or_current(py::handle renderer, py::object ax, const char *current = "_current_ax1") {
    return truthy(ax) ? ax : py::object(renderer.attr(current));
}

// pandas `df.iloc[:, i]`: a column by position.
inline py::object column_at(py::handle df, Py_ssize_t i) { return df.attr("iloc")[py::make_tuple(slice(), i)]; }

}  // namespace vx
