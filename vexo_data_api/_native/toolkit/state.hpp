// The process's state: one registry, owned by vexo_data_api._core, where every module finds the same objects.
#pragma once

#include "toolkit/module.hpp"

#include <cstdint>

namespace vx::state {

// The module that owns the registry, and the name of the capsule it publishes.
constexpr const char *CORE = "vexo_data_api._core";
constexpr const char *CAPSULE = "vexo_data_api._core._state";

// What the capsule holds: plain function pointers, so that a module reaches the
// registry the same way whatever module it is. Entries are only ever added at
// the end; a change to what one means takes a new VERSION.
struct Table {
    std::uint32_t version;
    std::uint32_t size;  // sizeof(Table) in the build that made it
    // The object kept under `key`, made by `make` when there is none yet; null
    // when `make` gave null (a Python error set), and what `make` throws passes
    // through. Another thread may ask while `make` runs Python code: the first
    // object made is kept, a later one dropped (never freed).
    void *(*slot)(const char *key, void *(*make)());
};
constexpr std::uint32_t VERSION = 1;

// Run by every module before its body: the module takes the registry from
// vexo_data_api._core (ImportError when that core's VERSION differs).
void attach(PyObject *module);
// Run by vexo_data_api._core's body: the registry is its own, published as CAPSULE.
void publish(py::module_ core);

// The process's object under `key` (a dotted name: "<layer>.<what>"): made by
// `make` of the first module that asks, the same for every later ask from any
// module, never freed. Cache it: the lookup takes a lock. Objects made here
// are plain data or Python objects, read by the same code in every module.
void *slot(const char *key, void *(*make)());
template <typename T>
T *slot_as(const char *key, void *(*make)()) {
    return static_cast<T *>(slot(key, make));
}

}  // namespace vx::state
