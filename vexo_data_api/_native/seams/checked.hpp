// Where a seam keeps what its checks found: once for the process, whichever module checked first.
#pragma once

#include <pybind11/pybind11.h>

namespace vx::seams {

// The process's registry (vexo_data_api._core's), which the toolkit above
// provides: the seams, lowest of the layers, reach it through this one call.
void *process_slot(const char *key, void *(*make)());

// The process's outcome of a seam's checks under `key` (the seam's name, and
// what it checks when it keeps several): `T` is plain data, value-initialised
// (0: unchecked), read and written by the same code in every module, under
// the interpreter lock. Made by the first module that asks, never freed:
// cache the reference.
template <typename T>
T &checked(const char *key) {
    return *static_cast<T *>(process_slot(key, []() -> void * { return new T(); }));
}

}  // namespace vx::seams
