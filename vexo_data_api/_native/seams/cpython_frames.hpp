// What we rely on in the CPython interpreter for formula nesting: the C stack its
// frames take, and how 3.13 frees chains of frames.
#pragma once

#include <pybind11/pybind11.h>

#include "seams/checked.hpp"
#include "seams/seam.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace vx::seams::cpython {

namespace py = pybind11;

// Touches: (1) the C stack a level of formula nesting takes below CPython's
// frames (the parsing library's, ours, a fetch's), measured by hand on each
// release with threads of 32 KB up and given room; (2) CPython 3.13 frees a
// chain of frames (held as traceback entries, or as garbage cycles that a
// parse leaves, errors kept by frames that tried alternatives) by recursion as
// deep as the chain, 55 bytes of C stack a frame, about 0.4 KB a level of the
// reader, wherever the collector finds it. The reader therefore clears the
// frames of a deep error's traceback (frame.clear()), cuts the traceback
// (tb_next), collects the cycles (gc.collect) and lets the frames go deepest
// first, one at a time; and after a deep read on a small stack it collects
// before returning, so that no chain is freed later, deeper down.
// Checked with: CPython 3.10.13, 3.11.7, 3.12.1 and 3.13.0 (tests/test_formula_nesting.py on
// each, threads of 32 KB to 1 MB).
// Without it: a formula nested deep on a thread with a small stack ends the
// process (its C stack overflows) instead of raising RecursionError. check()
// fails loudly when frames can no longer be cleared or a traceback cut.

inline constexpr char CHECKED[] = "3.10.13, 3.11.7, 3.12.1 and 3.13.0";

// The most C stack the reader needs below a group's try (the way down to the
// next group's try, or the deepest atom's parse and its errors), and at its
// start (building and streamlining the grammar: the library names its
// elements by recursion through str()). On 3.10 every frame of the library's
// takes C stack: about 6 KB a level and 13 KB below the last one, 31 KB at
// the start; from 3.11 on, under 4 KB below the last group and 21 KB at the
// start, which leaves a 32 KB thread room for a hundred levels (but for
// 3.13's garbage, below).
#if PY_VERSION_HEX < 0x030B0000
inline constexpr std::size_t READER_LEVEL = 24 * 1024;
inline constexpr std::size_t READER_START = 40 * 1024;
#else
inline constexpr std::size_t READER_LEVEL = 16 * 1024;
inline constexpr std::size_t READER_START = 22 * 1024;
#endif

// What 3.13's freeing of a parse's chain takes a level, given room: the stack
// left at the reader's start must hold the chain of the deepest level.
#if PY_VERSION_HEX >= 0x030D0000
inline constexpr std::size_t READER_GARBAGE_LEVEL = 768;
#else
inline constexpr std::size_t READER_GARBAGE_LEVEL = 0;
#endif

// A read that collects before it returns: deeper than this many levels, with
// less stack than this left at its start.
inline constexpr int COLLECT_FROM_LEVELS = 16;
inline constexpr std::size_t COLLECT_BELOW_STACK = 1024 * 1024;
inline bool collects_after_reading(int levels, std::size_t stack_left) {
    return READER_GARBAGE_LEVEL && levels > COLLECT_FROM_LEVELS && stack_left < COLLECT_BELOW_STACK;
}

// The most C stack the walk needs below a node's start, given twice the room:
// about 1.5 KB down to the next node, and below the last one up to 17 KB for
// the operations (a series' options applied, a resample; 3.10).
inline constexpr std::size_t WALK_LEVEL = 32 * 1024;

// What a series fetch takes at most with the package's data services, given
// room: 26 KB, its failure printed with the traceback included; 65 KB for the
// process's first request to the platform, which imports requests.
inline constexpr std::size_t FETCH = 48 * 1024;
inline constexpr std::size_t FIRST_REQUEST = 96 * 1024;

// What the check found, once for the process: nothing yet, or a failure's text
// (a str), or Py_None when the interpreter is whole.
struct FramesFound {
    PyObject *found;
};

// RuntimeError naming the release when frames can no longer be cleared or a
// traceback cut (looked up on the `types` module); checked once a process.
inline void check() {
    static FramesFound *f = nullptr;  // guarded by the interpreter lock
    if (!f) f = &checked<FramesFound>("cpython.frames");
    // A traceback is made of the caller's frame: with none, later.
    if (!f->found && PyEval_GetFrame()) {
        py::module_ types = py::module_::import("types");
        py::object clear = getattr_or(types.attr("FrameType"), "clear", py::none());
        std::string what;
        if (!PyCallable_Check(clear.ptr())) {
            what = "frames can no longer be cleared (frame.clear)";
        } else if (!failure_of(nullptr, [&] {
                       py::object frame = py::module_::import("sys").attr("_getframe")();
                       py::object tb = types.attr("TracebackType")(py::none(), frame, 0, 0);
                       tb.attr("tb_next") = tb.attr("tb_next");
                   }).is_none()) {
            what = "a traceback can no longer be cut (tb_next)";
        }
        py::object found = py::none();
        if (!what.empty()) {
            std::string installed = py::str(py::module_::import("platform").attr("python_version")());
            found = py::str("CPython " + installed + ": " + what + " (checked with " + CHECKED +
                            "); without it formulas are not read, since the frames of a deep formula's error could "
                            "take a thread past the end of its stack");
        }
        f->found = found.release().ptr();  // once the whole check is done; kept for the process
    }
    if (f->found && f->found != Py_None) {
        PyErr_SetObject(PyExc_RuntimeError, f->found);
        throw py::error_already_set();
    }
}

// The file of the innermost frame of a traceback; None for no frame.
inline py::object innermost_file(py::handle trace) {
    py::object innermost = py::none();
    for (py::object tb = py::reinterpret_borrow<py::object>(trace); !tb.is_none(); tb = tb.attr("tb_next"))
        innermost = tb;
    return innermost.is_none() ? innermost : innermost.attr("tb_frame").attr("f_code").attr("co_filename");
}

// A traceback longer than `keep` entries is cut after them, its frames'
// variables cleared, and its frames freed from the deepest up, one at a time,
// after a collection of the cycles left that hold them.
inline void shorten_traceback(py::handle trace, std::size_t keep) {
    std::vector<py::object> entries, frames;
    for (py::object tb = py::reinterpret_borrow<py::object>(trace); !tb.is_none(); tb = tb.attr("tb_next")) {
        entries.push_back(tb);
        frames.push_back(tb.attr("tb_frame"));
    }
    if (keep == 0 || entries.size() <= keep) return;
    // Their variables tie the frames into cycles with errors kept while the
    // next alternative was tried; a frame still running keeps its variables.
    for (const py::object &f : frames) {
        PyObject *r = PyObject_CallMethod(f.ptr(), "clear", nullptr);
        if (!r) {  // a frame still running keeps its variables
            if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw py::error_already_set();
            PyErr_Clear();
        }
        Py_XDECREF(r);
    }
    for (std::size_t i = keep - 1; i < entries.size(); ++i) entries[i].attr("tb_next") = py::none();
    entries.resize(keep);
    // Cycles left over from the parse hold frames of the chain as their
    // callers: collected while the chain is held, none of them frees it.
    py::module_::import("gc").attr("collect")();
    // A frame keeps its caller's alive: freed deepest first, each frees one.
    while (!frames.empty()) frames.pop_back();
}

// The collection after a deep read (collects_after_reading).
inline void collect() { py::module_::import("gc").attr("collect")(); }

}  // namespace vx::seams::cpython
