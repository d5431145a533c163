// Why a series of a formula has no rows. A chart cannot draw such a series,
// and its note says why from what the fetch or the operation that gave no rows
// kept on the series. A reason is given only once the data show that it holds:
// where none is shown, the series gets none and the chart's note says less.
#include "formula/notes.hpp"
#include "host/quotation_table.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vx::formula {

const char *const WHY_EMPTY = "_why_empty";

namespace {

// len(o); -1 when it has none (TypeError: None, an object without __len__).
Py_ssize_t length_or_none(py::handle o) {
    const Py_ssize_t n = PyObject_Length(o.ptr());
    if (n >= 0) return n;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) rethrow();
    PyErr_Clear();
    return -1;
}

// The rows of a series' frame; -1 when it has no frame or the frame no length.
Py_ssize_t rows_of(py::handle serie) { return length_or_none(getattr_or(serie, "df", py::none())); }

py::str rows_text(Py_ssize_t n) { return n == 1 ? py::str("1 row") : py::str("{} rows").format(n); }

bool greater(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) rethrow();
    return r == 1;
}

long long as_long(py::handle v) {
    const long long n = PyLong_AsLongLong(steal_or_throw(PyNumber_Long(v.ptr())).ptr());
    if (n == -1 && PyErr_Occurred()) rethrow();
    return n;
}

// " from S to E", " from S on", " up to E" or nothing.
py::str within(py::handle start, py::handle end) {
    if (truthy(start) && truthy(end)) return py::str(" from {} to {}").format(start, end);
    if (truthy(start)) return py::str(" from {} on").format(start);
    if (truthy(end)) return py::str(" up to {}").format(end);
    return py::str("");
}

// The package's MySQL data service reads quotations from its quotation table.
bool reads_quotation_table(py::handle entry) {
    return py::object(entry["name"]).equal(py::str("mysql")) &&
           py::object(entry["class_obj"]).is(import_from("vexo_data_api._service.tavic", "ServiceTavicMysql"));
}

// ------------------------------------------------------------ MA and SHIFT

// A flag per row of a series' frame, as its value column has one: a value
// other than NaN (`finite`: a finite number, what a mean needs).
std::vector<bool> flags_of(py::handle serie, bool finite) {
    py::object values = column_at(serie.attr("df"), 1);
    py::object test = finite ? import("numpy").attr("isfinite")(values.attr("to_numpy")("dtype"_a = "float64"))
                             : values.attr("notna")().attr("to_numpy")();
    std::vector<bool> out;
    for (auto flag : py::list(test.attr("tolist")())) out.push_back(flag.ptr() == Py_True);
    return out;
}

py::str every_value(py::handle name, Py_ssize_t n, const char *what) {
    return py::str("every value of its operand {} ({}) is {}").format(name, rows_text(n), what);
}

// MA drops a row unless it and the window - 1 before it have finite values.
py::object ma_reason(py::handle operand, py::handle option) {
    py::object written = option[py::str("window")];
    const long long window = as_long(written);
    if (window <= 0) return py::str("the window {} of MA gives no rows: take one from 1").format(written);
    const std::vector<bool> flags = flags_of(operand, true);
    const long long n = static_cast<long long>(flags.size());
    long long run = 0, longest = 0;  // rows in a row with finite values
    for (bool f : flags) longest = std::max(longest, run = f ? run + 1 : 0);
    // Every value that is not finite is NaN: no infinite one.
    const std::vector<bool> notna = flags_of(operand, false);
    const bool nan_only = std::equal(flags.begin(), flags.end(), notna.begin());
    py::str name = py::repr(operand.attr("name"));
    const char *gap = nan_only ? "NaN" : "NaN or infinite value";
    if (longest == 0) return every_value(name, n, nan_only ? "NaN" : "NaN or infinite");
    if (window > n)
        return py::str("the window {} of MA is longer than its operand {} ({}{}); take a window of at most {}")
            .format(written, name, rows_text(n),
                    longest == n ? py::str("") : py::str(", at most {} in a row without a {}").format(longest, gap),
                    longest);
    if (window > longest)
        return py::str("the window {} of MA takes in a {} wherever it stands in its operand {} ({}, at most {} in a "
                       "row without one); take a window of at most {}")
            .format(written, gap, name, rows_text(n), longest, longest);
    return py::none();  // a run of values as long as the window: not the data's doing
}

// SHIFT by `period` keeps the values of the rows it moves onto others, as
// long as they are not NaN.
py::object shift_reason(py::handle operand, py::handle option) {
    py::object written = option[py::str("period")];
    const long long period = as_long(written);
    const std::vector<bool> flags = flags_of(operand, false);
    const long long n = static_cast<long long>(flags.size());
    py::str name = py::repr(operand.attr("name"));
    if (std::find(flags.begin(), flags.end(), true) == flags.end()) return every_value(name, n, "NaN");
    // The periods that keep a value: from minus the last row with one to the
    // rows after the first with one.
    long long first = 0, last = n - 1;
    while (!flags[first]) ++first;
    while (!flags[last]) --last;
    if (-last <= period && period <= n - 1 - first) return py::none();
    py::str take = last == 0 && first == n - 1 ? py::str("only a period of 0 keeps it")
                                               : py::str("take a period between {} and {}").format(-last, n - 1 - first);
    if (period >= n || -period >= n) {
        py::str what = n == 1 ? py::str("the one value") : py::str("every value");
        return py::str("the period {} of SHIFT moves {} of its operand {} ({}) out of it; {}")
            .format(written, what, name, rows_text(n), take);
    }
    return py::str("the period {} of SHIFT keeps only NaN values of its operand {} ({}); {}")
        .format(written, name, rows_text(n), take);
}

// ------------------------------------------------------------ + - * /

// The dates of a series as pandas compares them when it combines two.
py::object dates_of(py::handle serie) {
    return import("pandas").attr("DatetimeIndex")(import("pandas").attr("to_datetime")(column_at(serie.attr("df"), 0)));
}

// "'name' (first date to last date)": dates by position, as charts relabel.
py::str span_of(py::handle serie) {
    py::object dates = column_at(serie.attr("df"), 0);
    return py::str("{} ({} to {})").format(py::repr(serie.attr("name")), dates.attr("min")(), dates.attr("max")());
}

// The dates (or, with `days`, the days) that every series of `series` has.
py::object common(const py::list &series, bool days) {
    py::object shared = py::none();
    for (auto s : series) {
        py::object d = dates_of(s);
        if (days) d = d.attr("normalize")();
        shared = shared.is_none() ? d : shared.attr("intersection")(d);
    }
    return shared;
}

// The spans of the series overlap: none ends before another begins.
bool overlapping(const py::list &series) {
    py::object latest_start = py::none(), earliest_end = py::none();
    for (auto s : series) {
        py::object dates = dates_of(s);
        py::object first = dates.attr("min")(), last = dates.attr("max")();
        if (latest_start.is_none() || greater(first, latest_start)) latest_start = first;
        if (earliest_end.is_none() || greater(earliest_end, last)) earliest_end = last;
    }
    return !greater(latest_start, earliest_end);
}

// The four operators combine their operands at the dates all have, then
// take out the dates of `remove_date`.
py::object fold_reason(const Operation &op, const py::list &series, py::handle option) {
    if (length(common(series, false)) > 0) {
        if (!contains(option, py::str("remove_date"))) return py::none();
        return py::str("the remove_date {} of {} removes each of its rows")
            .format(quoted(py::repr(option[py::str("remove_date")])), op.key);
    }
    py::list spans;
    for (auto s : series) spans.append(span_of(s));
    py::str why = py::str("the operands of {} have no date in common: {}").format(op.key, py::str(", ").attr("join")(spans));
    py::object days = common(series, true);
    if (length(days) > 0) {
        // The first day they share, and the time each gives it.
        py::object day = days[py::int_(0)];
        py::list times;
        for (auto s : series) {
            py::object dates = dates_of(s);
            py::object at_day = dates[dates.attr("normalize")().attr("__eq__")(day)];
            times.append(py::str("{} {}").format(py::repr(s.attr("name")), at_day[py::int_(0)].attr("time")()));
        }
        return py::str("{}; the dates differ in their time of day: on {} {}")
            .format(why, day.attr("date")(), py::str(", ").attr("join")(times));
    }
    if (overlapping(series))
        return py::str("{}; RESAMPLE them to one frequency first, as (RESAMPLE (SERIE ID000101) (freq M))").format(why);
    return why;
}

// Why `result` of `op` has none when its operands' series all have rows.
py::object operation_reason(const Operation &op, const py::list &series, py::handle option) {
    if (length(series) == 0) return py::none();
    if (std::strcmp(op.key, "MA") == 0) return ma_reason(series[0], option);
    if (std::strcmp(op.key, "SHIFT") == 0) return shift_reason(series[0], option);
    if (op.operands != Operands::one_or_more && op.operands != Operands::two_or_more) return py::none();
    return fold_reason(op, series, option);
}

}  // namespace

void mark_empty_fetch(py::handle serie, py::handle ident, py::handle start, py::handle end, py::handle frame,
                      py::handle option, py::handle entry) {
    try {
        if (rows_of(serie) != 0) return;
        const Py_ssize_t fetched = length_or_none(frame);
        py::str id = quoted(ident), why;
        if (fetched > 0) {
            // The rows fetched, all taken out by the node's options: remove_date alone takes rows.
            if (!contains(option, py::str("remove_date"))) return;
            why = py::str("the remove_date {} of SERIE {} removes each of its rows")
                      .format(quoted(py::repr(option[py::str("remove_date")])), id);
        } else if (fetched < 0) {
            return;
        } else if (truthy(start) && truthy(end) && greater(start, end)) {
            why = py::str("the start_date {} of SERIE {} is after its end_date {}; swap them").format(start, id, end);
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
        if (!reading_error(e)) throw;  // what the caller gave: the series gets no reason
    }
}

void mark_empty_result(const Operation &op, py::handle operands, py::handle option, py::handle result) {
    try {
        if (rows_of(result) != 0 || !getattr_or(result, WHY_EMPTY, py::none()).is_none()) return;
        py::list series;  // the operands that are series; numbers take their dates
        for (auto operand : operands) {
            if (getattr_or(operand, "df", py::none()).is_none()) continue;
            if (rows_of(operand) == 0) {
                // The operand's own reason is the result's.
                py::object why = getattr_or(operand, WHY_EMPTY, py::none());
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
        if (!reading_error(e)) throw;  // what the caller gave: the series gets no reason
    }
}

}  // namespace vx::formula
