// The process's state: the registry of vexo_data_api._core, and how every other module reaches it.
#include "toolkit/state.hpp"

#include "toolkit/toolkit.hpp"

#include "seams/checked.hpp"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vx::state {

namespace {

// Each module's way to the registry; set before the module's body runs.
const Table *table = nullptr;

// The registry. Each module has a copy of this code, and only vexo_data_api._core's is used.
void *own_slot(const char *key, void *(*make)()) {
    // Taken under the interpreter lock and never across Python code, so that no
    // fork copies it held.
    static std::mutex mu;
    static auto *slots = new std::unordered_map<std::string, void *>();  // outlives exit handlers
    {
        std::lock_guard<std::mutex> lock(mu);
        auto found = slots->find(key);
        if (found != slots->end()) return found->second;
    }
    // Made without the lock: a maker that runs Python may let another thread in.
    void *made = make();
    if (!made) return nullptr;
    std::lock_guard<std::mutex> lock(mu);
    return slots->emplace(key, made).first->second;
}

const Table OWN{VERSION, sizeof(Table), own_slot};

}  // namespace

void attach(PyObject *module) {
    if (table) return;
    const char *name = PyModule_GetName(module);
    if (!name) rethrow();
    if (std::strcmp(name, CORE) == 0) return;  // its body publishes the registry
    // Imported by its full name: taken as an attribute of the package, as
    // PyCapsule_Import takes it, the core is missing while the package is initialised.
    py::object capsule = import(CORE).attr("_state");
    auto *found = static_cast<const Table *>(PyCapsule_GetPointer(capsule.ptr(), CAPSULE));
    if (!found) rethrow();
    if (found->version != VERSION || found->size < sizeof(Table)) {
        PyErr_Format(PyExc_ImportError,
                     "%s holds the process's state at version %u (%u bytes), and %s was built for version %u "
                     "(%u bytes): the package's modules come from different builds; build or install the "
                     "package again",
                     CORE, unsigned(found->version), unsigned(found->size), name, unsigned(VERSION),
                     unsigned(sizeof(Table)));
        rethrow();
    }
    table = found;
}

void publish(py::module_ core) {
    table = &OWN;
    py::capsule capsule(static_cast<const void *>(&OWN), CAPSULE);
    core.add_object("_state", capsule);
}

void *slot(const char *key, void *(*make)()) {
    void *found = table->slot(key, make);
    if (!found) rethrow();
    return found;
}

}  // namespace vx::state

namespace vx::seams {

void *process_slot(const char *key, void *(*make)()) { return state::slot(key, make); }

}  // namespace vx::seams
