// What we rely on in the C++ runtime library beyond the standard.
#pragma once

// abi::__forced_unwind: how the GNU runtime unwinds a thread that
// pthread_exit or pthread_cancel ends (CPython 3.10 to 3.13 end so a thread
// that asks for the GIL while the interpreter finalises). A handler for it must
// rethrow: one that swallows it aborts the process.
// Checked with: libstdc++ of GCC 12.
// Without it: code that must see a thread end apart from errors (not call
// Python there, not swallow it) could not tell it from any other exception.
// VX_CATCH_THREAD_END is a catch clause for it; with another C++ runtime, a
// clause that nothing matches.
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define VX_CATCH_THREAD_END catch (abi::__forced_unwind &)
#else
namespace vx::seams {
struct never_thrown {};
}  // namespace vx::seams
#define VX_CATCH_THREAD_END catch (::vx::seams::never_thrown &)
#endif
