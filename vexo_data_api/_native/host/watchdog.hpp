// The watchdog of platform requests: one native thread per process that ends requests at their deadlines.
#pragma once

#include "toolkit/toolkit.hpp"

#include <memory>

namespace vx::watchdog {

// A deadline being watched, and the sockets it shuts down when it passes.
struct Watch;
using Handle = std::shared_ptr<Watch>;

// Watches a deadline `seconds` from now. The first call of the process starts
// the thread, from whichever module makes it; a forked child starts its own.
Handle add(double seconds);
// Shuts the socket `fd` down when the deadline passes (at once when it has),
// through a duplicate of its own, so that no descriptor reused for something
// else is ever touched. Marks the watch connected.
void keep(const Handle &watch, int fd);
// Stops watching; true when the deadline had passed.
bool release(const Handle &watch);
// True once a connection handed its socket over.
bool connected(const Handle &watch);

}  // namespace vx::watchdog
