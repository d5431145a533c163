// The rows of the HTTP data service's series replies read as a frame, and the
// note on rows that do not read: the request and the first row that breaks
// the reading. Part of the module `vexo_data_api._service.tavic`: included by
// tavic.cpp only, after tavic_repositories.hpp.
#pragma once

#include "host/masking.hpp"

#include <algorithm>

namespace vx {
namespace {

// Payload rows as a frame with float `value` and calendar-date `date`.
py::object payload_frame(py::module_ m, py::object payload, bool relabel) {
    py::object pd = m.attr("pd");
    py::object df = pd.attr("DataFrame")(payload);
    if (relabel) {
        df.attr("columns") = list_of("date", "value");
    }
    value_to_float(df);
    set_item(df, "date", pd.attr("to_datetime")(df["date"]).attr("dt").attr("date"));
    return df;
}

// A series or detail payload as get_data (`relabel` for a quotation) or
// get_data_detail (`detail`: ascending by date) return it; an empty list for
// an empty payload.
py::object series_rows(py::module_ m, py::object payload, bool relabel, bool detail) {
    if (length(payload) == 0) return py::list();
    py::object df = payload_frame(m, payload, relabel);
    if (detail) df = df.attr("sort_values")("date").attr("reset_index")("drop"_a = true);
    return df;
}

// A reply's texts in a note are cut after this many characters.
constexpr Py_ssize_t SHOWN_CHARS = 200;
// The rows searched for the first that does not read: enough for any series
// of daily values, and a bound on the work (the search reads prefixes of them).
constexpr Py_ssize_t SEARCHED_ROWS = 1 << 16;

// Whether the first `count` rows of `rows` read together.
bool prefix_reads(py::module_ m, py::handle rows, Py_ssize_t count, bool relabel, bool detail) {
    try {
        series_rows(m, rows[slice({}, count)], relabel, detail);
        return true;
    } catch (py::error_already_set &e) {
        if (!reading_error(e)) throw;
        return false;
    }
}

// The row that breaks the reading of the list `rows`, which does not read as
// a whole: the rows before it read together, with it they do not. -1 when the
// first SEARCHED_ROWS rows read.
Py_ssize_t first_unread_row(py::module_ m, py::handle rows, bool relabel, bool detail) {
    Py_ssize_t size = length(rows), reads = 0, fails = 1;  // rows[:reads] read, rows[:fails] may not
    // Short prefixes first: a bad row near the start costs little.
    while (fails < size && prefix_reads(m, rows, fails, relabel, detail)) {
        reads = fails;
        if (fails >= SEARCHED_ROWS) return -1;
        fails = std::min(fails * 2, size);
    }
    while (fails - reads > 1) {
        Py_ssize_t mid = reads + (fails - reads) / 2;
        (prefix_reads(m, rows, mid, relabel, detail) ? reads : fails) = mid;
    }
    return fails - 1;
}

// `value` masked, as repr shows it, cut after SHOWN_CHARS characters.
py::object shown(const Masking &masking, py::handle value) {
    py::object text = py::repr(masking(value));
    if (length(text) <= SHOWN_CHARS) return text;
    return py::str("{} ...").format(text[slice({}, SHOWN_CHARS)]);
}

// The note on a payload that does not read as rows: the request (POST to
// `url` with `headers`) and the first row that does not read, or what the
// payload is where it is no list; masked as a failed request's note is.
py::str rows_note(py::module_ m, py::object payload, bool relabel, bool detail, py::handle url, py::handle headers) {
    Masking masking(url, headers);
    py::object note = masking(py::str("the request: POST {}").format(url));
    if (!PyList_Check(payload.ptr()))
        return py::str("{}\nits reply's data is not a list of rows: {}").format(note, shown(masking, payload));
    Py_ssize_t row = first_unread_row(m, payload, relabel, detail);
    if (row < 0)
        return py::str("{}\nits reply's first {} rows read, a later one does not").format(note, SEARCHED_ROWS);
    return py::str("{}\nits reply's first row that does not read: data[{}] of {}, {}")
        .format(note, row, length(payload), shown(masking, py::reinterpret_borrow<py::list>(payload)[static_cast<std::size_t>(row)]));
}

// series_rows of the payload that a POST to `url` with `headers` returned; a
// payload that does not read raises its error with rows_note.
py::object read_series(py::module_ m, py::object payload, bool relabel, bool detail, py::handle url,
                       py::handle headers) {
    try {
        return series_rows(m, payload, relabel, detail);
    } catch (py::error_already_set &e) {
        if (!reading_error(e)) throw;
        compose_note(e.value(), [&] { add_note(e.value(), rows_note(m, payload, relabel, detail, url, headers)); });
        throw;
    }
}

}  // namespace
}  // namespace vx
