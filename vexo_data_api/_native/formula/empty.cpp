// Why a series of a formula has no rows. A chart cannot draw such a series,
// and its note says why from what the fetch or the operation that gave no rows
// kept on the series.
#include "formula/notes.hpp"
#include "host/quotation_table.hpp"

#include <cstring>

namespace vx::formula {

const char *const WHY_EMPTY = "_why_empty";

namespace {

// The package's MySQL data service reads quotations from its quotation table.
bool reads_quotation_table(py::handle entry) {
    return py::object(entry["name"]).equal(py::str("mysql")) &&
           py::object(entry["class_obj"]).is(import_from("vexo_data_api._service.tavic", "ServiceTavicMysql"));
}

// The rows of a series' frame; -1 when it has no length.
Py_ssize_t rows_of(py::handle serie) {
    py::object df = py::getattr(serie, "df", py::none());
    const Py_ssize_t n = PyObject_Length(df.ptr());
    if (n < 0) PyErr_Clear();
    return n;
}

bool greater(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) rethrow();
    return r == 1;
}

// " from S to E", " from S on", " up to E" or nothing.
py::str within(py::handle start, py::handle end) {
    if (truthy(start) && truthy(end)) return py::str(" from {} to {}").format(start, end);
    if (truthy(start)) return py::str(" from {} on").format(start);
    if (truthy(end)) return py::str(" up to {}").format(end);
    return py::str("");
}

// "'name' (first date to last date)": dates by position, as charts relabel.
py::str span_of(py::handle serie) {
    py::object dates = column_at(serie.attr("df"), 0);
    return py::str("{} ({} to {})").format(py::repr(serie.attr("name")), dates.attr("min")(), dates.attr("max")());
}

// The spans of the operands' series overlap: none ends before another begins,
// so their dates interleave (a daily and a weekly series, say).
bool overlapping(const py::list &series) {
    py::object latest_start = py::none(), earliest_end = py::none();
    for (auto s : series) {
        py::object dates = column_at(s.attr("df"), 0);
        py::object first = dates.attr("min")(), last = dates.attr("max")();
        if (latest_start.is_none() || greater(first, latest_start)) latest_start = first;
        if (earliest_end.is_none() || greater(earliest_end, last)) earliest_end = last;
    }
    return !greater(latest_start, earliest_end);
}

// Why `result` of `op` has none when its operands' series all have rows.
py::object operation_reason(const Operation &op, const py::list &series, py::handle option) {
    if (length(series) == 0) return py::none();
    py::handle first = series[0];
    const Py_ssize_t n = rows_of(first);
    if (std::strcmp(op.key, "MA") == 0)
        return py::str("the window {} of MA is longer than its operand {} ({} rows); take a window of at most {}")
            .format(option[py::str("window")], py::repr(first.attr("name")), n, n);
    if (std::strcmp(op.key, "SHIFT") == 0)
        return py::str("the period {} of SHIFT moves every value of its operand {} ({} rows) out of it; take a "
                       "period between -{} and {}")
            .format(option[py::str("period")], py::repr(first.attr("name")), n, n - 1, n - 1);
    if (op.operands != Operands::one_or_more && op.operands != Operands::two_or_more) return py::none();
    if (length(series) < 2) return py::none();
    py::list spans;
    for (auto s : series) spans.append(span_of(s));
    py::str why = py::str("the operands of {} have no date in common: {}").format(op.key, py::str(", ").attr("join")(spans));
    if (overlapping(series))
        why = py::str("{}; RESAMPLE them to one frequency first, as (RESAMPLE (SERIE ID000101) (freq M))").format(why);
    return why;
}

}  // namespace

void mark_empty_fetch(py::handle serie, py::handle ident, py::handle start, py::handle end, py::handle frame,
                      py::handle option, py::handle entry) {
    try {
        if (rows_of(serie) != 0) return;
        const Py_ssize_t fetched = PyObject_Length(frame.ptr());
        if (fetched < 0) PyErr_Clear();
        py::str id = quoted(ident), why;
        if (truthy(start) && truthy(end) && greater(start, end)) {
            why = py::str("the start_date {} of SERIE {} is after its end_date {}; swap them").format(start, id, end);
        } else if (fetched > 0) {
            why = py::str("the remove_date {} of SERIE {} removes each of its rows")
                      .format(quoted(py::repr(option[py::str("remove_date")])), id);
        } else {
            py::list parts = py::str(ident).attr("split")(":");
            if (length(parts) != 2)
                why = py::str("the data service has no rows of {}{}").format(id, within(start, end));
            else if (reads_quotation_table(entry))
                why = py::str("contract {} has no rows{} in the quotation table {}")
                          .format(quoted(parts[0]), within(start, end), QUOTE_TABLE);
            else
                why = py::str("the data service has no rows of contract {}{}").format(quoted(parts[0]), within(start, end));
        }
        serie.attr(WHY_EMPTY) = why;
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        // Without it the chart's note says less; the series is the same.
    }
}

void mark_empty_result(const Operation &op, py::handle operands, py::handle option, py::handle result) {
    try {
        if (rows_of(result) != 0 || py::hasattr(result, WHY_EMPTY)) return;
        py::list series;  // the operands that are series; numbers take their dates
        for (auto operand : operands) {
            if (!py::hasattr(operand, "df")) continue;
            if (rows_of(operand) == 0) {
                // The operand's own reason is the result's.
                py::object why = py::getattr(operand, WHY_EMPTY, py::none());
                result.attr(WHY_EMPTY) = why.is_none() ? py::object(py::str("its operand {} has no rows")
                                                                        .format(py::repr(operand.attr("name"))))
                                                       : why;
                return;
            }
            series.append(operand);
        }
        py::object why = operation_reason(op, series, option);
        if (!why.is_none()) result.attr(WHY_EMPTY) = why;
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        // Without it the chart's note says less; the series is the same.
    }
}

}  // namespace vx::formula
