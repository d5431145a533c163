// The note on a formula whose options stand before its series: a habit from
// other formula languages (the title first), which ours reads as a series part
// without series.
#include "formula/notes.hpp"

namespace vx::formula {

namespace {

py::handle head_of(py::handle item) {
    return PyList_Check(item.ptr()) && PyList_GET_SIZE(item.ptr()) > 0 ? PyList_GET_ITEM(item.ptr(), 0) : py::handle();
}

// A series expression: a node of an operation, or a parenthesised list of them.
bool is_series(py::handle item) {
    py::handle head = head_of(item);
    return head && (PyList_Check(head.ptr()) || find_operation(head));
}

// An item (key value) of a word that is no operation: a chart parameter or an
// option; with `setvar`, a SETVAR item too.
bool is_option(py::handle item, bool setvar) {
    py::handle head = head_of(item);
    if (!head || PyList_GET_SIZE(item.ptr()) < 2 || !PyUnicode_Check(head.ptr()) || find_operation(head)) return false;
    return setvar || !py::reinterpret_borrow<py::object>(head).equal(py::str("SETVAR"));
}

bool is_series_option(py::handle item) {
    for (const SeriesOption &o : SERIES_OPTIONS)
        if (py::reinterpret_borrow<py::object>(head_of(item)).equal(py::str(o.key))) return true;
    return false;
}

// The items of `items` from `first` on, the series to `series`, the rest to `options`.
void sort_items(py::handle items, Py_ssize_t first, py::list &series, py::list &options) {
    for (Py_ssize_t i = first; i < PyList_GET_SIZE(items.ptr()); ++i) {
        py::handle item = PyList_GET_ITEM(items.ptr(), i);
        (is_series(item) ? series : options).append(item);
    }
}

void options_first(py::handle error, py::handle top) {
    if (!PyList_Check(top.ptr()) || PyList_GET_SIZE(top.ptr()) < 2) return;
    py::handle part = PyList_GET_ITEM(top.ptr(), 1);
    py::list series, options;  // the series and the other items, in their order
    py::object series_part;
    py::str where;
    if (is_option(part, false)) {
        // (TYPE (key value) series ...): the series part is an option.
        sort_items(top, 1, series, options);
        if (length(series) == 0) return;
        series_part = length(series) == 1 ? py::object(series[0]) : py::object(series);
        where = py::str("{} stands where the series go, and the items after it are read as chart parameters, the "
                        "series too")
                    .format(quoted(written_form(part)));
    } else if (head_of(part) && is_option(head_of(part), false)) {
        // (TYPE ((key value) series ...)): a list of series that an option opens,
        // the first item evaluated and the one that failed.
        sort_items(part, 0, series, options);
        if (length(series) == 0 || length(options) == 0) return;
        for (auto item : options)
            if (!is_option(item, false)) return;
        series_part = series;
        where = py::str("the series part {} holds {} where a series expression goes")
                    .format(quoted(written_form(part)), quoted(written_form(options[0])));
        for (Py_ssize_t i = 2; i < PyList_GET_SIZE(top.ptr()); ++i) options.append(PyList_GET_ITEM(top.ptr(), i));
    } else {
        return;
    }
    for (auto item : options)
        if (!is_option(item, true)) return;
    py::list rewritten = list_of(PyList_GET_ITEM(top.ptr(), 0), series_part);
    for (auto item : options) rewritten.append(item);
    py::str note = py::str("{}: the series come first, the options after: {}")
                       .format(where, quoted(written_form(rewritten)));
    // An option of a series of its own goes inside that series' parentheses.
    py::object first = series[0];
    py::list own;  // a copy: the formula list stays as it was read
    if (!PyList_Check(head_of(first).ptr())) own = steal_or_throw(PySequence_List(first.ptr()));
    for (auto item : options)
        if (is_series_option(item)) own.append(item);
    if (length(own) > length(first))
        note = py::str("{}; an option of one series goes inside its parentheses, after its operands: {}")
                   .format(note, quoted(written_form(own)));
    add_note(error, note);
}

}  // namespace

void note_options_first(py::handle error, py::handle top) {
    compose_note(error, [&] { options_first(error, top); });
}

}  // namespace vx::formula
