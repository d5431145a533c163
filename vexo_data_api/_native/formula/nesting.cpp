#include "formula/nesting.hpp"

#include <pthread.h>

#include <cstdint>

namespace vx::formula {

namespace {

// This thread's stack as [low, high), read once per thread; empty when unreadable.
struct StackBounds {
    std::uintptr_t low = 0, high = 0;
    StackBounds() {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
        void *addr = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
            low = reinterpret_cast<std::uintptr_t>(addr);  // above the guard page
            high = low + size;
        }
        pthread_attr_destroy(&attr);
    }
};

}  // namespace

std::size_t stack_left() {
    static thread_local const StackBounds bounds;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here <= bounds.low || here >= bounds.high) return SIZE_MAX;
    return here - bounds.low;
}

void require_stack(std::size_t bytes, const std::string &text) {
    if (stack_left() < bytes) throw StackShort(text);
}

void NestingLevel::enter(std::size_t stack) {
    const int level = ++depth();
    if (level > MAX)
        raise(PyExc_RecursionError, "formula nested deeper than " + std::to_string(MAX) + " levels");
    if (stack_left() < stack)
        raise(PyExc_RecursionError,
              "formula nested too deep for this thread's stack (" + std::to_string(level) + " levels)");
}

namespace {

// The count of the module that asked first, serving every module's thread.
struct Counter {
    int *(*depth)();
};
int *this_threads_depth() {
    static thread_local int d = 0;
    return &d;
}
const Counter COUNTER{this_threads_depth};

}  // namespace

int *NestingLevel::process_depth() {
    static const Counter *counter = nullptr;  // guarded by the interpreter lock
    if (!counter)
        counter = state::slot_as<const Counter>("formula.nesting",
                                                []() -> void * { return const_cast<Counter *>(&COUNTER); });
    return counter->depth();
}

}  // namespace vx::formula
