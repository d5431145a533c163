// What we rely on in PyMySQL beyond its documented interface.
#pragma once

#include "seams/seam.hpp"

namespace vx::seams {

// Connection._read_timeout, written after connect.
// Touches: the private attribute holding the seconds each socket read of a
// connection waits; PyMySQL applies it before every read.
// Checked with: PyMySQL 1.1.0 to 1.2.4.
// Without it: a connection's queries would wait the connect time-out, which
// the handshake is read with, instead of read_timeout.
// A connection without the attribute raises RuntimeError naming the release.
inline void set_read_timeout(py::handle dbapi_conn, py::handle seconds) {
    if (!has_attr(dbapi_conn, "_read_timeout"))
        broken("PyMySQL", "Connection has no _read_timeout, the read time-out that MysqlDatabase sets after connect",
               "1.1.0 to 1.2.4", "queries wait the connect time-out instead of read_timeout");
    dbapi_conn.attr("_read_timeout") = seconds;
}

}  // namespace vx::seams
