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

// Scopes that follow each other closely (the queries of one formula) take
// the connection the previous scope left, without the pool's ping; after this
// long idle a connection goes back to the pool, whose checkout pings it.
constexpr double REUSE_SECONDS = 1.0;
// Idle connections kept per database object: a scope nests at most one other.
constexpr Py_ssize_t MAX_IDLE = 2;

double now() {
    static py::object *monotonic = new py::object(import_from("time", "monotonic"));  // outlives teardown
    return (*monotonic)().cast<double>();
}

// A statement that may change data switches its session out of autocommit
// first, so that writes keep the usual commit / rollback-at-close meaning.
bool is_read(py::handle statement) {
    std::string head = str_of(statement.attr("lstrip")()[slice(0, 8)].attr("upper")());
    for (const char *word : {"SELECT", "SHOW", "DESC", "EXPLAIN"})
        if (head.rfind(word, 0) == 0) return true;
    return false;
}

void before_cursor_execute(py::object conn, py::object cursor, py::object statement, py::object, py::object,
                           py::object) {
    if (is_read(statement)) return;
    py::object dbapi = cursor.attr("connection");
    if (truthy(dbapi.attr("get_autocommit")())) dbapi.attr("autocommit")(false);
    conn.attr("info")["vx_wrote"] = true;
}

// A session that wrote goes back to autocommit before another scope gets it.
void on_checkin(py::object dbapi, py::object record) {
    record.attr("info").attr("pop")("vx_wrote", py::none());
    if (!dbapi.is_none() && !truthy(dbapi.attr("get_autocommit")())) dbapi.attr("autocommit")(true);
}

// Gives `conn` back to the pool. A connection the server dropped meanwhile
// fails its rollback: the pool has then discarded it, which is all we need.
void release(py::handle conn) {
    try {
        conn.attr("close")();
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
    }
}

// When the database object goes (or at exit), its idle connections are closed
// without their rollback, which a server gone meanwhile would answer with a
// logged error.
void drop_idle(py::list idle) {
    for (auto entry : idle) py::reinterpret_borrow<py::tuple>(entry)[0].attr("invalidate")();
    idle.attr("clear")();
}

py::object scope_enter(py::object self) {
    py::object db = self.attr("_db");
    py::list idle = db.attr("_idle");
    const unsigned long thread = PyThread_get_thread_ident();
    const double t = now();
    py::object conn;
    // Newest first: take this thread's connection that worked moments ago,
    // hand back the ones idle for longer.
    for (Py_ssize_t i = length(idle) - 1; i >= 0; --i) {
        py::tuple entry = idle[i];
        if (t - entry[2].cast<double>() > REUSE_SECONDS) {
            PySequence_DelItem(idle.ptr(), i);
            release(entry[0]);
        } else if (!conn && entry[1].cast<unsigned long>() == thread) {
            PySequence_DelItem(idle.ptr(), i);
            conn = entry[0];
        }
    }
    if (!conn) conn = db.attr("_engine").attr("connect")();
    self.attr("_conn") = conn;
    return conn;
}

py::object scope_exit(py::object self, py::object exc_type, py::object, py::object) {
    py::object db = self.attr("_db");
    py::object conn = self.attr("_conn");
    py::list idle = db.attr("_idle");
    if (!exc_type.is_none()) {
        // The server may be gone: nothing idle is trusted without the ping.
        py::object stale = steal_or_throw(PySequence_List(idle.ptr()));
        idle.attr("clear")();
        release(conn);
        for (auto entry : stale) release(py::reinterpret_borrow<py::tuple>(entry)[0]);
        return py::bool_(false);
    }
    if (contains(conn.attr("info"), py::str("vx_wrote")) || conn.attr("closed").cast<bool>() ||
        conn.attr("invalidated").cast<bool>() || length(idle) >= MAX_IDLE) {
        release(conn);
    } else {
        idle.append(py::make_tuple(conn, PyThread_get_thread_ident(), now()));
    }
    return py::bool_(false);
}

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
            // Sessions start in autocommit: a read opens no server transaction, so a
            // scope that only read needs no rollback and holds no table locks.
            py::dict connect_args("connect_timeout"_a = connect_timeout, "read_timeout"_a = connect_timeout,
                                  "write_timeout"_a = write_timeout, "autocommit"_a = true);
            // Pre-ping replaces connections that a server restart broke.
            py::object engine =
                create_engine(url, "pool_size"_a = POOL_SIZE, "max_overflow"_a = POOL_OVERFLOW,
                              "pool_timeout"_a = connect_timeout, "pool_pre_ping"_a = true,
                              "pool_recycle"_a = POOL_RECYCLE, "connect_args"_a = connect_args);
            py::object listen = import_from("sqlalchemy.event", "listen");
            listen(engine, "connect", py::cpp_function([read_timeout](py::object dbapi_conn, py::object) {
                       dbapi_conn.attr("_read_timeout") = read_timeout;
                   }));
            listen(engine, "before_cursor_execute", py::cpp_function(&before_cursor_execute));
            listen(engine, "checkin", py::cpp_function(&on_checkin));
            self.attr("_engine") = engine;
            py::list idle;
            self.attr("_idle") = idle;
            import_from("weakref", "finalize")(self, py::cpp_function(&drop_idle), idle);
        },
        py::arg("url"), py::arg("connect_timeout") = 10, py::arg("read_timeout") = 60,
        py::arg("write_timeout") = 60);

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
        "A connection scope: `with db.with_conn() as conn: ...`.");

    def_method(
        db, "safe_read_sql",
        [](py::object, py::object sql, py::object params, py::object conn) {
            // pandas.read_sql first asks the server whether the text names a table,
            // a round trip per query: text with blanks is a query in any case.
            bool query = PyUnicode_Check(sql.ptr()) && length(sql.attr("split")(py::none(), 1)) > 1;
            try {
                return import_from("pandas", query ? "read_sql_query" : "read_sql")(sql, conn, "params"_a = params);
            } catch (py::error_already_set &e) {
                // pandas 3 wraps the database's own error in its DatabaseError:
                // callers get the database's error on every pandas line.
                if (!e.matches(import_from("pandas.errors", "DatabaseError"))) throw;
                py::object cause = e.value().attr("__cause__");
                if (!py::isinstance(cause, import_from("sqlalchemy.exc", "SQLAlchemyError"))) throw;
                PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(cause.ptr())), cause.ptr());
                rethrow();
            }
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
