// Reading through pandas with the database's own errors: shared by the
// database object's safe_read_sql and the quotation queries.
#pragma once

#include "seams/pandas.hpp"
#include "toolkit/toolkit.hpp"

namespace vx {

// reader(sql, conn, params=params), with the database's own error on every
// pandas line (see seams/pandas.hpp).
inline py::object read_sql(py::handle reader, py::handle sql, py::handle conn, py::handle params) {
    try {
        return reader(sql, conn, "params"_a = params);
    } catch (py::error_already_set &e) {
        py::object own = seams::pandas::database_error_cause(e, conn);
        if (own.is_none()) throw;
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(own.ptr())), own.ptr());
        rethrow();
    }
}

}  // namespace vx
