// Bounds of formula nesting (the reader's groups, the evaluator's nodes): a
// count of our own and the C stack a thread has left, both failing with
// RecursionError before the thread's stack runs out.
#pragma once

#include "toolkit/toolkit.hpp"

#include <cstddef>
#include <string>

namespace vx::formula {

// The bytes of C stack this thread has left below the caller; SIZE_MAX when
// unknown (the thread's stack bounds unreadable, or the caller on another stack).
std::size_t stack_left();
// RecursionError thrown as a C++ exception, not set as a Python error: code
// on the way up that handles Python errors (a fetch's guard prints and
// replaces every Exception, which takes stack) lets it pass, and it reaches
// Python as RecursionError.
class StackShort : public py::builtin_exception {
public:
    using builtin_exception::builtin_exception;
    void set_error() const override { PyErr_SetString(PyExc_RecursionError, what()); }
};
// StackShort(text) unless this thread has `bytes` of C stack left.
void require_stack(std::size_t bytes, const std::string &text);

// One level of formula nesting, counted per thread and bounded twice over,
// with RecursionError: by a count of our own, since the interpreter's
// recursion limit can be raised far past what a thread's C stack holds, and
// by the C stack left, since threads can be started with stacks of 32 KB.
// `stack` is what the caller needs below a level's start at most: the way
// down to the next level and the work at the bottom.
class NestingLevel {
public:
    static constexpr int MAX = 100;
    explicit NestingLevel(std::size_t stack) {
        seams::on_failure([&] { enter(stack); }, [] { leave(); });
    }
    ~NestingLevel() { leave(); }
    NestingLevel(const NestingLevel &) = delete;
    NestingLevel &operator=(const NestingLevel &) = delete;

    // For walks that cannot hold a scope (a parser's callbacks): enter()
    // counts the level, then raises if it is one too many; leave() ends the
    // level either way.
    static void enter(std::size_t stack);
    static void leave() { --depth(); }

    // Puts the thread's count back as it was, however the walk ended (an
    // error other than Exception skips a parser's failure callbacks).
    class Restore {
    public:
        Restore() : saved_(depth()) {}
        ~Restore() { depth() = saved_; }
        Restore(const Restore &) = delete;
        Restore &operator=(const Restore &) = delete;

    private:
        int saved_;
    };

private:
    // This thread's count, one for the whole process: a formula read inside an
    // evaluation counts the levels of both.
    static int &depth() {
        static thread_local int *d = nullptr;
        if (!d) d = process_depth();
        return *d;
    }
    static int *process_depth();
};

}  // namespace vx::formula
