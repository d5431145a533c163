// The platform request's seam on urllib3: the connections a pool manager makes and their sockets.
#include "seams/urllib3.hpp"

namespace vx::seams::urllib3 {

namespace {

const char *const CHECKED = "1.26.20 to 2.8.0";
const char *const LOSES = "a platform request can neither close its connections nor end at its deadline";

[[noreturn]] void missing(const std::string &what) { broken("urllib3", what, CHECKED, LOSES); }

}  // namespace

void on_new_connection(py::handle manager, std::function<void(py::object)> made) {
    py::object table = getattr_or(manager, "pool_classes_by_scheme", py::none());
    if (!PyDict_Check(table.ptr())) missing("PoolManager has no pool_classes_by_scheme table");
    py::dict factories;
    for (auto kv : py::reinterpret_borrow<py::dict>(table)) {
        py::object make_pool = py::reinterpret_borrow<py::object>(kv.second);
        factories[kv.first] = py::cpp_function([make_pool, made](py::args args, py::kwargs kwargs) {
            py::object pool = make_pool(*args, **kwargs);
            py::object make_conn = getattr_or(pool, "ConnectionCls", py::none());
            if (make_conn.is_none()) missing("HTTPConnectionPool has no ConnectionCls");
            pool.attr("ConnectionCls") = py::cpp_function([make_conn, made](py::args a, py::kwargs kw) {
                py::object conn = make_conn(*a, **kw);
                made(conn);
                return conn;
            });
            return pool;
        });
    }
    manager.attr("pool_classes_by_scheme") = factories;
}

// The hook reaches the connection through a weak reference and its connect
// step through the class: a closure's captures are invisible to the garbage
// collector, so a hook on an object that captured the object would keep it,
// and its socket, for ever.
void on_connect(py::object conn, std::function<void(int)> connected) {
    py::object connect = getattr_or(py::type::of(conn), "connect", py::none());
    if (connect.is_none()) missing("HTTPConnection has no connect");
    py::weakref self(conn);
    conn.attr("connect") = py::cpp_function([connect, self, connected] {
        py::object live = self();
        connect(live);
        py::object sock = getattr_or(live, "sock", py::none());
        if (sock.is_none()) missing("HTTPConnection.connect left no socket in sock");
        connected(sock.attr("fileno")().cast<int>());
    });
}

void went_around_new_connection() {
    missing("a request got its reply without calling HTTPConnectionPool.ConnectionCls");
}

void went_around_connect() { missing("a request got its reply without calling HTTPConnection.connect"); }

}  // namespace vx::seams::urllib3
