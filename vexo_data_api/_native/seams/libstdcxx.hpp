// What we rely on in the C++ runtime library beyond the standard.
#pragma once

// abi::__forced_unwind: how the GNU runtime unwinds a thread that
// pthread_exit or pthread_cancel ends (CPython 3.10 to 3.13 end so a thread
// that asks for the GIL while the interpreter finalises). Catch-all handlers
// and destructors run on the way; a handler that catches it must rethrow it
// or never return: one that ends normally aborts the process.
// Checked with: libstdc++ of GCC 12, glibc 2.36.
// Without it: a thread ended inside our code could not be told from an error:
// the guard that keeps such a thread away from Python and the handlers that
// turn every error into a Python one (seams/cpython_finalisation.hpp) would run
// the error path instead, or swallow the end and abort.
// VX_CATCH_THREAD_END is a catch clause for it; with another C++ runtime, a
// clause that nothing matches.
#if defined(__GLIBCXX__)
#include <cxxabi.h>

#include <exception>
#include <type_traits>
// Apart from errors: handlers of std::exception must not catch it before ours.
static_assert(!std::is_base_of<std::exception, abi::__forced_unwind>::value,
              "abi::__forced_unwind became an std::exception: every handler of std::exception now catches thread ends");
#define VX_CATCH_THREAD_END catch (abi::__forced_unwind &)
#else
namespace vx::seams {
struct never_thrown {};
}  // namespace vx::seams
#define VX_CATCH_THREAD_END catch (::vx::seams::never_thrown &)
#endif
