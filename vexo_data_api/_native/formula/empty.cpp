// Why a series of a formula has no rows. A chart cannot draw such a series,
// and its note says why from what the fetch or the operation that gave no rows
// kept on the series. A reason is given only once the data show that it holds:
// where none is shown, the series gets none and the chart's note says less.
#include "formula/notes.hpp"
#include "host/quotation_table.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vx::formula {

const char *const WHY_EMPTY = "_why_empty";

Py_ssize_t length_or_none(py::handle o) {
    const Py_ssize_t n = PyObject_Length(o.ptr());
    if (n >= 0) return n;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) rethrow();
    PyErr_Clear();
    return -1;
}

Py_ssize_t rows_of(py::handle serie) { return length_or_none(getattr_or(serie, "df", py::none())); }

namespace {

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

// How many rows of `operand` MA of window `n` (`rolling`) or SHIFT by `n` keeps,
// by the operation's own rule.
long long kept_by(py::handle operand, long long n, bool rolling) {
    return as_long(rows_kept(operand.attr("df"), py::int_(n), rolling).kept.attr("sum")());
}

// The farthest n from `from` toward `to` that keeps rows, `from` keeping some:
// an operation keeps fewer rows the farther n moves from it.
long long farthest_keeping(py::handle operand, bool rolling, long long from, long long to) {
    long long good = from, bad = to + (to < from ? -1 : 1);  // `bad` is never tried
    while (bad - good > 1 || good - bad > 1) {
        const long long mid = good + (bad - good) / 2;
        (kept_by(operand, mid, rolling) > 0 ? good : bad) = mid;
    }
    return good;
}

// numpy's `test` (isnan, isinf, isfinite) of each value of a series' frame.
py::object tested(py::handle serie, const char *test) {
    py::object values = column_at(serie.attr("df"), 1).attr("to_numpy")("dtype"_a = "float64");
    return import("numpy").attr(test)(values);
}
bool any_of(py::handle flags) { return truthy(flags.attr("any")()); }

py::str every_value(py::handle name, Py_ssize_t n, const char *what) {
    return py::str("every value of its operand {} ({}) is {}").format(name, rows_text(n), what);
}

// The values of every column but the date, rows by columns, as MA takes them.
py::object value_table(py::handle serie) {
    return serie.attr("df").attr("set_index")("date").attr("to_numpy")("dtype"_a = "float64");
}

// The most rows in a row whose values are all finite.
long long finite_run(py::handle table) {
    long long run = 0, longest = 0;
    for (auto finite : import("numpy").attr("isfinite")(table).attr("all")("axis"_a = 1).attr("tolist")()) {
        run = truthy(finite) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// MA's windows of `rows` rows keep nothing where as many finite values stand in
// a row: pandas' rolling mean keeps a running sum, which a sum past the float
// range spoils for the windows after it (pandas takes an infinite value out of
// the sum, as a NaN).
py::str spoilt_sum(py::handle table, long long rows) {
    py::object np = import("numpy");
    py::object finite = py::object(np.attr("abs")(table))[np.attr("isfinite")(table)];
    // `rows` of the largest finite value add up past the float range.
    const bool past = length(finite) > 0 && py::float_(finite.attr("max")()).cast<double>() >
                                                 std::numeric_limits<double>::max() / double(rows);
    return py::str("pandas' rolling mean of {} rows gives NaN at each{}")
        .format(rows, past ? ", its running sum spoilt by a sum past the float range" : "");
}

py::object ma_reason(py::handle operand, py::handle option) {
    py::object written = option[py::str("window")];
    const long long window = as_long(written);
    const long long n = rows_of(operand);
    py::str name = py::repr(operand.attr("name"));
    py::object table = value_table(operand), np = import("numpy");
    // Values that are not finite are all NaN: no infinite one.
    const bool nan_only = !any_of(np.attr("isinf")(table));
    if (kept_by(operand, 1, true) == 0)  // no window keeps a row
        return any_of(np.attr("isfinite")(table))
                   ? py::object(py::none())
                   : py::object(every_value(name, n, nan_only ? "NaN" : "NaN or infinite"));
    if (window <= 0) return py::str("the window {} of MA gives no rows: take one from 1").format(written);
    // The longest window that keeps a row, by MA's own rule, and the most
    // values in a row that a window could take without a gap.
    const long long longest = farthest_keeping(operand, true, 1, n), run = finite_run(table);
    const char *gap = nan_only ? "NaN" : "NaN or infinite value";
    py::str runs = run == n ? py::str("") : py::str(", at most {} in a row without a {}").format(run, gap);
    if (window > n)
        return py::str("the window {} of MA is longer than its operand {} ({}{}); take a window of at most {}{}")
            .format(written, name, rows_text(n), runs, longest,
                    longest < run ? py::str(": {}").format(spoilt_sum(table, longest + 1)) : py::str(""));
    if (window > longest && longest < run)
        return py::str("the window {} of MA keeps no row of its operand {} ({}{}): {}; take a window of at most {}")
            .format(written, name, rows_text(n), runs, spoilt_sum(table, window), longest);
    if (window > longest)
        return py::str("the window {} of MA takes in a {} wherever it stands in its operand {} ({}, at most {} in a "
                       "row without one); take a window of at most {}")
            .format(written, gap, name, rows_text(n), run, longest);
    return py::none();  // a window that keeps rows: not the data's doing
}

py::object shift_reason(py::handle operand, py::handle option) {
    py::object written = option[py::str("period")];
    const long long period = as_long(written);
    const long long n = rows_of(operand);
    py::str name = py::repr(operand.attr("name"));
    if (kept_by(operand, 0, false) == 0)  // no period keeps a row
        return truthy(tested(operand, "isnan").attr("all")()) ? py::object(every_value(name, n, "NaN"))
                                                              : py::object(py::none());
    // The periods that keep a value, from the lowest to the highest.
    const long long lowest = farthest_keeping(operand, false, 0, 1 - n);
    const long long highest = farthest_keeping(operand, false, 0, n - 1);
    if (lowest <= period && period <= highest) return py::none();
    py::str take = lowest == 0 && highest == 0 ? py::str("only a period of 0 keeps it")
                                               : py::str("take a period between {} and {}").format(lowest, highest);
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

py::str no_rows_fetched(py::handle ident, py::handle start, py::handle end, py::handle entry) {
    py::str id = quoted(ident);
    if (truthy(start) && truthy(end) && greater(start, end))
        return py::str("the start_date {} of SERIE {} is after its end_date {}; swap them").format(start, id, end);
    py::list parts = py::str(ident).attr("split")(":");
    if (length(parts) != 2) return py::str("the data service has no rows of {}{}").format(id, within(start, end));
    if (reads_quotation_table(entry))
        return py::str("contract {} has no rows{} in the quotation table {}")
            .format(quoted(parts[0]), within(start, end), QUOTE_TABLE);
    return py::str("the data service has no rows of contract {}{}").format(quoted(parts[0]), within(start, end));
}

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
        } else {
            why = no_rows_fetched(ident, start, end, entry);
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
