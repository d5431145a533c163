// The data service registry and the MySQL database object handed to the
// MySQL data service.
#include "toolkit.hpp"

using namespace vx;

namespace {

// Connections kept open, and those opened beyond them when every kept one is
// in use: two scopes nest (catalogue lookup inside a data query).
constexpr int POOL_SIZE = 2;
constexpr int POOL_OVERFLOW = 3;
// Seconds after which a pooled connection is replaced.
constexpr int POOL_RECYCLE = 3600;

}  // namespace

VX_MODULE(_host, m) {
    def_function(
        m, "get_service_tavic",
        []() { return import_from("vexo_data_api.api", "_get_global_var")()["service_tavic"]; },
        "Return the configured data service entry: {'name', 'class_obj', 'option'}.");

    py::object db = define_class(
        m, "MysqlDatabase", {}, {},
        "MySQL database object: MysqlDatabase(url, connect_timeout=10, read_timeout=60, write_timeout=60).\n\n"
        "url is an SQLAlchemy URL such as 'mysql+pymysql://user:pw@127.0.0.1:3306/db'. with_conn() is a\n"
        "context manager giving a connection (scopes nest); safe_read_sql(sql, params, conn) runs a query\n"
        "with pyformat %(name)s parameters and returns a DataFrame. A server that stops answering makes a\n"
        "call fail after the time-outs (seconds) instead of hanging; connect_timeout bounds each read of a\n"
        "new connection's handshake too.");

    def_method(
        db, "__init__",
        [](py::object self, py::object url, py::object connect_timeout, py::object read_timeout,
           py::object write_timeout) {
            py::object create_engine = import_from("sqlalchemy", "create_engine");
            // The driver's connect time-out covers the TCP connect only: the
            // handshake is read with it too, and later reads with read_timeout.
            py::dict connect_args("connect_timeout"_a = connect_timeout, "read_timeout"_a = connect_timeout,
                                  "write_timeout"_a = write_timeout);
            // Pre-ping replaces connections that a server restart broke.
            self.attr("_engine") =
                create_engine(url, "pool_size"_a = POOL_SIZE, "max_overflow"_a = POOL_OVERFLOW,
                              "pool_timeout"_a = connect_timeout, "pool_pre_ping"_a = true,
                              "pool_recycle"_a = POOL_RECYCLE,
                              "connect_args"_a = connect_args);
            import_from("sqlalchemy", "event")
                .attr("listen")(self.attr("_engine"), "connect",
                                py::cpp_function([read_timeout](py::object dbapi_conn, py::object) {
                                    dbapi_conn.attr("_read_timeout") = read_timeout;
                                }));
        },
        py::arg("url"), py::arg("connect_timeout") = 10, py::arg("read_timeout") = 60,
        py::arg("write_timeout") = 60);

    def_method(
        db, "with_conn", [](py::object self) { return self.attr("_engine").attr("connect")(); },
        "A connection scope: `with db.with_conn() as conn: ...`.");

    def_method(
        db, "safe_read_sql",
        [](py::object, py::object sql, py::object params, py::object conn) {
            return import_from("pandas", "read_sql")(sql, conn, "params"_a = params);
        },
        py::arg("sql"), py::arg("params"), py::arg("conn"));

    def_method(db, "__repr__", [](py::object self) -> py::object {
        // A bad URL leaves no engine: the object still has a repr (error messages show it).
        if (!py::hasattr(self, "_engine")) return object_repr(self);
        // The URL's password is masked by SQLAlchemy's own rendering.
        return py::str("MysqlDatabase({!r})").format(
            self.attr("_engine").attr("url").attr("render_as_string")("hide_password"_a = true));
    });
}
