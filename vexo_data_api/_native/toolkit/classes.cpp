// Classes built from C++ that behave like classes written in Python, and the signatures of their methods.
#include "toolkit/toolkit.hpp"

namespace vx {

py::object define_class(py::module_ m, const char *name, std::initializer_list<py::handle> bases,
                        const Attrs &attrs, const char *doc) {
    py::tuple base_tuple(bases.size());
    size_t i = 0;
    for (auto b : bases) base_tuple[i++] = py::reinterpret_borrow<py::object>(b);
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    if (doc) ns["__doc__"] = doc;
    for (const auto &kv : attrs) ns[kv.first] = kv.second;
    py::object meta = type_object(bases.size() ? Py_TYPE(base_tuple[0].ptr()) : &PyType_Type);
    py::object cls = meta(name, base_tuple, ns);
    m.attr(name) = cls;
    return cls;
}

py::object toolkit_class(const char *name) {
    py::dict ns;
    ns["__module__"] = "vexo_data_api._native";
    ns["__qualname__"] = name;
    return type_object(&PyType_Type)(name, py::tuple(), ns);
}

namespace sig {

std::string doc_with_signature(const char *name, bool method, const Spec &spec) {
    size_t plain = 0;
    for (char k : spec.kinds) plain += k == 'p';
    const bool implicit_self = method && spec.named.size() + 1 == plain;
    std::string out = std::string(name) + "(";
    bool first = true, starred = false;
    auto add = [&](const std::string &text) {
        if (!first) out += ", ";
        out += text;
        first = false;
    };
    size_t next = 0;
    for (char k : spec.kinds) {
        if (k == 'a') {
            add("*args");
            starred = true;
        } else if (k == 'k') {
            add("**kwargs");
        } else if (implicit_self && first) {
            add("self");
        } else {
            if (next == spec.kw_only_at && !starred) {
                add("*");
                starred = true;
            }
            const auto &p = spec.named[next++];
            add(p.second.empty() ? std::string(p.first) : p.first + ("=" + p.second));
        }
    }
    out += ")\n--\n\n";
    if (spec.doc) out += spec.doc;
    return out;
}

std::string qualified(py::handle cls, const char *name) {
    return str_of(cls.attr("__qualname__")) + "." + name;
}

namespace {

// The descriptor behind class_signature. It answers only for classes whose
// __init__ is still the one it was made for, so a subclass's own __init__ is seen.
py::handle class_signature_type() {
    // The process's one class, made by the first module that asks; the
    // interpreter lock guards this module's copy of the pointer.
    static PyObject *cls = nullptr;
    if (cls) return cls;
    cls = state::slot_as<PyObject>("toolkit.class_signature", []() -> void * {
        py::object c = toolkit_class("class_signature");
        c.attr("__get__") = py::cpp_function(
            [](py::object self, py::object obj, py::object owner) -> py::object {
                py::object init = self.attr("init");
                if (!obj.is_none() || owner.is_none() || !py::object(owner.attr("__init__")).is(init)) return py::none();
                py::object sig = import("inspect").attr("signature")(init);
                py::list params(sig.attr("parameters").attr("values")());
                return sig.attr("replace")("parameters"_a = params[slice(1)]);
            },
            py::name("__get__"), py::is_method(c), py::arg("obj"), py::arg("owner") = py::none());
        return c.release().ptr();  // never freed: it must outlive module teardown
    });
    return cls;
}

}  // namespace

void class_signature(py::handle cls, py::handle init) {
    py::object d = class_signature_type()();
    // The function itself: what `cls.__init__` gives back.
    d.attr("init") = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(init.ptr()));
    cls.attr("__signature__") = d;
}

}  // namespace sig

}  // namespace vx
