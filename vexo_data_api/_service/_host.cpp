// The data service registry and the MySQL database object handed to the
// MySQL data service.
#include "host/read_sql.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>

using namespace vx;

namespace {

// Seconds after which a pooled connection is replaced.
constexpr int POOL_RECYCLE = 3600;

// Scopes that follow each other closely (the queries of one formula) take
// the connection a previous scope left, without the pool's ping; after this
// long idle a connection goes back to the pool, whose checkout pings it.
constexpr double REUSE_SECONDS = 1.0;
// Idle connections kept per database object.
constexpr Py_ssize_t MAX_IDLE = 2;

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Connections a forked child inherited: never used, closed or even freed there
// (freeing one would roll back or close it on the socket the parent still uses).
py::list &inherited() {
    static py::list *kept = new py::list();  // deliberately leaked
    return *kept;
}

// Gives `conn` back to the pool, which rolls back what was not committed. A
// connection the server dropped meanwhile fails that rollback: the pool has
// then discarded it, which is all we need.
void release(py::handle conn) {
    try {
        conn.attr("close")();
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
    }
}

// When the database object goes (or at exit), and when its server stopped
// answering, its idle connections are closed without the rollback that a
// server gone meanwhile would make wait.
void drop_idle(py::list idle) {
    py::list entries = steal_or_throw(PySequence_List(idle.ptr()));
    idle.attr("clear")();
    for (auto entry : entries) {
        try {
            py::reinterpret_borrow<py::tuple>(entry)[0].attr("invalidate")();
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
        }
    }
}

// A forked child starts with no connection: what the parent opened stays the
// parent's, and the engine's pool is replaced without closing its sockets.
void forget_after_fork(py::handle db) {
    const long pid = getpid();
    if (db.attr("_pid").cast<long>() == pid) return;
    py::list idle = db.attr("_idle");
    py::dict active = db.attr("_active");
    for (auto entry : idle) inherited().append(py::reinterpret_borrow<py::tuple>(entry)[0]);
    for (auto kv : active) inherited().append(py::reinterpret_borrow<py::list>(kv.second)[0]);
    idle.attr("clear")();  // in place: the finalizer holds this list
    active.clear();
    db.attr("_waiting") = 0;
    db.attr("_engine").attr("dispose")("close"_a = false);
    db.attr("_pid") = pid;
}

// A new connection from the pool; when the pool stays full, the error says
// which arguments set its size.
py::object checkout(py::handle db) {
    try {
        return db.attr("_engine").attr("connect")();
    } catch (py::error_already_set &e) {
        py::object timeout_error = import_from("sqlalchemy.exc", "TimeoutError");
        if (!e.matches(timeout_error)) throw;
        auto limits = unpack(db.attr("_limits"), 3);  // pool_size, max_overflow, pool_timeout
        py::str text = py::str(
                           "all {} connections of {!r} stayed in use for pool_timeout={} s (pool_size={}, "
                           "max_overflow={}): raise pool_size or max_overflow for more threads at once, or "
                           "pool_timeout to wait longer")
                           .format(limits[0] + limits[1], db, limits[2], limits[0], limits[1]);
        while_handling(e, [&] { raise_with(timeout_error.ptr(), text); });
        throw;  // unreachable: while_handling raised
    }
}

// Ends the transaction of a scope that left without error: what it did not
// commit is rolled back, on the server too when it ran through the driver.
void roll_back(py::handle conn) {
    if (truthy(conn.attr("in_transaction")()))
        conn.attr("rollback")();
    else
        conn.attr("connection").attr("dbapi_connection").attr("rollback")();
}

bool usable(py::handle conn) {
    return !conn.attr("closed").cast<bool>() && !conn.attr("invalidated").cast<bool>();
}

py::object scope_enter(py::object self) {
    py::object db = self.attr("_db");
    forget_after_fork(db);
    self.attr("_pid") = db.attr("_pid");
    py::dict active = db.attr("_active");
    py::int_ thread(PyThread_get_thread_ident());
    // A scope nested in another of this thread joins its transaction: one
    // connection per thread, so threads never wait on each other's nesting.
    if (active.contains(thread)) {
        py::list entry = active[thread];
        entry[1] = py::int_(entry[1]) + py::int_(1);
        self.attr("_conn") = entry[0];
        return entry[0];
    }
    // Counted before the idle list is read: a scope that ends meanwhile then
    // hands its connection to the pool, where this one waits for it.
    db.attr("_waiting") = db.attr("_waiting").cast<long>() + 1;
    py::list idle = db.attr("_idle");
    const double t = now();
    py::object conn;
    py::list stale;
    // Newest first; no Python code runs until the list is consistent again.
    for (Py_ssize_t i = length(idle) - 1; i >= 0; --i) {
        py::tuple entry = idle[i];
        if (t - entry[1].cast<double>() > REUSE_SECONDS) {
            stale.append(entry[0]);
            PySequence_DelItem(idle.ptr(), i);
        } else if (!conn) {
            conn = entry[0];
            PySequence_DelItem(idle.ptr(), i);
        }
    }
    try {
        for (auto c : stale) release(c);
        if (!conn) conn = checkout(db);
    } catch (...) {
        db.attr("_waiting") = db.attr("_waiting").cast<long>() - 1;
        throw;
    }
    db.attr("_waiting") = db.attr("_waiting").cast<long>() - 1;
    active[thread] = list_of(conn, 1);
    self.attr("_conn") = conn;
    return conn;
}

py::object scope_exit(py::object self, py::object exc_type, py::object, py::object) {
    py::object db = self.attr("_db");
    py::object conn = self.attr("_conn");
    if (self.attr("_pid").cast<long>() != getpid()) {  // entered before a fork, left in the child
        forget_after_fork(db);
        inherited().append(conn);
        return py::bool_(false);
    }
    py::dict active = db.attr("_active");
    py::int_ thread(PyThread_get_thread_ident());
    py::list entry = active[thread];
    py::int_ depth = py::int_(entry[1]) - py::int_(1);
    entry[1] = depth;
    if (depth.cast<long>() > 0) return py::bool_(false);  // the outermost scope ends the transaction
    PyDict_DelItem(active.ptr(), thread.ptr());
    py::list idle = db.attr("_idle");
    if (!exc_type.is_none()) {
        // A connection the server dropped or stopped answering on: the idle
        // ones are not waited on for it again.
        if (!usable(conn)) drop_idle(idle);
        release(conn);
        return py::bool_(false);
    }
    if (!usable(conn) || length(idle) >= MAX_IDLE || db.attr("_waiting").cast<long>() > 0) {
        release(conn);
        return py::bool_(false);
    }
    try {
        roll_back(conn);
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        release(conn);  // its transaction went with its session
        return py::bool_(false);
    }
    idle.append(py::make_tuple(conn, now()));
    return py::bool_(false);
}

// A number of seconds for `name`: int or float, more than 0 and finite, at
// most `most` when given (None too where `none_ok`: no time-out).
void check_seconds(py::handle v, const char *name, bool none_ok, long most = 0) {
    if (none_ok && v.is_none()) return;
    if (!(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) || PyBool_Check(v.ptr()))
        raise(PyExc_TypeError, std::string("MysqlDatabase: ") + name + " must be a number of seconds" +
                                   (none_ok ? " or None" : "") + ", not " + Py_TYPE(v.ptr())->tp_name);
    double s = PyFloat_AsDouble(v.ptr());
    if (s == -1.0 && PyErr_Occurred()) rethrow();
    if (!(s > 0 && std::isfinite(s) && (most == 0 || s <= most)))
        raise(PyExc_ValueError, std::string("MysqlDatabase: ") + name + " must be more than 0 seconds" +
                                    (most ? " and at most " + std::to_string(most) : std::string(" and finite")) +
                                    ", not " + str_of(py::repr(v)));
}

void check_count(py::handle v, const char *name, long least) {
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr()))
        raise(PyExc_TypeError, std::string("MysqlDatabase: ") + name + " must be an int, not " +
                                   Py_TYPE(v.ptr())->tp_name);
    if (v.cast<long>() < least)
        raise(PyExc_ValueError, std::string("MysqlDatabase: ") + name + " must be at least " +
                                    std::to_string(least) + ", not " + str_of(py::repr(v)));
}

// The URL of a MySQL server through PyMySQL, the driver whose time-outs are set.
py::object mysql_url(py::object url) {
    py::object parsed = import_from("sqlalchemy.engine", "make_url")(url);
    py::object backend = parsed.attr("get_backend_name")(), driver = parsed.attr("get_driver_name")();
    if (!(backend.equal(py::str("mysql")) || backend.equal(py::str("mariadb"))) || !driver.equal(py::str("pymysql")))
        raise(PyExc_ValueError, "MysqlDatabase: url must name a MySQL server through PyMySQL, such as "
                                "'mysql+pymysql://user:password@127.0.0.1:3306/db', not " +
                                    str_of(py::repr(parsed.attr("render_as_string")("hide_password"_a = true))));
    return parsed;
}

}  // namespace

VX_MODULE(_host, m) {
    def_function(
        m, "get_service_tavic",
        []() { return import_from("vexo_data_api.api", "_get_global_var")()["service_tavic"]; },
        "Return the configured data service entry: {'name', 'class_obj', 'option'}.");

    py::object db = define_class(
        m, "MysqlDatabase", {}, {},
        "MySQL database object: MysqlDatabase(url, connect_timeout=10, read_timeout=60, write_timeout=60,\n"
        "pool_size=5, max_overflow=10, pool_timeout=30).\n\n"
        "url is an SQLAlchemy URL such as 'mysql+pymysql://user:pw@127.0.0.1:3306/db'. with_conn() is a\n"
        "context manager giving a connection; a scope nested in another of the same thread shares its\n"
        "connection and transaction, and what a scope does is kept only if it calls conn.commit().\n"
        "safe_read_sql(sql, params, conn) runs a query with pyformat %(name)s parameters and returns a\n"
        "DataFrame. A server that stops answering makes a call fail after the time-outs (seconds) instead\n"
        "of hanging; connect_timeout bounds each read of a new connection's handshake too. The pool keeps\n"
        "pool_size connections and opens up to max_overflow more for threads at once; a thread waits at\n"
        "most pool_timeout seconds for one.");

    def_method(
        db, "__init__",
        [](py::object self, py::object url, py::object connect_timeout, py::object read_timeout,
           py::object write_timeout, py::object pool_size, py::object max_overflow, py::object pool_timeout) {
            if (!PyUnicode_Check(url.ptr()) && !py::isinstance(url, import_from("sqlalchemy.engine", "URL")))
                raise(PyExc_TypeError, std::string("MysqlDatabase: url must be a str or an SQLAlchemy URL, not ") +
                                           Py_TYPE(url.ptr())->tp_name);
            py::object parsed = mysql_url(url);
            check_seconds(connect_timeout, "connect_timeout", false, 31536000);  // the driver's own bound
            check_seconds(read_timeout, "read_timeout", true);
            check_seconds(write_timeout, "write_timeout", true);
            check_count(pool_size, "pool_size", 1);
            check_count(max_overflow, "max_overflow", 0);
            check_seconds(pool_timeout, "pool_timeout", false);
            // The driver's connect time-out covers the TCP connect only: the
            // handshake is read with it too, and later reads with read_timeout.
            py::dict connect_args("connect_timeout"_a = connect_timeout, "read_timeout"_a = connect_timeout,
                                  "write_timeout"_a = write_timeout);
            // Pre-ping replaces connections that a server restart broke.
            py::object engine = import_from("sqlalchemy", "create_engine")(
                parsed, "pool_size"_a = pool_size, "max_overflow"_a = max_overflow, "pool_timeout"_a = pool_timeout,
                "pool_pre_ping"_a = true, "pool_recycle"_a = POOL_RECYCLE, "connect_args"_a = connect_args);
            import_from("sqlalchemy.event", "listen")(
                engine, "connect", py::cpp_function([read_timeout](py::object dbapi_conn, py::object) {
                    dbapi_conn.attr("_read_timeout") = read_timeout;
                }));
            self.attr("_engine") = engine;
            self.attr("_limits") = py::make_tuple(pool_size, max_overflow, pool_timeout);
            py::list idle;  // (connection, when it was left), newest last
            self.attr("_idle") = idle;
            self.attr("_active") = py::dict();  // thread -> [connection, scopes open on it]
            self.attr("_waiting") = 0;          // scopes looking for a connection
            self.attr("_pid") = static_cast<long>(getpid());
            import_from("weakref", "finalize")(self, py::cpp_function(&drop_idle), idle);
        },
        py::arg("url"), py::arg("connect_timeout") = 10, py::arg("read_timeout") = 60,
        py::arg("write_timeout") = 60, py::arg("pool_size") = 5, py::arg("max_overflow") = 10,
        py::arg("pool_timeout") = 30);

    py::object scope = define_class(m, "_ConnScope", {}, {}, "One `with db.with_conn() as conn:` scope.");
    def_method(scope, "__enter__", &scope_enter);
    def_method(scope, "__exit__", &scope_exit, py::arg("exc_type"), py::arg("exc"), py::arg("tb"));

    def_method(
        db, "with_conn",
        [scope](py::object self) {
            py::object s = scope.attr("__new__")(scope);
            s.attr("_db") = self;
            return s;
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

    def_method(db, "__repr__", [](py::object self) -> py::object {
        // A bad URL leaves no engine: the object still has a repr (error messages show it).
        if (!py::hasattr(self, "_engine")) return object_repr(self);
        // The URL's password is masked by SQLAlchemy's own rendering.
        return py::str("MysqlDatabase({!r})").format(
            self.attr("_engine").attr("url").attr("render_as_string")("hide_password"_a = true));
    });
}
