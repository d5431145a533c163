// Reading through pandas with the database's own errors: shared by the
// database object's safe_read_sql and the quotation queries.
#pragma once

#include "toolkit/toolkit.hpp"

namespace vx {

// reader(sql, conn, params=params). pandas 3 wraps the database's error in
// its own DatabaseError, pandas 2 does not: callers get the database's error
// on every pandas line.
inline py::object read_sql(py::handle reader, py::handle sql, py::handle conn, py::handle params) {
    try {
        return reader(sql, conn, "params"_a = params);
    } catch (py::error_already_set &e) {
        if (!e.matches(import_from("pandas.errors", "DatabaseError"))) throw;
        py::object cause = e.value().attr("__cause__");
        if (!py::isinstance(cause, import_from("sqlalchemy.exc", "SQLAlchemyError"))) throw;
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(cause.ptr())), cause.ptr());
        rethrow();
    }
}

}  // namespace vx
