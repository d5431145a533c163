// What we rely on in CPython's threading module beyond its documented interface.
#pragma once

#include <pybind11/pybind11.h>

namespace vx::seams::cpython {

// threading.Condition's protocol for a re-entrant lock of our own.
// Touches: Condition(lock) takes the lock's _is_owned, _release_save and
// _acquire_restore when it has them, names private to the threading module:
// wait() asks _is_owned() whether this thread holds the lock, releases it
// whole with _release_save() and takes it back as it was with
// _acquire_restore(state), as it does for threading.RLock.
// Checked with: CPython 3.10.13, 3.11.7, 3.12.1 and 3.13.0; another release
// fails the build (cpython_finalisation.hpp).
// Without it: Condition's own fallbacks take the lock held by this thread for
// a free one (they acquire it without blocking, which its holder can), so that
// wait() raises RuntimeError, and release one level of a nested hold only.
// `Lock` has is_owned(), release_save() giving a tuple and
// acquire_restore(tuple); returns `cls`, for chained definitions.
template <typename Lock, typename... Options>
pybind11::class_<Lock, Options...> &def_condition_protocol(pybind11::class_<Lock, Options...> &cls) {
    return cls.def("_is_owned", [](Lock &l) { return l.is_owned(); })
        .def("_release_save", [](Lock &l) { return l.release_save(); })
        .def("_acquire_restore", [](Lock &l, pybind11::tuple state) { l.acquire_restore(state); },
             pybind11::arg("state"));
}

}  // namespace vx::seams::cpython
