// Module definition and imports: a module body run with Python's import semantics.
#pragma once

#include <pybind11/pybind11.h>

namespace vx {

namespace py = pybind11;
using namespace pybind11::literals;

// ---------------------------------------------------------------------------
// Modules. Multi-phase init (PEP 489): the body runs with __file__, __spec__ and
// sys.modules in place, and an exception raised by the body reaches the
// importer unchanged (single-phase init would wrap it in ImportError).

using ModuleBody = void (*)(py::module_);
int run_module_body(PyObject *module, ModuleBody body);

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

}  // namespace vx
