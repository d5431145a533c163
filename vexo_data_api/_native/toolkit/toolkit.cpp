/*
 * Helpers shared by the package's extension modules: running a module body, raising errors with
 * the interpreter's own wording, unpacking and calling with Python's rules, running code inside a
 * context manager, and building classes, signature docstrings and function objects from C++.
 * Failures are signalled by setting a Python error and calling rethrow, so callers only ever see a
 * pending Python error. while_handling swaps the thread's handled exception for the length of a
 * callback. print_and_raise and with_context go through it, so errors raised inside get the caught
 * one as their context.
 */
#include "toolkit/toolkit.hpp"

#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <vector>

namespace vx {

// Returns 0 on success, or -1 with a Python error set, so no caught C++ exception crosses into the
// interpreter.
int run_module_body(PyObject *module, ModuleBody body) noexcept {
    try {
        // Docstrings are the functions' own texts, without a generated signature line.
        py::options options;
        // The options object restores pybind11's previous settings when it leaves scope, so only
        // functions defined by this body lose the generated signature line.
        options.disable_function_signatures();
        body(py::reinterpret_borrow<py::module_>(module));
        return 0;
    } catch (py::error_already_set &e) {
        // error_already_set is caught before the generic handlers, and bad_alloc before
        // std::exception, so a failed allocation becomes MemoryError rather than SystemError.
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return -1;
}

py::object import_from(const char *module, const char *name) {
    py::str attr(name);
    // A non-empty fromlist makes the import return the named module itself, not its top-level
    // package, and lets `name` be found as a submodule.
    py::object mod = steal_or_throw(
        PyImport_ImportModuleLevel(module, nullptr, nullptr, py::make_tuple(attr).ptr(), 0));
    PyObject *value = PyObject_GetAttr(mod.ptr(), attr.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    // Only AttributeError is reworded as ImportError; any other error raised by the attribute
    // lookup propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
    PyErr_Clear();
    // As `from module import name` words it.
    py::object path = py::getattr(mod, "__file__", py::none());
    // For example, a missing `x` in `pkg.mod` gives "cannot import name 'x' from 'pkg.mod' (<its
    // __file__>)", or "(unknown location)" when there is no __file__.
    py::str msg = path.is_none() ? py::str("cannot import name {!r} from {!r} (unknown location)").format(attr, module)
                                 : py::str("cannot import name {!r} from {!r} ({})").format(attr, module, path);
    // The exception's `name` and `path` attributes are filled in the way the import statement
    // fills them.
    py::object err = py::reinterpret_borrow<py::object>(PyExc_ImportError)(msg, "name"_a = module, "path"_a = path);
    PyErr_SetObject(PyExc_ImportError, err.ptr());
    rethrow();
}

void raise(PyObject *type, const std::string &text) {
    PyErr_SetString(type, text.c_str());
    rethrow();
}

void raise_with(PyObject *type, py::handle arg) {
    // One argument whatever its type: a tuple passed to PyErr_SetObject would
    // be spread into several arguments.
    PyObject *inst = PyObject_CallOneArg(type, arg.ptr());
    // If the constructor itself fails, its own error propagates instead.
    if (!inst) rethrow();
    PyErr_SetObject(type, inst);
    // PyErr_SetObject holds its own reference, so this one is dropped.
    Py_DECREF(inst);
    rethrow();
}

py::object steal_or_throw(PyObject *p) {
    if (!p) rethrow();
    return py::reinterpret_steal<py::object>(p);
}

bool assertions_enabled() {
    // Read once and cached: running under -O or -OO makes sys.flags.optimize nonzero and turns
    // assertions off.
    static const int optimize = import("sys").attr("flags").attr("optimize").cast<int>();
    return optimize == 0;
}

void while_handling(py::error_already_set &caught, const std::function<void()> &fn) {
    py::object value = caught.value();
    // Attaches the traceback to the exception object, so code run in fn sees a complete exception.
    if (caught.trace()) PyException_SetTraceback(value.ptr(), caught.trace().ptr());
    PyObject *old_type, *old_value, *old_tb;
    // Restore's destructor puts the saved handled exception back, including when fn throws.
    PyErr_GetExcInfo(&old_type, &old_value, &old_tb);
    struct Restore {
        PyObject *t, *v, *tb;
        ~Restore() { PyErr_SetExcInfo(t, v, tb); }  // steals the saved references
    } restore{old_type, old_value, old_tb};
    // While fn runs, `caught` is the handled exception, so any error raised inside fn chains it as
    // __context__.
    PyErr_SetExcInfo(py::type::of(value).inc_ref().ptr(), value.inc_ref().ptr(),
                     caught.trace() ? caught.trace().inc_ref().ptr() : nullptr);
    fn();
}

void print_and_raise(py::error_already_set &caught, PyObject *type, const std::string &text) {
    // traceback.print_exc prints the handled exception, which while_handling has just made
    // `caught`.
    while_handling(caught, [&] {
        py::print(caught.value());
        import("traceback").attr("print_exc")();
        // Throwing inside fn fetches the new error while `caught` is still handled, so it chains
        // as context; Restore then runs.
        PyErr_SetString(type, text.c_str());
        // Fetch now, while the caught error is still the handled one.
        throw py::error_already_set();
    });
    rethrow();  // unreachable
}

void check_arg(py::handle value, const char *name, PyTypeObject *tp, bool none_ok) {
    PyTypeObject *got = Py_TYPE(value.ptr());
    // Only an exact type match passes, so a subclass of tp is rejected with the TypeError below.
    if (got == tp || (none_ok && value.is_none())) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, tp->tp_name, got->tp_name);
    rethrow();
}

std::vector<py::object> unpack(py::handle value, int n) {
    // A non-iterable value gets the interpreter's unpacking message, e.g. "cannot unpack
    // non-iterable int object"; other errors propagate.
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        rethrow();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    // Takes exactly n items: [1] with n=2 gives "not enough values to unpack (expected 2, got 1)".
    for (int i = 0; i < n; ++i) {
        PyObject *item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred()) rethrow();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n, i);
            rethrow();
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    // One more item is pulled to detect a surplus: [1, 2, 3] with n=2 gives "too many values to
    // unpack (expected 2)".
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
        rethrow();
    }
    // A null from PyIter_Next means either clean exhaustion or an error raised by the iterator;
    // this tells the two apart.
    if (PyErr_Occurred()) rethrow();
    return items;
}

py::object call_kw(py::handle f, py::handle args, py::handle mapping) {
    py::dict kw;
    // None means no keywords. An object without keys() makes the merge raise AttributeError, which
    // is reworded as the interpreter words f(**x).
    if (!mapping.is_none() && PyDict_Merge(kw.ptr(), mapping.ptr(), 1) < 0) {
        // As the interpreter words it for f(**x) with a non-mapping.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s",
                         Py_TYPE(mapping.ptr())->tp_name);
        }
        rethrow();
    }
    // None gives an empty tuple; any other value is converted to a tuple.
    py::tuple a = args.is_none() ? py::tuple() : py::tuple(py::reinterpret_borrow<py::object>(args));
    return steal_or_throw(PyObject_Call(f.ptr(), a.ptr(), kw.ptr()));
}

namespace {

// The Python error pybind11 makes of a C++ exception, through every registered
// translator: it translates what a bound function throws.
py::error_already_set python_error_of(std::exception_ptr thrown) {
    // Calling through a cpp_function runs pybind11's dispatcher, whose registered translators turn
    // the rethrown C++ exception into a Python error, thrown back here as error_already_set.
    py::cpp_function rethrow_it([thrown] { std::rethrow_exception(thrown); });
    try {
        rethrow_it();
    } catch (py::error_already_set &e) {
        return e;
    }
    // Reached only if the call returns without throwing.
    raise(PyExc_SystemError, "a C++ exception was lost");
}

}  // namespace

py::object with_context(py::handle manager, const std::function<py::object(py::object)> &body) {
    py::object mgr = py::reinterpret_borrow<py::object>(manager);
    py::object tp = py::type::of(mgr);
    // Both methods are looked up on the type, not the instance, as the with statement does.
    py::object enter = tp.attr("__enter__");
    py::object exit = tp.attr("__exit__");
    py::object value = enter(mgr);
    // Runs __exit__ with the error as the handled exception; a true result means the manager
    // suppressed it.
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
        // Not suppressed: the original error propagates. An error raised by __exit__ itself
        // propagates instead, with the original as its context.
        throw;
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind &) {
        // The thread is being cancelled: release, and let the unwinding go on.
        try {
            // Errors from __exit__ are swallowed here, so the cancellation's unwinding is never
            // replaced.
            exit(mgr, py::none(), py::none(), py::none());
        } catch (py::error_already_set &) {
        }
        throw;
    }
#endif
    catch (...) {
        // Any other C++ exception reaches the manager, and then the caller, as
        // the Python error it becomes at the module's edge.
        py::error_already_set e = python_error_of(std::current_exception());
        if (handled(e)) return py::none();
        // The translated Python error is thrown, not the original C++ exception.
        throw e;
    }
    // On normal completion __exit__ gets three Nones; its result is ignored, and an error it
    // raises propagates.
    exit(mgr, py::none(), py::none(), py::none());
    return result;
}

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
    // The metaclass is the first base's type, else `type`: with bases (B,), where B's metaclass is
    // M, M is called.
    py::object meta = type_object(bases.size() ? Py_TYPE(base_tuple[0].ptr()) : &PyType_Type);
    py::object cls = meta(name, base_tuple, ns);
    // The new class is also bound on the module under `name`.
    m.attr(name) = cls;
    return cls;
}

namespace {

// A class of the toolkit's own, deriving from object. Callers make theirs once
// per process and leak it: it must outlive module teardown.
py::object toolkit_class(const char *name) {
    py::dict ns;
    ns["__module__"] = "vexo_data_api._native";
    ns["__qualname__"] = name;
    // No bases, so the class derives from object; its __module__ is fixed to the package's native
    // namespace.
    return type_object(&PyType_Type)(name, py::tuple(), ns);
}

}  // namespace

namespace sig {

std::string doc_with_signature(const char *name, bool method, const Spec &spec) {
    size_t plain = 0;
    for (char k : spec.kinds) plain += k == 'p';
    // A method whose positional slots outnumber `named` by one prints its first slot as `self`:
    // kinds "ppa", one name x, gives "f(self, x, *args)" when kw_only_at lies past the last name.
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
            // A bare `*` is added only when no *args came before, since *args already makes the
            // following names keyword-only.
            if (next == spec.kw_only_at && !starred) {
                add("*");
                starred = true;
            }
            const auto &p = spec.named[next++];
            // An empty default text means no default; otherwise the output looks like "x=3".
            add(p.second.empty() ? std::string(p.first) : p.first + ("=" + p.second));
        }
    }
    // The "\n--\n\n" marker after the signature is the form CPython reads from a builtin's
    // docstring as its __text_signature__.
    out += ")\n--\n\n";
    if (spec.doc) out += spec.doc;
    return out;
}

void plain_name(py::handle cf) {
    PyObject *f = cf.ptr();
    // An instancemethod wrapper is unwrapped to reach the underlying C function object.
    if (PyInstanceMethod_Check(f)) f = PyInstanceMethod_GET_FUNCTION(f);
    // pybind11 owns the qualified name for as long as the function lives; the
    // plain name is its tail.
    PyMethodDef *def = reinterpret_cast<PyCFunctionObject *>(f)->m_ml;
    // The name is trimmed in place, pointing into the same string: "Frame.plot" becomes "plot".
    if (const char *dot = std::strrchr(def->ml_name, '.')) def->ml_name = dot + 1;
}

std::string qualified(py::handle cls, const char *name) {
    // For example, a class whose __qualname__ is "Frame", with the name "plot", gives
    // "Frame.plot".
    return str_of(cls.attr("__qualname__")) + "." + name;
}

namespace {

// The descriptor behind class_signature. It answers only for classes whose
// __init__ is still the one it was made for, so a subclass's own __init__ is seen.
py::handle class_signature_type() {
    // Made once per copy of this code and kept through `new`, so it outlives module teardown.
    static py::object *cls = [] {
        py::object c = toolkit_class("class_signature");
        c.attr("__get__") = py::cpp_function(
            [](py::object self, py::object obj, py::object owner) -> py::object {
                py::object init = self.attr("init");
                // Gives None, so no signature, when read through an instance, without an owner, or
                // when owner.__init__ is not the stored function, e.g. a subclass defining its own
                // __init__.
                if (!obj.is_none() || owner.is_none() || !py::object(owner.attr("__init__")).is(init)) return py::none();
                py::object sig = import("inspect").attr("signature")(init);
                py::list params(sig.attr("parameters").attr("values")());
                // Drops the first parameter: __init__(self, x, y=1) gives the signature (x, y=1).
                return sig.attr("replace")("parameters"_a = params[slice(1)]);
            },
            py::name("__get__"), py::is_method(c), py::arg("obj"), py::arg("owner") = py::none());
        return new py::object(c);
    }();
    return *cls;
}

}  // namespace

void class_signature(py::handle cls, py::handle init) {
    py::object d = class_signature_type()();
    // The function itself: what `cls.__init__` gives back.
    d.attr("init") = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(init.ptr()));
    cls.attr("__signature__") = d;
}

}  // namespace sig

namespace {

// The class behind native_function.
py::handle native_function_class() {
    // Built once per copy of this code and leaked through `new`, so the class outlives module
    // teardown.
    static py::object *cls = [] {
        py::object c = toolkit_class("native_function");
        c.attr("__call__") = py::cpp_function(
            [](py::object self, py::args args, py::kwargs kwargs) {
                return steal_or_throw(
                    PyObject_Call(self.attr("_impl").ptr(), args.ptr(), kwargs.ptr()));
            },
            py::name("__call__"), py::is_method(c));
        c.attr("__get__") = py::cpp_function(
            [](py::object self, py::object obj, py::object) -> py::object {
                if (obj.is_none()) return self;
                // Read through an instance, it gives a bound method with that instance as its
                // first argument.
                return steal_or_throw(PyMethod_New(self.ptr(), obj.ptr()));
            },
            py::name("__get__"), py::is_method(c), py::arg("obj"), py::arg("objtype") = py::none());
        c.attr("__copy__") = py::cpp_function([](py::object self) { return self; },
                                              py::name("__copy__"), py::is_method(c));
        c.attr("__deepcopy__") = py::cpp_function(
            [](py::object self, py::object) { return self; }, py::name("__deepcopy__"),
            py::is_method(c));
        c.attr("__repr__") = py::cpp_function(
            [](py::object self) {
                return py::str("<function {}>").format(self.attr("__qualname__"));
            },
            py::name("__repr__"), py::is_method(c));
        return new py::object(c);
    }();
    return *cls;
}

}  // namespace

namespace {

py::object make_native(py::object impl, const char *module, const char *name, const char *qualname,
                       const std::vector<Param> &params, py::object result, const char *doc) {
    // Each call makes a new instance; the attributes below go into its own dict.
    py::object f = native_function_class()();
    f.attr("_impl") = impl;
    f.attr("__name__") = name;
    f.attr("__qualname__") = qualname;
    f.attr("__module__") = module;
    f.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    py::module_ inspect = import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list ps;
    py::dict annotations;
    for (const auto &p : params) {
        // A null default or annotation becomes Parameter.empty; inspect.Signature raises
        // ValueError if a parameter without a default follows one with a default.
        ps.append(Parameter(p.name, Parameter.attr("POSITIONAL_OR_KEYWORD"), "default"_a = p.dflt ? p.dflt : empty,
                            "annotation"_a = p.annotation ? p.annotation : empty));
        if (p.annotation) annotations[p.name] = p.annotation;
    }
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
