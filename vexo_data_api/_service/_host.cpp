// The data service registry and the MySQL database object handed to the
// MySQL data service.
#include "connection_scope.hpp"
#include "host/read_sql.hpp"
#include "host/seconds.hpp"
#include "seams/pymysql.hpp"

#include <climits>
#include <memory>
#include <string>

using namespace vx;
using vx::mysql::Database;
using vx::mysql::Scope;

namespace {

const SecondsRule CONNECT_TIMEOUT{"MysqlDatabase: connect_timeout must be a number of seconds above 0 and at most "
                                  "31536000"};
const SecondsRule READ_TIMEOUT{"MysqlDatabase: read_timeout must be a number of seconds above 0, or None (no "
                               "time-out)",
                               true};
const SecondsRule WRITE_TIMEOUT{"MysqlDatabase: write_timeout must be a number of seconds above 0, or None (no "
                                "time-out)",
                                true};
const SecondsRule POOL_TIMEOUT{"MysqlDatabase: pool_timeout must be a number of seconds above 0 and at most "
                               "31536000"};

// An int from `least` to the largest C long, for `name`.
long count_of(py::handle v, const char *name, long least) {
    const std::string range = "an int from " + std::to_string(least) + " to " + std::to_string(LONG_MAX);
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr()))
        raise(PyExc_TypeError, std::string("MysqlDatabase: ") + name + " must be " + range + ", not " +
                                   Py_TYPE(v.ptr())->tp_name);
    int overflow = 0;
    const long n = PyLong_AsLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) rethrow();
    if (overflow || n < least)
        raise(PyExc_ValueError,
              std::string("MysqlDatabase: ") + name + " must be " + range + ", not " + str_of(py::repr(v)));
    return n;
}

// The URL of a MySQL server through PyMySQL, the driver whose time-outs are set.
py::object mysql_url(py::object url) {
    if (!PyUnicode_Check(url.ptr()) && !py::isinstance(url, import_from("sqlalchemy.engine", "URL")))
        raise(PyExc_TypeError,
              std::string("MysqlDatabase: url must be a str or an SQLAlchemy URL, not ") + Py_TYPE(url.ptr())->tp_name);
    py::object parsed = import_from("sqlalchemy.engine", "make_url")(url);
    py::object backend = parsed.attr("get_backend_name")(), driver = parsed.attr("get_driver_name")();
    if (!(backend.equal(py::str("mysql")) || backend.equal(py::str("mariadb"))) || !driver.equal(py::str("pymysql")))
        raise(PyExc_ValueError, "MysqlDatabase: url must name a MySQL server through PyMySQL, such as "
                                "'mysql+pymysql://user:password@127.0.0.1:3306/db', not " +
                                    str_of(py::repr(parsed.attr("render_as_string")("hide_password"_a = true))));
    return parsed;
}

std::shared_ptr<Database> state_of(py::handle self) { return self.attr("_state").cast<std::shared_ptr<Database>>(); }

void init(py::object self, py::object url, py::object connect_timeout, py::object read_timeout,
          py::object write_timeout, py::object pool_size, py::object max_overflow, py::object pool_timeout) {
    py::object parsed = mysql_url(url);
    double connect = *seconds_of(connect_timeout, CONNECT_TIMEOUT);
    py::object read = seconds_arg(seconds_of(read_timeout, READ_TIMEOUT));
    py::object write = seconds_arg(seconds_of(write_timeout, WRITE_TIMEOUT));
    const long size = count_of(pool_size, "pool_size", 1);
    const long overflow = count_of(max_overflow, "max_overflow", 0);
    double wait = *seconds_of(pool_timeout, POOL_TIMEOUT);
    // The driver's connect time-out covers the TCP connect only: the
    // handshake is read with it too, and later reads with read_timeout.
    py::dict connect_args("connect_timeout"_a = connect, "read_timeout"_a = connect, "write_timeout"_a = write);
    // The limit of connections is the scopes' own (a scope nested in one of
    // its thread must never wait for the pool): the pool keeps pool_size and
    // opens what it is asked for. It resets nothing on return: every scope
    // rolls back itself, quietly when the server dropped the connection.
    // Pre-ping replaces connections that a server restart broke.
    py::object engine = import_from("sqlalchemy", "create_engine")(
        parsed, "pool_size"_a = size, "max_overflow"_a = -1, "pool_pre_ping"_a = true,
        "pool_recycle"_a = mysql::POOL_RECYCLE, "pool_reset_on_return"_a = py::none(),
        "connect_args"_a = connect_args);
    import_from("sqlalchemy.event", "listen")(
        engine, "connect",
        py::cpp_function([read](py::object dbapi_conn, py::object) { seams::set_read_timeout(dbapi_conn, read); }));
    see_statement_errors(engine);
    py::object url_shown = engine.attr("url").attr("render_as_string")("hide_password"_a = true);
    std::string shown = str_of(py::str("MysqlDatabase({!r})").format(url_shown));
    py::object most = steal_or_throw(PyNumber_Add(pool_size.ptr(), max_overflow.ptr()));
    std::string full = str_of(py::str("all {} connections of {} stayed in use for pool_timeout={} s (pool_size={}, "
                                      "max_overflow={}): raise pool_size or max_overflow for more threads at once, or "
                                      "pool_timeout to wait longer")
                                  .format(most, shown, pool_timeout, pool_size, max_overflow));
    auto state = std::make_shared<Database>(engine, shown, size, overflow, wait, full);
    mysql::track(state);
    self.attr("_state") = state;
}

void register_service_entry(py::module_ m) {
    def_function(
        m, "get_service_tavic",
        []() { return import_from("vexo_data_api.api", "_get_global_var")()["service_tavic"]; },
        "Return the configured data service entry: {'name', 'class_obj', 'option'}.");
}

void register_mysql_database(py::module_ m) {
    py::class_<Database, std::shared_ptr<Database>>(m, "_MysqlState");
    py::class_<Scope>(m, "_ConnScope", "One `with db.with_conn() as conn:` scope.")
        // Methods take the object by reference: pybind11 hands a member function
        // or a pointer parameter None as a null object, a reference raises TypeError.
        .def("__enter__", [](Scope &s) { return s.enter(); })
        .def("__exit__", [](Scope &s, py::object, py::object, py::object) { return s.exit(); });

    py::object db = define_class(
        m, "MysqlDatabase", {}, {},
        "MySQL database object: MysqlDatabase(url, connect_timeout=10, read_timeout=60, write_timeout=60,\n"
        "pool_size=5, max_overflow=10, pool_timeout=30).\n\n"
        "url is an SQLAlchemy URL such as 'mysql+pymysql://user:pw@127.0.0.1:3306/db'. with_conn() is a\n"
        "context manager giving a connection of its own, a transaction: what a scope does is kept only if\n"
        "it calls conn.commit(). safe_read_sql(sql, params, conn) runs a query with pyformat %(name)s\n"
        "parameters and returns a DataFrame. A server that stops answering makes a call fail after the\n"
        "time-outs (seconds) instead of hanging; connect_timeout bounds each read of a new connection's\n"
        "handshake too. Up to pool_size + max_overflow threads are in scopes at once (a scope nested in\n"
        "one of its thread does not count); a thread waits at most pool_timeout seconds for room.\n"
        "close() closes the connections it holds.");

    def_method(db, "__init__", &init, py::arg("url"), py::arg("connect_timeout") = 10, py::arg("read_timeout") = 60,
               py::arg("write_timeout") = 60, py::arg("pool_size") = 5, py::arg("max_overflow") = 10,
               py::arg("pool_timeout") = 30);

    def_method(
        db, "with_conn",
        [](py::object self) {
            Scope scope;
            scope.db = state_of(self);
            return py::cast(std::move(scope));
        },
        "A connection scope: `with db.with_conn() as conn: ...`; conn.commit() keeps what it did.");

    def_method(
        db, "safe_read_sql",
        [](py::object, py::object sql, py::object params, py::object conn) {
            // pandas.read_sql first asks the server whether the text names a table,
            // a round trip per query: text with blanks is a query in any case.
            bool query = PyUnicode_Check(sql.ptr()) && length(sql.attr("split")(py::none(), 1)) > 1;
            return read_sql(import_from("pandas", query ? "read_sql_query" : "read_sql"), sql, conn, params);
        },
        py::arg("sql"), py::arg("params"), py::arg("conn"));

    def_method(
        db, "close", [](py::object self) { state_of(self)->close(); },
        "Close the connections this object holds: at once those outside scopes, the others when their\n"
        "scope ends. The object stays usable: a later scope opens a new connection.");

    // Before the modules are torn down, while PyMySQL can still close a connection.
    import("atexit").attr("register")(py::cpp_function(&mysql::close_at_exit));

    def_method(db, "__repr__", [](py::object self) -> py::object {
        // A bad URL leaves no state: the object still has a repr (error messages show it).
        if (!has_attr(self, "_state")) return object_repr(self);
        return py::str(state_of(self)->shown());
    });
}

}  // namespace

VX_MODULE(_host, m) {
    register_service_entry(m);
    register_mysql_database(m);
}
