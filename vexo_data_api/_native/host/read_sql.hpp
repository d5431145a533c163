// Reading through pandas with the database's own errors: shared by the
// database object's safe_read_sql and the quotation queries.
#pragma once

#include "seams/pandas.hpp"
#include "toolkit/toolkit.hpp"

namespace vx {

// reader(sql, conn, params=params), with the database's own error on every
// pandas line (see seams/pandas.hpp).
inline py::object read_sql_own_errors(py::handle reader, py::handle sql, py::handle conn, py::handle params) {
    try {
        return reader(sql, conn, "params"_a = params);
    } catch (py::error_already_set &e) {
        py::object own = seams::pandas::database_error_cause(e, conn);
        if (own.is_none()) throw;
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(own.ptr())), own.ptr());
        rethrow();
    }
}

// As read_sql_own_errors, failing with the error that broke a statement of
// the read on `conn`, an SQLAlchemy connection, where pandas caught it:
// pandas' read_sql first asks the server whether the text names a table and
// takes every Exception there for "no" (a lost connection, a time-out, an
// exception of the caller's own raised meanwhile). Such an error is raised in
// place of the rows, or of what followed from it (SQLAlchemy's
// PendingRollbackError on a connection it invalidated); the server's answer
// that the text names no table leaves the connection as it was and is no
// failure. An exception of the caller's own raised after it comes out, the
// first error its context. Another `conn` is read as it stands.
py::object read_sql(py::handle reader, py::handle sql, py::handle conn, py::handle params);

// Lets read_sql see the statements' errors on the connections of `engine`
// (SQLAlchemy's handle_error event, once for its dialect): done when an
// engine is made, before any thread uses it; read_sql does it for another
// engine at its first read.
void see_statement_errors(py::handle engine);

}  // namespace vx
