// What the toolkit relies on of pybind11 beyond its documented use: the names of the functions it makes, and the
// trait that reads a callable's signature.
// Checked with pybind11 2.12.1, 2.13.6, 3.0.1 and 3.1.0; a changed internal fails the build or the import.
#pragma once

#include <pybind11/pybind11.h>

#include "seams/seam.hpp"

#include <cstring>
#include <string>
#include <type_traits>

// Not `pybind11`: inside vx::seams that name would hide the library's own namespace.
namespace vx::seams::pybind {

constexpr const char *CHECKED = "2.12.1 to 3.1.0";
#define VX_PYBIND_TEXT(x) #x
#define VX_PYBIND_VERSION(a, b, c) VX_PYBIND_TEXT(a) "." VX_PYBIND_TEXT(b) "." VX_PYBIND_TEXT(c)
// The release compiled in (pybind11 is headers only: the one installed now may be another, or none).
constexpr const char *BUILT_WITH =
    VX_PYBIND_VERSION(PYBIND11_VERSION_MAJOR, PYBIND11_VERSION_MINOR, PYBIND11_VERSION_PATCH);
#undef VX_PYBIND_VERSION
#undef VX_PYBIND_TEXT

// RuntimeError in the words of seams::broken, naming the release compiled in.
[[noreturn]] inline void broken_here(const std::string &what, const char *loses) {
    const std::string text =
        std::string("pybind11 ") + BUILT_WITH + ": " + what + " (checked with " + CHECKED + "); without it " + loses;
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    throw py::error_already_set();
}

// Touches: py::detail::function_signature_t, the trait pybind11 binds a
// callable with: R(A...) of a function, a function pointer or a function object.
// Gives: the toolkit counts a callable's parameters as pybind11 will bind them,
// so that a function made with a py::arg missing fails to build.
// Without it: the parameters are not counted, and a function could show users
// a signature that is not the one it takes; the build fails instead (below).
template <typename F>
using signature_of = py::detail::function_signature_t<std::remove_reference_t<F>>;

namespace check {
struct Callable {
    double operator()(int, const char *) const { return 0; }
};
struct Mutable {
    void operator()(py::args) {}
};
static_assert(std::is_same<signature_of<Callable>, double(int, const char *)>::value &&
                  std::is_same<signature_of<Mutable &>, void(py::args)>::value &&
                  std::is_same<signature_of<long (*)(short)>, long(short)>::value,
              "pybind11's detail::function_signature_t no longer reads a callable as R(A...) (checked with pybind11 "
              "2.12.1 to 3.1.0): the toolkit's parameter count (sig::of) needs another way to read it");
}  // namespace check

// Touches: the PyMethodDef of a function pybind11 made: its ml_name is the text
// given as py::name, which pybind11 keeps for the function's life and frees
// through a pointer of its own (function_record::name), never through ml_name.
// Gives: a function made under its qualified name `qualname` ("Class.method",
// which pybind11's "incompatible function arguments" error shows as the user
// calls it) has the plain name as __name__: CPython shows ml_name.
// Without it: __name__ and help() would show the qualified name; RuntimeError
// at import instead.
inline void plain_name(py::handle cf, const char *qualname) {
    PyObject *f = cf.ptr();
    if (PyInstanceMethod_Check(f)) f = PyInstanceMethod_GET_FUNCTION(f);
    if (!PyCFunction_Check(f) || std::strcmp(reinterpret_cast<PyCFunctionObject *>(f)->m_ml->ml_name, qualname) != 0)
        broken_here("a function made with py::name(\"" + std::string(qualname) +
                        "\") is not a built-in function whose ml_name is that name",
                    "functions made under a qualified name would show it as their __name__");
    PyMethodDef *def = reinterpret_cast<PyCFunctionObject *>(f)->m_ml;
    if (const char *dot = std::strrchr(def->ml_name, '.')) def->ml_name = dot + 1;
}

}  // namespace vx::seams::pybind
