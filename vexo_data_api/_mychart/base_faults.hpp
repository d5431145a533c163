// What the chart base does with input it cannot draw as given: texts with
// characters matplotlib refuses, notes on the errors of a chart given
// something other than series or a series without rows. Included by base.cpp
// only.
#pragma once

#include "formula/notes.hpp"
#include "toolkit/toolkit.hpp"

namespace vx::chart_base {

// True when `text` is Python text that UTF-8 cannot carry: it holds a lone
// surrogate (a name decoded with surrogateescape, say).
inline bool undrawable(py::handle text) {
    if (!PyUnicode_Check(text.ptr()) || PyUnicode_AsUTF8AndSize(text.ptr(), nullptr)) return false;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) rethrow();
    PyErr_Clear();
    return true;
}

// True when the element's title or a text of its series' information is undrawable.
inline bool element_has_undrawable_text(py::handle element) {
    if (undrawable(element.attr("title"))) return true;
    for (auto info : element.attr("info")) {
        if (!PyDict_Check(info.ptr())) continue;
        for (auto item : py::reinterpret_borrow<py::dict>(info))
            if (undrawable(item.second)) return true;
    }
    return false;
}

// matplotlib from 3.10 on refuses to lay out text holding a lone surrogate,
// which its older releases drew as a missing glyph (with a warning): in the
// texts of `fig` (table cells included) each becomes "?", as Python's
// encoders replace it.
inline void make_texts_drawable(py::handle fig) {
    py::object text_cls = import_from("matplotlib.text", "Text");
    py::object table_cls = import_from("matplotlib.table", "Table");
    py::list texts;
    for (auto artist : fig.attr("findobj")()) {
        if (py::isinstance(artist, text_cls)) texts.append(artist);
        if (py::isinstance(artist, table_cls))
            for (auto cell : artist.attr("get_celld")().attr("values")()) texts.append(cell.attr("get_text")());
    }
    for (auto t : texts) {
        py::object text = t.attr("get_text")();
        if (undrawable(text)) t.attr("set_text")(text.attr("encode")("utf-8", "replace").attr("decode")("utf-8"));
    }
}

// The fewest series a type of any number of series (`num` "N") draws: those
// that draw the last one on a right-hand axis need it and one more.
inline Py_ssize_t least_series(py::handle name) {
    for (const char *key : {"marlix", "zorvane"})
        if (name.equal(py::str(key))) return 2;
    return 1;
}

inline const char *was_were(Py_ssize_t n) { return n == 1 ? "was" : "were"; }

// A series frame with columns besides date and value (what the HTTP data
// service makes of a row's other members) fails the preparations that rename
// a frame's two columns (pandas' "Length mismatch") or pick them by position
// (the lunar chart's KeyError): the note names those columns.
inline void note_extra_columns(py::handle error, py::handle chart_type, py::handle series) {
    const bool mismatch = PyErr_GivenExceptionMatches(error.ptr(), PyExc_ValueError) &&
                          truthy(py::str(error).attr("startswith")("Length mismatch"));
    if (!mismatch && !PyErr_GivenExceptionMatches(error.ptr(), PyExc_KeyError)) return;
    Py_ssize_t position = 0;
    for (auto serie : series) {
        ++position;
        py::object df = serie.attr("df");
        // Only a frame of more than two columns: one of two is a date and a
        // value column, or one an earlier preparation renamed.
        if (!has_attr(df, "columns") || length(df.attr("columns")) <= 2) continue;
        py::list extra;
        for (auto label : df.attr("columns"))
            if (!label.equal(py::str("date")) && !label.equal(py::str("value"))) extra.append(label);
        if (length(extra) == 0) continue;
        py::object names = py::str(", ").attr("join")(builtin("map")(builtin("repr"), extra));
        add_note(error, percent("%s takes series of a date column and one value column: series %d (%r) has %s %s "
                                "besides (each member of the data service's rows other than date and value "
                                "becomes a column); give the chart frames of date and value only",
                                py::make_tuple(chart_type, position, getattr_or(serie, "name", py::none()),
                                               length(extra) == 1 ? "the column" : "the columns", names)));
        return;
    }
}

// Help for the mistakes a newcomer makes, added as a note to the error the
// chart failed with: something other than series given (the AttributeError of
// the missing `df`), fewer series than the type takes, a series frame without
// a `date` column or without a `value` column (the KeyError; an earlier chart
// renamed it), or a series without rows (whatever drawing it raised; why it
// has none when a formula made it).
inline void note_series_faults(py::handle self, py::handle serie_lst, py::handle series, py::handle error) {
    py::object name = getattr_or(self, "name", py::none());
    py::str chart_type = PyUnicode_Check(name.ptr()) ? py::str(name.attr("upper")()) : py::str("this chart type");
    py::object frame_type = import_from("pandas", "DataFrame");
    for (auto serie : series) {
        if (!PyErr_GivenExceptionMatches(error.ptr(), PyExc_AttributeError) || has_attr(serie, "df"))
            continue;
        py::handle given = PyTuple_Check(serie_lst.ptr()) ? serie_lst : serie;
        const char *help = "serie_lst takes one Serie or a list of Serie, not %s";
        if (py::isinstance(given, frame_type))
            help = "serie_lst takes one Serie or a list of Serie, not %s: wrap a frame of date and value columns "
                   "as Serie(df, morvik_id, name, data_source, unit, freq)";
        else if (PyTuple_Check(given.ptr()))
            help = "serie_lst takes one Serie or a list of Serie, not %s: pass a list";
        add_note(error, percent(help, py::make_tuple(py::type::of(given).attr("__name__"))));
        return;
    }
    // A type of a fixed number of series (`num` "2") given fewer.
    py::object num = getattr_or(self, "num", py::none());
    const Py_ssize_t given = length(series);
    if (PyUnicode_Check(num.ptr()) && truthy(num.attr("isdigit")()) && py::int_(num) > py::int_(given)) {
        add_note(error, percent("%s takes %s series; %d %s given", py::make_tuple(chart_type, num, given, was_were(given))));
        return;
    }
    if (num.equal(py::str("N")) && given < least_series(name)) {
        add_note(error, percent("%s takes %d or more series; %d %s given",
                                py::make_tuple(chart_type, least_series(name), given, was_were(given))));
        return;
    }
    Py_ssize_t position = 0;
    for (auto serie : series) {
        ++position;
        py::object df = serie.attr("df");
        if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_KeyError) && has_attr(df, "columns") &&
            !contains(df.attr("columns"), py::str("date"))) {
            py::object columns = py::str(", ").attr("join")(builtin("map")(builtin("str"), df.attr("columns")));
            add_note(error, percent("a series frame has date and value columns: series %d (%r) has %s",
                                    py::make_tuple(position, getattr_or(serie, "name", py::none()), columns)));
            return;
        }
        // The KeyError of the value column ("['value'] not in index"), not one of
        // another series' date column after this one was renamed.
        if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_KeyError) && contains(py::str(error), py::str("'value'")) &&
            has_attr(df, "columns") && !contains(df.attr("columns"), py::str("value"))) {
            py::object columns = py::str(", ").attr("join")(builtin("map")(builtin("str"), df.attr("columns")));
            add_note(error, percent("%s reads the value column of each series frame; series %d (%r) has the columns "
                                    "%s: a chart that drew it earlier renamed its value column. Give each chart a "
                                    "frame of its own: Serie(frame.copy(), ...)",
                                    py::make_tuple(chart_type, position, getattr_or(serie, "name", py::none()), columns)));
            return;
        }
        // A frame without rows, or the empty list that the HTTP data service gives for none.
        const bool empty_list = PyList_Check(df.ptr()) && PyList_GET_SIZE(df.ptr()) == 0;
        if (!empty_list &&
            (!has_attr(df, "shape") || !py::object(py::object(df.attr("shape"))[py::int_(0)]).equal(py::int_(0))))
            continue;
        py::str note = percent("%s cannot draw a series without rows: series %d (%r) has none",
                               py::make_tuple(chart_type, position, getattr_or(serie, "name", py::none())));
        // A series of a formula says why it has none.
        py::object why = getattr_or(serie, formula::WHY_EMPTY, py::none());
        add_note(error, PyUnicode_Check(why.ptr()) ? py::str("{}: {}").format(note, why) : note);
        return;
    }
    note_extra_columns(error, chart_type, series);
}

}  // namespace vx::chart_base
