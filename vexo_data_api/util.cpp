// Package utilities: frame helpers for the chart types, address joining and
// the platform request function.
#include "host/platform.hpp"

using namespace vx;

namespace {

// Rows of a frame as plain lists, the column labels first; missing values as None.
py::object df2list(py::object df) {
    py::list out;
    out.append(py::list(df.attr("columns")));
    const Py_ssize_t width = length(df.attr("columns"));
    py::object rows;
    if (width == 0) {
        rows = df.attr("astype")("object").attr("values").attr("tolist")();
    } else {
        // Column by column, as df.astype(object).where(df.notna(), None) gives
        // them, without building those two frames.
        py::module_ pd = import("pandas"), np = import("numpy");
        py::list columns;
        for (Py_ssize_t j = 0; j < width; ++j) {
            py::object values = column_at(df, j).attr("to_numpy")("dtype"_a = "object");
            py::object missing = pd.attr("isna")(values);
            if (truthy(missing.attr("any")())) {
                values = values.attr("copy")();
                set_item(values, missing, py::none());
            }
            columns.append(values);
        }
        rows = np.attr("column_stack")(columns).attr("tolist")();
    }
    for (auto row : rows) out.append(row);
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
        "the request opened is closed when it returns or raises.");
}
