// The MySQL side of the indicator data service, and what its HTTP side
// shares with it: quote fields, value conversion, the date condition, the
// repositories. Part of the module `vexo_data_api._service.tavic`: included by
// tavic.cpp only.
#pragma once

#include "host/quotation_table.hpp"
#include "host/read_sql.hpp"

#include <pybind11/numpy.h>

#include <functional>
#include <string>

namespace vx {
namespace {

// Quote fields of a quotation identifier, in the order they are tested.
const char *const QUOTE_FIELDS[] = {"close", "open", "high",  "low", "settle",
                                    "presettle", "preclose", "vol", "oi",  "amount"};

bool is_quote_field(py::handle field) {
    if (!PyUnicode_Check(field.ptr())) return false;
    for (const char *f : QUOTE_FIELDS)
        if (PyUnicode_CompareWithASCIIString(field.ptr(), f) == 0) return true;
    return false;
}

py::object concat(const char *prefix, py::handle text) {
    return steal_or_throw(PyNumber_Add(py::str(prefix).ptr(), text.ptr()));
}

[[noreturn]] void raise_bare_exception() {
    PyErr_SetNone(PyExc_Exception);
    rethrow();
}

// `with database.with_conn() as conn: return body(conn)`.
py::object in_conn_scope(py::handle database, const std::function<py::object(py::object)> &body) {
    return with_context(database.attr("with_conn")(), body);
}

// A declared `dict` result: exactly a dict or None.
py::object expect_dict(py::object r) {
    if (!r.is_none() && !PyDict_CheckExact(r.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected dict, got %.200s", Py_TYPE(r.ptr())->tp_name);
        rethrow();
    }
    return r;
}

// df["value"] through float(), in one pass. float64 stays as it is; other
// numeric columns are widened; anything else goes value by value, so None or
// non-numeric text fails as float() does and nothing is written.
void value_to_float(py::object df) {
    py::object col = df["value"];
    if (length(col) == 0) return;
    py::object dtype = col.attr("dtype");
    if (py::isinstance<py::dtype>(dtype)) {
        py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
        char kind = dt.kind();
        if (kind == 'f' && dt.itemsize() == 8 && dt.attr("isnative").cast<bool>()) return;
        if (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') {
            set_item(df, "value", col.attr("astype")("float64"));
            return;
        }
    }
    // pandas 3 reads text as its `str` dtype, where a missing value (None) is
    // NaN: convert it as the None it was, so that the call fails as with pandas 2.
    const bool text = py::isinstance(dtype, import_from("pandas", "StringDtype"));
    py::list items = col.attr("tolist")();
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    py::array_t<double> out(n);
    double *p = out.mutable_data();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = PyList_GET_ITEM(items.ptr(), i);
        if (text && PyFloat_CheckExact(o)) o = Py_None;
        if (PyFloat_CheckExact(o)) {
            p[i] = PyFloat_AS_DOUBLE(o);
            continue;
        }
        PyObject *f = PyNumber_Float(o);
        if (!f) rethrow();
        p[i] = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
    }
    set_item(df, "value", out);
}

// ISO text of a real date (date-times as str() writes them); the base class's
// own formatting, so a subclass cannot put other text into the SQL.
std::string date_sql_text(py::handle v, const char *name) {
    py::module_ dt = import("datetime");
    py::object date_t = dt.attr("date"), datetime_t = dt.attr("datetime");
    py::object text;
    if (py::isinstance(v, datetime_t))
        text = datetime_t.attr("isoformat")(v, " ");
    else if (py::isinstance(v, date_t))
        text = date_t.attr("isoformat")(v);
    else
        raise(PyExc_TypeError, std::string("_se_condition: ") + name +
                                   " must be a datetime.date or None, not " + Py_TYPE(v.ptr())->tp_name);
    return text.cast<std::string>();
}

std::string se_condition(py::handle start_date, py::handle end_date) {
    std::string cond;
    if (!start_date.is_none()) cond += " and date>='" + date_sql_text(start_date, "start_date") + "' ";
    if (!end_date.is_none()) cond += " and date<='" + date_sql_text(end_date, "end_date") + "' ";
    return cond;
}

// Database and table names from the catalogue go into the SQL text unquoted:
// only letters, digits, '_' and '$'.
std::string sql_name(py::handle value) {
    py::str text = py::str(value);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    bool ok = n > 0;
    for (Py_ssize_t i = 0; ok && i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
             c == '$';
    }
    if (!ok) raise_plain(std::string("invalid sql identifier ") + str_of(py::repr(text)));
    return text.cast<std::string>();
}

// Where an indicator's catalogue row is looked for, on a lookup that did not
// find exactly one: tavic_info in the connection's default database.
py::str catalogue_note(py::handle conn, py::handle morvik_id, Py_ssize_t rows) {
    py::object database = py::none();
    try {
        database = conn.attr("engine").attr("url").attr("database");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;  // a connection of another kind: its database is not named
    }
    py::str where = PyUnicode_Check(database.ptr())
                        ? py::str("the catalogue table tavic_info of the default database {} (the one the MySQL URL "
                                  "names)").format(database)
                        : py::str("the catalogue table tavic_info of the connection's default database");
    if (rows == 0)
        return py::str("{} has no row with morvik_id {}: an indicator needs one there, naming the database and "
                       "table of its rows (data_dbname, data_tbname)").format(where, morvik_id);
    return py::str("{} has {} rows with morvik_id {}: an indicator needs exactly one").format(where, rows, morvik_id);
}

// Indicator data query: catalogue lookup in a nested scope, then the rows.
py::object indicator_rows(py::object self, py::object param, const char *select, const char *order) {
    py::object database = self.attr("_database");
    return in_conn_scope(database, [&](py::object conn) {
        auto names = unpack2(self.attr("_find_morvikid_db_tb_info")(param.attr("morvik_id")));
        std::string cond = se_condition(param.attr("start_date"), param.attr("end_date"));
        std::string sql = std::string(select) + sql_name(names.first) + "." + sql_name(names.second) +
                          " where morvik_id=%(morvik_id)s and serial=0 " + cond + order;
        py::object df = database.attr("safe_read_sql")(sql, py::dict("morvik_id"_a = param.attr("morvik_id")),
                                                       conn);
        value_to_float(df);
        return df;
    });
}

// Quotation query: the contract code is bound, the checked field is a column.
py::object quotation_rows(py::object self, py::object param, py::module_ m, bool detail) {
    return in_conn_scope(self.attr("_database"), [&](py::object conn) {
        auto parts = unpack2(param.attr("morvik_id").attr("split")(":"));
        if (!is_quote_field(parts.second)) raise_plain(concat("quo not supprt field ", parts.second));
        std::string cond = se_condition(param.attr("start_date"), param.attr("end_date"));
        std::string sql = "select date, " + parts.second.cast<std::string>() + " as value" +
                          (detail ? ", 0 as serial, create_dt" : "") + " from " + QUOTE_TABLE +
                          " where contract=%(contract)s " + cond + " order by date;";
        py::object df = read_sql(m.attr("pd").attr("read_sql"), py::str(sql), conn,
                                 py::dict("contract"_a = parts.first));
        value_to_float(df);
        return df;
    });
}

// The MySQL repositories: economic-database indicators and futures quotations.
void register_repositories(py::module_ m) {
    py::object repo = define_class(m, "RepoTavic", {}, {}, "Repository interface of the data service.");
    for (const char *op : {"get_data", "get_data_detail", "get_info"})
        def_method(repo, op, [](py::object, py::object) { raise_bare_exception(); }, py::arg("param"));

    py::object repo_mysql = define_class(m, "RepoTavicMysql", {repo}, {},
                                         "Economic-database indicators from MySQL, located through tavic_info.");
    def_method(repo_mysql, "__init__", [](py::object self, py::object database) { self.attr("_database") = database; },
               py::arg("database"));
    def_method(
        repo_mysql, "_find_morvikid_db_tb_info",
        [](py::object self, py::object morvik_id) {
            check_str(morvik_id, "morvik_id");
            return in_conn_scope(self.attr("_database"), [&](py::object conn) {
                py::object df = self.attr("_database").attr("safe_read_sql")(
                    "select data_dbname,data_tbname from tavic_info where morvik_id=%(morvik_id)s;",
                    py::dict("morvik_id"_a = morvik_id), conn);
                if (length(df) != 1)
                    raise_noted(PyExc_Exception, py::make_tuple(concat("can not find morvikid=", morvik_id)),
                                catalogue_note(conn, morvik_id, length(df)));
                py::object row = df.attr("iloc")[py::int_(0)];
                py::object db = row["data_dbname"];
                py::object tb = row["data_tbname"];
                return py::object(py::make_tuple(db, tb));
            });
        },
        py::arg("morvik_id"));
    def_method(
        repo_mysql, "get_data",
        [](py::object self, py::object param) {
            return indicator_rows(self, param, "select date, value from ", " order by date;");
        },
        py::arg("param"));
    def_method(
        repo_mysql, "get_data_detail",
        [](py::object self, py::object param) {
            return indicator_rows(self, param, "select date, value, serial, create_dt from ",
                                  " order by date desc;");
        },
        py::arg("param"));
    def_method(
        repo_mysql, "get_info",
        [](py::object self, py::object param) {
            py::object database = self.attr("_database");
            return expect_dict(in_conn_scope(database, [&](py::object conn) {
                py::object df = database.attr("safe_read_sql")(
                    "select morvik_id, name, unit, freq, data_source from tavic_info where morvik_id=%(morvik_id)s;",
                    py::dict("morvik_id"_a = param.attr("morvik_id")), conn);
                return py::object(df.attr("iloc")[py::int_(0)].attr("to_dict")());
            }));
        },
        py::arg("param"));

    py::object repo_quo = define_class(m, "RepoTavicQuoMysql", {repo}, {},
                                       "Futures day quotations from MySQL.");
    def_method(repo_quo, "__init__", [](py::object self, py::object database) { self.attr("_database") = database; },
               py::arg("database"));
    def_method(repo_quo, "get_data", [m](py::object self, py::object param) { return quotation_rows(self, param, m, false); },
               py::arg("param"));
    def_method(repo_quo, "get_data_detail",
               [m](py::object self, py::object param) { return quotation_rows(self, param, m, true); },
               py::arg("param"));
    def_method(
        repo_quo, "get_info",
        [](py::object, py::object param) {
            py::object id = param.attr("morvik_id");
            return py::dict("morvik_id"_a = id, "name"_a = id, "unit"_a = "", "freq"_a = "",
                            "data_source"_a = "Talvessa期货");
        },
        py::arg("param"));
}

}  // namespace
}  // namespace vx
