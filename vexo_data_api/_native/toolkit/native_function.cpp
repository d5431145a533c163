// native_function: a function object with the introspection of a function written in Python.
#include "toolkit/toolkit.hpp"

#include <vector>

namespace vx {

namespace {

// The class behind native_function.
py::handle native_function_class() {
    // The process's one class, made by the first module that asks; the
    // interpreter lock guards this module's copy of the pointer.
    static PyObject *cls = nullptr;
    // The class pointer is cached in a static after the first call, so the registry lookup, which
    // takes a lock, runs once for this copy of the code.
    if (cls) return cls;
    // The maker runs only when no module has stored this key yet. Otherwise the class another
    // module made is returned, so every module shares one class.
    cls = state::slot_as<PyObject>("toolkit.native_function", []() -> void * {
        py::object c = toolkit_class("native_function");
        c.attr("__call__") = py::cpp_function(
            [](py::object self, py::args args, py::kwargs kwargs) {
                // Every positional and keyword argument is forwarded to the callable in _impl; the
                // instance's own attributes supply the introspection.
                return steal_or_throw(
                    PyObject_Call(self.attr("_impl").ptr(), args.ptr(), kwargs.ptr()));
            },
            py::name("__call__"), py::is_method(c));
        c.attr("__get__") = py::cpp_function(
            [](py::object self, py::object obj, py::object) -> py::object {
                // Read through the class (obj None), it gives the function itself. Read through an
                // instance, it gives a bound method with that instance first, as a def in a class
                // body does.
                if (obj.is_none()) return self;
                return steal_or_throw(PyMethod_New(self.ptr(), obj.ptr()));
            },
            py::name("__get__"), py::is_method(c), py::arg("obj"), py::arg("objtype") = py::none());
        c.attr("__copy__") = py::cpp_function([](py::object self) { return self; },
                                              py::name("__copy__"), py::is_method(c));
        // The memo argument is ignored; the same object comes back.
        c.attr("__deepcopy__") = py::cpp_function(
            [](py::object self, py::object) { return self; }, py::name("__deepcopy__"),
            py::is_method(c));
        c.attr("__repr__") = py::cpp_function(
            [](py::object self) {
                // A qualname "Frame.plot" gives "<function Frame.plot>".
                return py::str("<function {}>").format(self.attr("__qualname__"));
            },
            py::name("__repr__"), py::is_method(c));
        return c.release().ptr();  // never freed: it must outlive module teardown
    });
    return cls;
}

}  // namespace

namespace {

py::object make_native(py::object impl, const char *module, const char *name, const char *qualname,
                       const std::vector<Param> &params, py::object result, const char *doc) {
    py::object f = native_function_class()();
    f.attr("_impl") = impl;
    f.attr("__name__") = name;
    f.attr("__qualname__") = qualname;
    f.attr("__module__") = module;
    // A null doc gives None, as a def without a docstring has.
    f.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    py::module_ inspect = import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list ps;
    py::dict annotations;
    for (const auto &p : params) {
        // Each parameter is POSITIONAL_OR_KEYWORD, and a null default or annotation becomes
        // Parameter.empty. Signature raises ValueError if a parameter without a default follows
        // one with a default.
        ps.append(Parameter(p.name, Parameter.attr("POSITIONAL_OR_KEYWORD"), "default"_a = p.dflt ? p.dflt : empty,
                            "annotation"_a = p.annotation ? p.annotation : empty));
        // Only parameters with annotations are entered: {"x", int, null} and {"y", null, 0} give
        // {"x": int}.
        if (p.annotation) annotations[p.name] = p.annotation;
    }
    // The "return" key is added only when a result annotation is given.
    if (result) annotations["return"] = result;
    f.attr("__annotations__") = annotations;
    f.attr("__signature__") = inspect.attr("Signature")(ps, "return_annotation"_a = result ? result : empty);
    return f;
}

}  // namespace

py::object native_function(py::object impl, const char *module, const char *name, const char *qualname,
                           std::initializer_list<const char *> params, const char *doc) {
    std::vector<Param> plain;
    // Bare names get no annotation and no default: ("a", "b") gives the signature (a, b) and empty
    // __annotations__.
    for (const char *p : params) plain.push_back({p, py::object(), py::object()});
    return make_native(impl, module, name, qualname, plain, py::object(), doc);
}

py::object native_function(py::object impl, const char *module, const char *name, const char *qualname,
                           std::initializer_list<Param> params, py::object result, const char *doc) {
    return make_native(impl, module, name, qualname, std::vector<Param>(params), result, doc);
}

}  // namespace vx
