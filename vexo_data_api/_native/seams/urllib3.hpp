// urllib3 internals the platform request relies on. It reaches urllib3 only
// through the pool managers of requests' adapters (see requests.hpp).
#pragma once

#include "seams/seam.hpp"

#include <functional>

namespace vx::seams::urllib3 {

// Touches PoolManager.pool_classes_by_scheme (the instance's table, read when
// a pool is made; replaced by a copy, the module's table stays as it is) and
// HTTPConnectionPool.ConnectionCls (read when a connection is made; replaced
// on each new pool of `manager`): `made` gets every connection the pools of
// `manager` make. Checked with 1.26.20 to 2.8.0. Without it the request does
// not know its connections: they are not closed when it ends, and its
// deadline cannot reach their sockets.
void on_new_connection(py::handle manager, std::function<void(py::object)> made);

// Touches HTTPConnection.connect, which urllib3 and http.client call through
// the instance, and `sock`, the socket it leaves there: `connected` gets the
// socket's descriptor each time `conn` connects. Checked with 1.26.20 to
// 2.8.0. Without it the deadline cannot shut the socket down, and a peer
// sending a byte now and then holds the request for ever.
void on_connect(py::object conn, std::function<void(int)> connected);

// Raise when a request got its reply though the hook of on_new_connection,
// or of on_connect, never ran: urllib3 went around it.
[[noreturn]] void went_around_new_connection();
[[noreturn]] void went_around_connect();

}  // namespace vx::seams::urllib3
