// Reading through pandas with the error that broke a statement of the read.
#include "host/read_sql.hpp"

#include "toolkit/state.hpp"

namespace vx {

namespace {

// For the process: the connections being read, each with the failures of its
// statements meanwhile ({connection: [ExceptionContext, ...]}), and the
// handle_error listener that records them.
struct Failures {
    PyObject *reading;
    PyObject *listener;
};

const Failures &failures() {
    static const Failures *kept = nullptr;  // guarded by the interpreter lock
    if (!kept)
        kept = state::slot_as<const Failures>("host.read_sql_failures", []() -> void * {
            PyObject *reading = py::dict().release().ptr();
            // Runs inside SQLAlchemy's error handling: it looks up and appends, and raises nothing of its own.
            py::cpp_function listener([reading](py::object context) {
                py::object conn = context.attr("connection");
                if (conn.is_none()) return;  // a pool's ping: no connection of a read
                PyObject *list = PyDict_GetItemWithError(reading, conn.ptr());
                if (!list && PyErr_Occurred()) rethrow();
                if (list && PyList_Append(list, context.ptr()) < 0) rethrow();
            });
            return new Failures{reading, listener.release().ptr()};
        });
    return *kept;
}

void listen_on(py::handle dialect) {
    py::handle listener = failures().listener;
    py::module_ event = import("sqlalchemy.event");
    if (!truthy(event.attr("contains")(dialect, "handle_error", listener)))
        event.attr("listen")(dialect, "handle_error", listener);
}

// `exc` raised again, its traceback kept; chained to the exception being
// handled, as `raise exc` is.
[[noreturn]] void raise_again(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    rethrow();
}

// What SQLAlchemy raised for the first recorded failure that broke the read:
// one that is no error of the driver (the caller's own, or the library's
// fault), or one that cost the connection. None when there is none.
py::object what_broke(py::handle recorded) {
    for (py::handle context : recorded) {
        py::object original = context.attr("original_exception");
        py::object driver_error = context.attr("dialect").attr("loaded_dbapi").attr("Error");
        if (py::isinstance(original, driver_error) && !truthy(context.attr("is_disconnect"))) continue;
        // A handler's own in place of it, SQLAlchemy's wrapping, or the error itself: what was raised.
        py::object chained = getattr_or(context, "chained_exception", py::none());  // set only by a handler
        if (!chained.is_none()) return chained;
        py::object wrapped = context.attr("sqlalchemy_exception");
        return wrapped.is_none() ? original : wrapped;
    }
    return py::none();
}

// An error of the database's libraries: after a failure that broke the
// read, what followed from it.
bool library_error(const py::error_already_set &e, py::handle conn) {
    return e.matches(import_from("sqlalchemy.exc", "SQLAlchemyError")) ||
           e.matches(conn.attr("dialect").attr("loaded_dbapi").attr("Error"));
}

}  // namespace

void see_statement_errors(py::handle engine) { listen_on(engine.attr("dialect")); }

py::object read_sql(py::handle reader, py::handle sql, py::handle conn, py::handle params) {
    if (!py::isinstance(conn, import_from("sqlalchemy.engine", "Connection")))
        return read_sql_own_errors(reader, sql, conn, params);
    listen_on(conn.attr("dialect"));
    py::dict reading = py::reinterpret_borrow<py::dict>(failures().reading);
    // A read on the same connection inside this one (a signal handler's) records its own.
    py::object outer = reading.attr("pop")(conn, py::none());
    py::list recorded;
    reading[conn] = recorded;
    auto stop = [&] {
        if (outer.is_none())
            reading.attr("pop")(conn, py::none());
        else
            reading[conn] = outer;
    };
    py::object rows;
    try {
        rows = seams::on_failure([&] { return read_sql_own_errors(reader, sql, conn, params); }, stop);
    } catch (py::error_already_set &e) {
        py::object broke = what_broke(recorded);
        if (broke.is_none() || broke.is(e.value())) throw;
        // The caller's own, raised after the failure: it goes on, chained to that failure.
        if (!library_error(e, conn)) seams::handling(broke.ptr(), nullptr, [&] { raise_again(e.value()); });
        raise_again(broke);
    }
    stop();
    py::object broke = what_broke(recorded);
    if (!broke.is_none()) raise_again(broke);
    return rows;
}

}  // namespace vx
