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

}  // namespace vx::seams::requests
