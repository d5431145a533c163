// Classes built from C++ that behave like classes written in Python, and the signatures of their methods.
#pragma once

#include "seams/pybind11.hpp"
#include "toolkit/exceptions.hpp"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vx {

// ---------------------------------------------------------------------------
// Classes that behave like classes written in Python.

using Attrs = std::vector<std::pair<const char *, py::object>>;

// class <name>(*bases): <attrs>, created through the bases' metaclass, with
// __module__ from `m` and __qualname__ = name. No bases: derives from object.
py::object define_class(py::module_ m, const char *name, std::initializer_list<py::handle> bases = {},
                        const Attrs &attrs = {}, const char *doc = nullptr);

// Functions made by the three helpers below show their parameters to
// inspect.signature and help() (a text signature built from the py::arg list,
// ahead of the docstring), and pybind11's own "incompatible function
// arguments" error names them as the user calls them: `Class.method`.
namespace sig {

template <typename T>
using bare = std::remove_cv_t<std::remove_reference_t<T>>;

// 'p' a parameter, 'a' *args, 'k' **kwargs.
template <typename T>
constexpr char kind() {
    return std::is_same<bare<T>, py::args>::value ? 'a' : std::is_same<bare<T>, py::kwargs>::value ? 'k' : 'p';
}
template <typename F>
struct params;
template <typename R, typename... A>
struct params<R(A...)> {
    static constexpr size_t plain = (size_t(0) + ... + size_t(kind<A>() == 'p'));
    static std::string kinds() { return std::string{kind<A>()...}; }
};
template <typename F>
using of = params<seams::pybind::signature_of<F>>;

template <typename... Extra>
constexpr size_t named = (size_t(0) + ... + size_t(std::is_base_of<py::arg, bare<Extra>>::value));

struct Spec {
    std::string kinds;
    std::vector<std::pair<const char *, std::string>> named;  // name, default text ("" = none)
    size_t kw_only_at = size_t(-1);
    const char *doc = nullptr;
};

template <typename E>
void collect(const E &e, Spec &s) {
    if constexpr (std::is_base_of<py::arg_v, E>::value)
        s.named.emplace_back(e.name, e.descr ? std::string(e.descr) : std::string(py::repr(e.value)));
    else if constexpr (std::is_base_of<py::arg, E>::value)
        s.named.emplace_back(e.name, std::string());
    else if constexpr (std::is_same<E, py::kw_only>::value)
        s.kw_only_at = s.named.size();
    else if constexpr (std::is_same<E, py::doc>::value)
        s.doc = e.value;
    else if constexpr (std::is_convertible<const E &, const char *>::value)
        s.doc = e;
}

// "name(params)\n--\n\n" followed by the docstring: the interpreter takes the
// first part as __text_signature__ and keeps the rest as __doc__.
std::string doc_with_signature(const char *name, bool method, const Spec &spec);

template <bool method, typename F, typename... Extra>
py::cpp_function make(const char *name, const std::string &qualname, F &&f, const Extra &...extra) {
    constexpr size_t plain = of<F>::plain, n = named<Extra...>;
    static_assert(method ? (n + 1 == plain || (n == 0 && plain == 1)) : (n == plain),
                  "name every parameter with py::arg: the names make the signature users see");
    Spec spec;
    spec.kinds = of<F>::kinds();
    (collect(extra, spec), ...);
    const std::string doc = doc_with_signature(name, method, spec);
    // The docstring is exactly this text, also when made after the module body ran.
    py::options options;
    options.disable_function_signatures();
    options.enable_user_defined_docstrings();
    py::cpp_function cf(std::forward<F>(f), py::name(qualname.c_str()), extra..., py::doc(doc.c_str()));
    seams::pybind::plain_name(cf, qualname.c_str());
    return cf;
}

std::string qualified(py::handle cls, const char *name);

// Lets inspect.signature(cls) and help(cls) show the parameters of an
// `__init__` made here (before 3.13, inspect skips built-in __init__ methods).
void class_signature(py::handle cls, py::handle init);

}  // namespace sig

// Attach a method written in C++. `f` takes `py::object self` first. `__init__`
// is fine: pybind11 sees the qualified name, not a constructor of its own.
template <typename F, typename... Extra>
py::object def_method(py::handle cls, const char *name, F &&f, const Extra &...extra) {
    py::cpp_function cf =
        sig::make<true>(name, sig::qualified(cls, name), std::forward<F>(f), py::is_method(cls), extra...);
    cls.attr(name) = cf;
    if (std::strcmp(name, "__init__") == 0) sig::class_signature(cls, cf);
    return cf;
}

// Attach a static method.
template <typename F, typename... Extra>
py::object def_static(py::handle cls, const char *name, F &&f, const Extra &...extra) {
    py::cpp_function cf = sig::make<false>(name, sig::qualified(cls, name), std::forward<F>(f), extra...);
    py::object sm = py::reinterpret_steal<py::object>(PyStaticMethod_New(cf.ptr()));
    if (!sm) rethrow();
    cls.attr(name) = sm;
    return sm;
}

// Attach a module function.
template <typename F, typename... Extra>
py::object def_function(py::module_ m, const char *name, F &&f, const Extra &...extra) {
    py::cpp_function cf = sig::make<false>(name, name, std::forward<F>(f), py::scope(m), extra...);
    m.add_object(name, cf, true);
    return cf;
}

// A class of the toolkit's own, deriving from object. Callers make theirs once
// per process and leak it: it must outlive module teardown.
py::object toolkit_class(const char *name);

}  // namespace vx
