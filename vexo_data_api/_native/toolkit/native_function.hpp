// native_function: a function object with the introspection of a function written in Python.
#pragma once

#include "toolkit/module.hpp"

#include <initializer_list>

namespace vx {

// A function object with Python's introspection: __name__, __qualname__,
// __module__, __doc__ and an inspect signature built from `params` (each a
// plain positional-or-keyword parameter). Binds as a method through __get__,
// and copies as itself.
py::object native_function(py::object impl, const char *module, const char *name,
                           const char *qualname, std::initializer_list<const char *> params,
                           const char *doc = nullptr);

// The same with annotations and defaults: each parameter is positional-or-
// keyword; a null annotation, default or result means none. The annotations
// are also kept in `__annotations__`.
struct Param {
    const char *name;
    py::object annotation;
    py::object dflt;
};
py::object native_function(py::object impl, const char *module, const char *name, const char *qualname,
                           std::initializer_list<Param> params, py::object result, const char *doc = nullptr);

}  // namespace vx
