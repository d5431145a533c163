// Package utilities: frame helpers for the chart types, address joining and
// the platform request function.
#include "host/platform.hpp"
#include "seams/pandas.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <vector>

using namespace vx;

namespace {

// The cyclic collector paused over a loop that makes many containers and runs
// no Python code: collections set off while they are made would walk the
// growing heap again and again. No other thread runs during such a loop, so
// none sees the pause, and the caller's own setting (a collector they
// disabled) is what remains after it.
class CollectorPause {
  public:
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    ~CollectorPause() {
        seams::on_destruction([&] {
            if (was_enabled_) PyGC_Enable();
        });
    }
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

  private:
    int was_enabled_;
};

// A column's values as astype(object) gives them, the missing ones (pandas'
// isna) as None.
py::list column_values(py::object column, py::handle isna, const seams::pandas::NeverMissing &never_missing) {
    py::object dtype = column.attr("dtype");
    if (py::isinstance<py::dtype>(dtype) && py::dtype(dtype).kind() == 'f' && py::dtype(dtype).itemsize() == 8) {
        // Floats made straight from the numbers: no object array to build and search.
        py::array_t<double, py::array::c_style | py::array::forcecast> numbers(column.attr("to_numpy")());
        const double *at = numbers.data();
        const Py_ssize_t n = numbers.size();
        py::list out(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *v = std::isnan(at[i]) ? Py_NewRef(Py_None) : PyFloat_FromDouble(at[i]);
            if (!v) throw py::error_already_set();
            PyList_SET_ITEM(out.ptr(), i, v);
        }
        return out;
    }
    py::object values = column.attr("to_numpy")("dtype"_a = "object");
    py::list out = values.attr("tolist")();
    const Py_ssize_t n = length(out);
    Py_ssize_t i = 0;
    while (i < n && never_missing(PyList_GET_ITEM(out.ptr(), i))) ++i;
    if (i == n) return out;
    // Some other kind of value: pandas decides what is missing.
    py::object missing = isna(values);
    if (!truthy(missing.attr("any")())) return out;
    values = values.attr("copy")();
    set_item(values, missing, py::none());
    return values.attr("tolist")();
}

// Rows of a frame as plain lists, the column labels first; missing values as None.
py::object df2list(py::object df) {
    py::list labels(df.attr("columns"));
    const Py_ssize_t width = length(labels);
    if (width == 0) {
        py::list out = list_of(labels);
        for (auto row : df.attr("astype")("object").attr("values").attr("tolist")()) out.append(row);
        return std::move(out);
    }
    // Column by column, as df.astype(object).where(df.notna(), None) gives
    // them, without building those two frames; the rows are zipped here.
    py::object isna = import("pandas").attr("isna");
    const seams::pandas::NeverMissing never_missing(isna);
    std::vector<py::list> columns;
    for (Py_ssize_t j = 0; j < width; ++j) columns.push_back(column_values(column_at(df, j), isna, never_missing));
    const Py_ssize_t n = length(columns[0]);
    py::list out(n + 1);
    PyList_SET_ITEM(out.ptr(), 0, labels.release().ptr());
    CollectorPause pause;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *row = PyList_New(width);
        if (!row) throw py::error_already_set();
        for (Py_ssize_t j = 0; j < width; ++j)
            PyList_SET_ITEM(row, j, Py_NewRef(PyList_GET_ITEM(columns[j].ptr(), i)));
        PyList_SET_ITEM(out.ptr(), i + 1, row);
    }
    return std::move(out);
}

// `column` filled forward up to its last observation; later rows stay empty.
// Two series of one display name give two columns of one label: each is filled
// by itself.
py::object df_fill_to_end(py::object df, py::object column) {
    py::list labels(df.attr("columns"));
    const Py_ssize_t n = length(labels);
    bool found = false;
    for (Py_ssize_t j = 0; j < n; ++j) {
        if (!py::object(labels[j]).equal(column)) continue;
        found = true;
        // By row position: the rows below the last observation stay empty,
        // whatever order the index labels have.
        py::object col = column_at(df, j);
        py::object filled = col.attr("ffill")().attr("where")(col.attr("bfill")().attr("notna")());
        df.attr("isetitem")(j, filled);
    }
    if (!found) raise_with(PyExc_KeyError, column);
    return df;
}

py::object http(py::object url, py::object post_data, py::object headers, py::module_ m) {
    return platform_request(import("requests"), import("json"), url, post_data, headers, m.attr("TIMEOUT"),
                            m.attr("DEADLINE"), m.attr("MAX_REPLY_BYTES"));
}

}  // namespace

VX_MODULE(util, m) {
    // (connect, read) time-out in seconds of every request made by `http`:
    // each socket read waits at most the read seconds. Also one number for
    // both, and None for none.
    m.attr("TIMEOUT") = py::make_tuple(10, 60);
    // Seconds one request may take as a whole, however its peer trickles;
    // None for no deadline.
    m.attr("DEADLINE") = 120;
    // Bytes a reply's body may hold once decompressed, counted while it is
    // read; None for no limit.
    m.attr("MAX_REPLY_BYTES") = 256 * 1024 * 1024;

    py::object tool = define_class(m, "Tool", {}, {}, "Frame helpers shared by the chart types.");
    def_static(tool, "df2list", &df2list, py::arg("df"),
               "The frame as a list of rows, column labels first; the frame is left unchanged.");
    def_static(tool, "df_fill_to_end", &df_fill_to_end, py::arg("df"), py::arg("column"),
               "Fill the gaps of `column` forward up to its last observation; rows after it stay empty.");

    def_function(
        m, "urljoin",
        [](py::object base, py::object path) {
            check_str(base, "base");
            check_str(path, "path");
            py::object b = base.attr("rstrip")("/");
            if (!truthy(path.attr("startswith")("/"))) path = py::str("/") + path;
            return b + path;
        },
        py::arg("base"), py::arg("path"), "The address of `path` under the platform address `base`.");

    def_function(
        m, "http",
        [m](py::object url, py::object post_data, py::object headers) {
            return http(url, post_data, headers, m);
        },
        py::arg("url"), py::arg("post_data") = py::none(), py::arg("headers") = py::none(),
        "Send one platform request (POST of post_data as JSON, GET when it is None) and return the\n"
        "`data` of the reply envelope {\"code\": 0, \"data\": ...}. A status other than 200 raises\n"
        "Exception(status); any other envelope raises Exception(reply). Each socket read waits at most\n"
        "TIMEOUT's read seconds, the whole request at most DEADLINE seconds (requests' Timeout; None or\n"
        "inf: no limit, a DEADLINE of 0 or less: at once), and a body of more than MAX_REPLY_BYTES\n"
        "decompressed raises Exception (None: no limit); these are read at each call. A redirect to\n"
        "another origin (scheme, host, port) raises Exception, so headers stay with the origin. A bare\n"
        "path as url (no platform URL configured) raises requests' MissingSchema. Every connection\n"
        "the request opened is closed when it returns or raises. The error of a failed request carries\n"
        "a note naming it: the method, the URL (credentials masked) and the start of the reply's body.");
}
