// What the formula evaluator and the formula dry run share: the operations
// that behave the same in both, and the formula walk.
#pragma once

#include "toolkit/toolkit.hpp"

#include <optional>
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

// seq[i]
inline py::object at(py::handle seq, Py_ssize_t i) { return seq[py::int_(i)]; }

// a + b, a - b, a * b or a / b, as the interpreter computes them.
py::object binary(py::handle a, py::handle b, char op);

// The parsed start and end dates of a series node's options (None when absent
// or false), as dateutil reads them.
std::pair<py::object, py::object> option_dates(const Ops &ops, py::handle option);

// Builds the data service that the entry names, "http" or "mysql"; nothing
// for any other name.
std::optional<py::object> build_service(py::handle entry, py::handle config);

// A SERIE node's series under the node's options: `name` and `unit` set
// first, then the class's adjust_with_option.
inline py::object with_node_options(const Ops &ops, py::object serie, py::object option) {
    if (option.contains("name")) serie.attr("name") = option["name"];
    if (option.contains("unit")) serie.attr("unit") = option["unit"];
    return ops.sibling("adjust_with_option")(serie, option);
}

// Adds the fix to `e` when it is the AttributeError of a "mysql" entry whose
// database is the URL text itself (a text has no with_conn).
void note_mysql_url(py::error_already_set &e, py::handle entry);

// RecursionError unless this thread has the C stack that a series fetch
// through the entry's data service takes, its failure printed included. It
// passes through fetch_guard unchanged.
void require_fetch_stack(py::handle entry);

// The text of the Exception that replaces a failed series fetch.
inline constexpr char FETCH_FAILED[] = "数据错误";

// `fn` under the series guard: an Exception from it is printed with its
// traceback and replaced by Exception(FETCH_FAILED).
py::object fetch_guard(const std::function<py::object()> &fn);

// Calculate.parse: an abstract instance method that does nothing.
void def_parse(py::object cls, const char *module, const char *qualname);

// handle_num_op, init_data, adjust_with_option, op_add, op_mul, op_sub, op_div.
void def_arithmetic(py::object cls, Ops ops);

// resample and shift.
void def_resample_shift(py::object cls, Ops ops);

// ma: the moving average.
void def_ma(py::object cls, Ops ops);

// The table from formula keyword to operation, in the given key order.
py::dict support_table(py::object cls, std::initializer_list<const char *> keys);

// The walk class's __init__, _handle_data_series, _handle and get_result.
// The dry run also keeps every SERIE identifier in `_used_id_lst`, presets its
// fields to None, and reads the series part's first element without testing
// its length (an empty series part raises IndexError).
void def_walk(py::object cls, Ops ops, bool dry_run);

}  // namespace vx::formula
