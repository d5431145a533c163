// Shared helpers for every extension module of the package: module definition,
// Python classes built from C++, argument checks, exceptions with Python
// semantics, and calls with keyword mappings.
#pragma once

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

namespace vx {

namespace py = pybind11;
using namespace pybind11::literals;

// ---------------------------------------------------------------------------
// Modules. Multi-phase init (PEP 489): the body runs with __file__, __spec__ and
// sys.modules in place, and an exception raised by the body reaches the
// importer unchanged (single-phase init would wrap it in ImportError).

using ModuleBody = void (*)(py::module_);
int run_module_body(PyObject *module, ModuleBody body) noexcept;

#define VX_MODULE(name, m)                                                          \
    static void vx_body_##name(::pybind11::module_);                                \
    static int vx_exec_##name(PyObject *mod) {                                      \
        return ::vx::run_module_body(mod, vx_body_##name);                          \
    }                                                                               \
    static PyModuleDef_Slot vx_slots_##name[] = {                                   \
        {Py_mod_exec, reinterpret_cast<void *>(vx_exec_##name)}, {0, nullptr}};     \
    static PyModuleDef vx_def_##name = {PyModuleDef_HEAD_INIT, #name, nullptr, 0,   \
                                        nullptr, vx_slots_##name, nullptr, nullptr, \
                                        nullptr};                                   \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                          \
        return PyModuleDef_Init(&vx_def_##name);                                    \
    }                                                                               \
    static void vx_body_##name(::pybind11::module_ m)

inline py::module_ import(const char *name) { return py::module_::import(name); }

// `from module import name`, with the interpreter's ImportError when the name is missing.
py::object import_from(const char *module, const char *name);

// ---------------------------------------------------------------------------
// Exceptions.

// Raise `type(text)`.
[[noreturn]] void raise(PyObject *type, const std::string &text);
// Raise `type(arg)` with one argument of any type (an int status, a dict reply).
[[noreturn]] void raise_with(PyObject *type, py::handle arg);
// `raise Exception(text)` / `raise Exception(arg)`.
[[noreturn]] inline void raise_plain(const std::string &text) { raise(PyExc_Exception, text); }
[[noreturn]] inline void raise_plain(py::handle arg) { raise_with(PyExc_Exception, arg); }
// Re-throw the Python error currently set.
[[noreturn]] inline void rethrow() { throw py::error_already_set(); }
// Throw if `p` is null (the Python error is set), else steal it.
py::object steal_or_throw(PyObject *p);

// The interpreter's `assert cond`: bare AssertionError, skipped under -O.
bool assertions_enabled();
inline void assert_that(bool cond) {
    if (!cond && assertions_enabled()) {
        PyErr_SetNone(PyExc_AssertionError);
        rethrow();
    }
}
// Adds `text` as a note to the exception `exc` (PEP 678): shown under the
// traceback, args and str() untouched. Before 3.11 it goes to `__notes__` only.
void add_note(py::handle exc, py::handle text);
// Raise `type(*args)` carrying the note `text`.
[[noreturn]] void raise_noted(PyObject *type, py::tuple args, py::handle text);
// `assert cond` with help for the caller in a note, made only on failure.
template <class Note>
inline void assert_that(bool cond, Note &&note) {
    if (!cond && assertions_enabled()) raise_noted(PyExc_AssertionError, py::tuple(), py::object(note()));
}

// True when `e` is an instance of Exception (not KeyboardInterrupt, SystemExit...).
inline bool is_exception(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

// As `except Exception as e: print(e); traceback.print_exc(); raise type(text)`:
// prints the caught error's text on stdout and its traceback on stderr, then
// raises the new error with the caught one as its __context__.
[[noreturn]] void print_and_raise(py::error_already_set &caught, PyObject *type,
                                  const std::string &text);

// Runs `fn` while `caught` is the exception being handled, as inside an
// `except` block: errors raised by `fn` chain to it through __context__.
void while_handling(py::error_already_set &caught, const std::function<void()> &fn);

// ---------------------------------------------------------------------------
// Argument checks: exact type, as a typed parameter of a compiled function.

// TypeError "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
// unless `value` is exactly of type `tp` (or None when `none_ok`).
void check_arg(py::handle value, const char *name, PyTypeObject *tp, bool none_ok = false);

inline void check_str(py::handle v, const char *name, bool none_ok = false) {
    check_arg(v, name, &PyUnicode_Type, none_ok);
}
inline void check_dict(py::handle v, const char *name, bool none_ok = false) {
    check_arg(v, name, &PyDict_Type, none_ok);
}
inline void check_list(py::handle v, const char *name, bool none_ok = false) {
    check_arg(v, name, &PyList_Type, none_ok);
}
inline void check_int(py::handle v, const char *name, bool none_ok = false) {
    check_arg(v, name, &PyLong_Type, none_ok);
}

// `a, b, ... = value` for `n` names, with the interpreter's own errors for any
// other number of items.
std::vector<py::object> unpack(py::handle value, int n);
// `a, b = value`
inline std::pair<py::object, py::object> unpack2(py::handle value) {
    std::vector<py::object> items = unpack(value, 2);
    return {items[0], items[1]};
}
// `(a,) = value`
inline py::object unpack1(py::handle value) { return unpack(value, 1)[0]; }

// ---------------------------------------------------------------------------
// Calls.

// f(*args, **mapping); `mapping` may be any mapping (None: no keywords); a
// non-mapping raises the interpreter's TypeError, as `f(**x)` does.
py::object call_kw(py::handle f, py::handle args, py::handle mapping);

// ---------------------------------------------------------------------------
// The with statement.

// `with manager as value: return body(value)`, with __enter__ and __exit__
// looked up on the manager's type. An error from `body` goes to __exit__ as the
// error being handled; when __exit__ reports it handled, the result is None.
// A C++ exception from `body` goes to __exit__, and on, as the Python error
// pybind11 makes of it.
py::object with_context(py::handle manager, const std::function<py::object(py::object)> &body);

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
using of = params<py::detail::function_signature_t<std::remove_reference_t<F>>>;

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

// Gives the function made under a qualified name its plain name as __name__.
void plain_name(py::handle cf);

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
    plain_name(cf);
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

// obj[key] = value as the same line of Python does it: pandas' chained-assignment
// check counts the references to the frame, and a call from C++ holds one fewer.
inline void set_item(py::handle obj, py::handle key, py::handle value) {
    py::object extra = py::reinterpret_borrow<py::object>(obj);
    if (PyObject_SetItem(extra.ptr(), key.ptr(), value.ptr()) < 0) rethrow();
}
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
