// What a seam does when an internal of a library that it relies on is missing
// or changed: it fails loudly, naming the library, its installed release and
// the releases the seam was checked with.
#pragma once

#include "toolkit/toolkit.hpp"

namespace vx::seams {

// "<dist> <installed>: <what> (checked with <checked>); without it <loses>".
// `dist` is the library's distribution name.
std::string text(const char *dist, const std::string &what, const char *checked, const char *loses);

// RuntimeError(text(...)): the guarantee cannot be kept.
[[noreturn]] void broken(const char *dist, const std::string &what, const char *checked, const char *loses);

// RuntimeWarning(text(...)): the package goes on without the guarantee.
void fallback(const char *dist, const std::string &what, const char *checked, const char *loses);

}  // namespace vx::seams
