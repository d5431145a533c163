// Test module of the toolkit: each function exposes one helper to the tests.
#include "toolkit/toolkit.hpp"

#include <stdexcept>

using namespace vx;

VX_MODULE(_probe, m) {
    m.def("check_str", [](py::object v, bool none_ok) { check_str(v, "value", none_ok); },
          py::arg("value"), py::arg("none_ok") = false);
    m.def("check_int", [](py::object v) { check_int(v, "value"); });
    m.def("raise_plain", [](py::object arg) {
        if (PyUnicode_Check(arg.ptr())) raise_plain(arg.cast<std::string>());
        raise_plain(arg);
    });
    m.def("check", [](bool cond, py::object note) {
        if (note.is_none()) assert_that(cond);
        assert_that(cond, [&] { return note; });
    }, py::arg("cond"), py::arg("note") = py::none());
    m.def("raise_noted", [](py::object type, py::tuple args, py::object note) {
        raise_noted(type.ptr(), args, note);
    });
    // Calls f(); an Exception from it is printed and replaced by Exception(text).
    m.def("print_and_raise", [](py::object f, std::string text) {
        try {
            f();
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
            print_and_raise(e, PyExc_Exception, text);
        }
    });
    m.def("unpack", [](py::object value, int n) {
        py::list items;
        for (auto &item : unpack(value, n)) items.append(item);
        return items;
    });
    m.def("length", [](py::object o) { return length(o); });
    m.def("require_names", [](py::object module, const char *name) { require_names(module, {"__name__", name}); });
    m.def("call_kw", [](py::object f, py::object args, py::object mapping) { return call_kw(f, args, mapping); });
    // class <name>(base): with attribute `kind` and a method `twice(self, x)`.
    m.def("derive", [m](const char *name, py::object base) {
        py::object cls = define_class(m, name, {base}, {{"kind", py::str("probe")}});
        def_method(cls, "twice", [](py::object self, py::object x) -> py::object { return py::object(self.attr("scale")) * x * py::int_(2); },
                   py::arg("x"));
        def_method(cls, "__init__", [](py::object self, py::object scale) { self.attr("scale") = scale; },
                   py::arg("scale") = 1);
        def_method(
            cls, "spread",
            [](py::object, py::object a, py::args rest, py::object key, py::kwargs kw) {
                return py::make_tuple(a, rest, key, kw);
            },
            py::arg("a"), py::arg("key") = py::none());
        def_static(
            cls, "pair", [](py::object a, py::object b) { return py::make_tuple(a, b); }, py::arg("a"), py::kw_only(),
            py::arg("b") = "b", "doc of pair");
        return cls;
    });
    // `with manager as v: return v`, or throws the C++ exception named by `thrown`.
    m.def("with_context", [](py::object manager, std::string thrown) {
        return with_context(manager, [&](py::object value) -> py::object {
            if (thrown == "runtime_error") throw std::runtime_error("lost in C++");
            if (thrown == "out_of_range") throw std::out_of_range("past the end");
            if (thrown == "value_error") throw py::value_error("bad value");
            if (thrown == "unknown") throw 42;
            if (thrown == "python") raise(PyExc_KeyError, "missing");
            return value;
        });
    }, py::arg("manager"), py::arg("thrown") = "");
    // A function pybind11 made under `qualname`, and the pybind11 seam's renaming of any object.
    m.def("named", [](std::string qualname) { return py::cpp_function([] {}, py::name(qualname.c_str())); });
    m.def("plain_name", [](py::object f, std::string qualname) {
        seams::pybind::plain_name(f, qualname.c_str());
        return f;
    });
    // A destructor whose work calls f(), with an error pending meanwhile when `pending`.
    m.def("destroy_calling", [](py::object f, bool pending) {
        struct Calls {
            py::object f;
            ~Calls() {
                seams::on_destruction([&] { f(); }, "in the probe's destructor");
            }
        };
        if (pending) PyErr_SetString(PyExc_LookupError, "pending");
        { Calls calls{f}; }
        if (pending) rethrow();
    }, py::arg("f"), py::arg("pending") = false);
    // The seams' check of a library's own failure, here the interpreter's: raises `error` from C, with no frame.
    m.def("failure_of_raising", [](py::object error) {
        return seams::failure_of(nullptr, [&] {
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
            rethrow();
        });
    });
    m.def("native_function", [](py::object f, const char *qualname) {
        return native_function(f, "vexo_data_api._native._probe", "probe_fn", qualname, {"cls", "v"}, "doc text");
    });
}
