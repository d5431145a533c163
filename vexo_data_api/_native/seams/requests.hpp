// requests internals the platform request relies on.
#pragma once

#include "seams/seam.hpp"

#include <functional>

namespace vx::seams::requests {

// Touches HTTPAdapter.poolmanager, the urllib3 pool manager of an adapter of
// a session (set by init_poolmanager). Checked with 2.31.0 to 2.34.2. Without
// it the request cannot reach its connections (see urllib3.hpp).
py::object pool_manager(py::handle adapter);

// Touches HTTPAdapter.proxy_manager_for (replaced on `adapter` itself) and its
// cache `proxy_manager`: `made` gets each pool manager the adapter makes for a
// proxy (from the environment's proxy settings). Checked with 2.31.0 to 2.34.2.
// Without it a request through a proxy cannot reach its connections.
void on_proxy_manager(py::object adapter, std::function<void(py::object)> made);

// Touches Response._content, the body that `content` keeps and `text`
// decodes: the platform request reads the body itself, counted against its
// size limit, and leaves it there, so that `text` decodes it as requests
// decides. Checked with 2.31.0 to 2.34.2. Without it a reply's size cannot be
// bounded while it is read.
void keep_content(py::handle reply, py::handle body);

// Touches how Response.iter_content reports a read of the body that timed
// out: ConnectionError, its one argument urllib3's ReadTimeoutError (a read
// before the body that times out gives ReadTimeout). Checked with 2.31.0 to
// 2.34.2, with urllib3 1.26.20 to 2.8.1. read_timed_out tells that error;
// raise_read_timeout raises ReadTimeout with its arguments (its text) in its
// place. Without it a body that stalls is no Timeout.
bool read_timed_out(const py::error_already_set &e);
[[noreturn]] void raise_read_timeout(const py::error_already_set &e);

}  // namespace vx::seams::requests
