// What the formula evaluator and the formula dry run share: the names their
// operations read, the operations' implementations, and the formula walk.
#pragma once

#include "toolkit/toolkit.hpp"

#include <utility>

namespace vx::formula {

// The module-level names the operations read at call time (`Serie`, `Tool`,
// `pd`, `dateutil`, `grammar_to_list`) are looked up on `m`; sibling
// operations are looked up on the module attribute `calc_name` (the class),
// so that each module's operations call their own class's siblings.
struct Ops {
    py::module_ m;
    const char *calc_name;

    py::object name(const char *n) const { return m.attr(n); }
    py::object sibling(const char *op) const { return m.attr(calc_name).attr(op); }
    bool is_serie(py::handle v) const { return py::isinstance(v, name("Serie")); }
};

// The options of a series of its own, after its operands: all those of
// SERIE; the others that make a series take them but for the dates, which
// only a fetch reads. Those marked `attribute` set the series' attribute of
// their name.
struct SeriesOption {
    const char *key;
    bool attribute;
};
inline constexpr SeriesOption SERIES_OPTIONS[] = {
    {"name", true},         {"unit", true},        {"freq", true},    {"data_source", true},
    {"remove_date", false}, {"start_date", false}, {"end_date", false}};

// seq[i]
inline py::object at(py::handle seq, Py_ssize_t i) { return seq[py::int_(i)]; }

// a + b, a - b, a * b or a / b, as the interpreter computes them.
py::object binary(py::handle a, py::handle b, char op);

// The parsed start and end dates of a series node's options (None when absent
// or false), as dateutil reads them.
std::pair<py::object, py::object> option_dates(const Ops &ops, py::handle option);

// The dates of a remove_date text, as adjust_with_option takes them out.
py::list remove_dates(const Ops &ops, py::handle text);

// The text of the Exception that replaces a failed series fetch.
inline constexpr char FETCH_FAILED[] = "数据错误";

// Calculate.parse: an abstract instance method that does nothing.
void def_parse(py::object cls, const char *module, const char *qualname);

// The static methods that the operations share and that are not in the
// table: handle_num_op, init_data, adjust_with_option.
void def_helpers(py::object cls, Ops ops);

// The implementations that the table of operations names (operations.cpp),
// each (ops, operands or identifier, options), arguments' types and operand
// count checked.
// fetch.cpp: the series of an identifier, fetched through the configured data
// service, or a placeholder that builds the service and never calls it.
py::object fetch_serie(const Ops &ops, py::object morvik_id, py::object option);
py::object placeholder_serie(const Ops &ops, py::object morvik_id, py::object option);
// formula.cpp: the left folds of the four operators (- of one operand negates).
py::object op_add(const Ops &ops, py::object data_list, py::object option);
py::object op_sub(const Ops &ops, py::object data_list, py::object option);
py::object op_mul(const Ops &ops, py::object data_list, py::object option);
py::object op_div(const Ops &ops, py::object data_list, py::object option);
// formula.cpp: the transforms of one series, and the dry run's pass-through.
py::object resample(const Ops &ops, py::object data_list, py::object option);
// RESAMPLE's frequency, W, M or Y in any case, asserted before its operand count.
void check_frequency(py::handle option);
py::object shift(const Ops &ops, py::object data_list, py::object option);
py::object ma(const Ops &ops, py::object data_list, py::object option);
// The rows that MA's window or SHIFT's period (the option `key`) counts: int(option[key]).
py::object rows_option(py::handle option, const char *key);
// What MA (`rolling`: the mean of `n` rows) and SHIFT (the values moved by `n`
// rows) make of a series' frame `df`: the frame indexed by date, averaged or
// moved, and which of its rows the operation keeps (`kept`, a mask of
// positions: the rows left without NaN). The notes on a result without rows
// ask this rule, the one the operations follow.
struct RowsKept {
    py::object frame, kept;
};
RowsKept rows_kept(py::handle df, py::handle n, bool rolling);
py::object only_operand(const Ops &ops, py::object data_list, py::object option);

// The walk class's __init__, _handle_data_series, _handle and get_result.
// The dry run also keeps every SERIE identifier in `_used_id_lst`, presets its
// fields to None, and reads the series part's first element without testing
// its length (an empty series part raises IndexError).
void def_walk(py::object cls, Ops ops, bool dry_run);

}  // namespace vx::formula
