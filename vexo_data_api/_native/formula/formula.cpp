// The operations that the evaluator and the dry run compute alike: the four
// operators and the transforms of one series, and the helpers they share.
#include "formula/formula.hpp"

namespace vx::formula {

namespace {

bool is_attr_option(py::handle key) {
    for (const SeriesOption &o : SERIES_OPTIONS)
        if (o.attribute && py::reinterpret_borrow<py::object>(key).equal(py::str(o.key))) return true;
    return false;
}

// The options of SERIES_OPTIONS marked `attribute` set as attributes, in the options' order.
void set_attr_options(py::handle target, py::dict option) {
    for (auto kv : option)
        if (is_attr_option(kv.first) && PyObject_SetAttr(target.ptr(), kv.first.ptr(), kv.second.ptr()) < 0)
            rethrow();
}

// pandas spells the month-end and year-end rules "ME" and "YE" since 2.2.
py::object pandas_rule(py::object freq) {
    if (freq.equal(py::str("M"))) return py::str("ME");
    if (freq.equal(py::str("Y"))) return py::str("YE");
    return freq;
}

// The shared body of resample and shift: a new series from a transformed copy.
py::object new_serie(const Ops &ops, py::handle frame, py::handle operand, py::dict option) {
    py::object out = ops.name("Serie")(frame, operand.attr("morvik_id"), operand.attr("name"),
                                       operand.attr("data_source"), operand.attr("unit"), operand.attr("freq"));
    set_attr_options(out, option);
    return out;
}

py::object by_rows(const Ops &ops, py::object data_list, py::object option, const char *key, bool rolling) {
    py::object operand = at(data_list, 0);
    py::object n = rows_option(option, key);
    RowsKept rows = rows_kept(operand.attr("df"), n, rolling);
    return new_serie(ops, rows.frame.attr("iloc")[rows.kept].attr("reset_index")(), operand, option);
}

}  // namespace

py::object rows_option(py::handle option, const char *key) {
    return steal_or_throw(PyNumber_Long(py::object(option[py::str(key)]).ptr()));
}

py::list remove_dates(const Ops &ops, py::handle text) {
    py::object pieces = text.attr("replace")(" ", "").attr("split")(",");
    py::object to_datetime = ops.name("pd").attr("to_datetime");
    py::list dates;
    for (auto p : pieces) dates.append(to_datetime(p).attr("date")());
    return dates;
}

RowsKept rows_kept(py::handle df, py::handle n, bool rolling) {
    py::object frame = df.attr("set_index")("date");
    frame = rolling ? frame.attr("rolling")("window"_a = n).attr("mean")() : frame.attr("shift")(n);
    // dropna() by a mask of positions: dropna's mask of labels makes pandas
    // hash the whole index of dates.
    return {frame, frame.attr("notna")().attr("all")("axis"_a = 1).attr("to_numpy")()};
}

py::object binary(py::handle a, py::handle b, char op) {
    switch (op) {
        case '+': return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
        case '-': return steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr()));
        case '*': return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr()));
        default: return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr()));
    }
}

std::pair<py::object, py::object> option_dates(const Ops &ops, py::handle option) {
    py::object start = option.attr("get")("start_date"), end = option.attr("get")("end_date");
    py::object parse = ops.name("dateutil").attr("parser").attr("parse");
    if (truthy(start)) start = parse(start).attr("date")();
    if (truthy(end)) end = parse(end).attr("date")();
    return {start, end};
}

void def_parse(py::object cls, const char *module, const char *qualname) {
    py::object impl = py::cpp_function([](py::object) {}, py::arg("self"));
    cls.attr("parse") = import("abc").attr("abstractmethod")(native_function(impl, module, "parse", qualname, {"self"}));
}

void def_helpers(py::object cls, Ops ops) {
    def_static(
        cls, "handle_num_op",
        [ops](py::object d1, py::object d2, py::object op) -> py::object {
            check_str(op, "op");
            if (ops.is_serie(d1) || ops.is_serie(d2)) return py::none();
            for (const char *sym : {"+", "*", "-", "/"})
                if (op.equal(py::str(sym))) return binary(d1, d2, sym[0]);
            return py::none();
        },
        py::arg("d1"), py::arg("d2"), py::arg("op"), "d1 op d2 for two numbers; None when a series is involved.");

    def_static(
        cls, "init_data",
        [ops](py::object d1, py::object d2) {
            if (!ops.is_serie(d1) && !ops.is_serie(d2)) raise_plain("d1 d2 must has one VSeries object");
            if (!ops.is_serie(d1)) d1 = ops.name("Serie").attr("create_from_num")(d1, d2);
            if (!ops.is_serie(d2)) d2 = ops.name("Serie").attr("create_from_num")(d2, d1);
            return py::make_tuple(d1, d2);
        },
        py::arg("d1"), py::arg("d2"), "Both operands as series: a number becomes a series of the other's dates.");

    def_static(
        cls, "adjust_with_option",
        [ops](py::object serie, py::object option) {
            check_dict(option, "option");
            py::dict opts = option;
            if (length(opts) == 0) return serie;
            set_attr_options(serie, opts);
            if (!opts.contains("remove_date")) return serie;
            try {
                py::list dates = remove_dates(ops, opts["remove_date"]);
                py::object df = serie.attr("df");
                py::object keep = df["date"].attr("isin")(dates).attr("__invert__")();
                serie.attr("df") = df[keep].attr("reset_index")("drop"_a = true);
            } catch (py::error_already_set &e) {
                // A text that is no date, or one out of range; a value that is no text.
                if (!reading_error(e) && !e.matches(PyExc_OverflowError)) throw;
                while_handling(e, [&] {
                    raise_plain(percent("invalid remove date input %s", py::make_tuple(py::str(e.value()))));
                });
            }
            return serie;
        },
        py::arg("serie"), py::arg("option"), "Apply a node's options to a series, in place.");
}

namespace {

// The left fold of the operands with one of the four operators.
py::object fold(const Ops &ops, py::object data_list, py::object option, const char *op) {
    py::object result = at(data_list, 0);
    const Py_ssize_t n = length(data_list);
    for (Py_ssize_t i = 1; i < n; ++i) {
        py::object operand = at(data_list, i);
        py::object num = ops.sibling("handle_num_op")(result, operand, op);
        if (!num.is_none()) {
            result = num;
            continue;
        }
        py::tuple pair = ops.sibling("init_data")(result, operand);
        result = binary(pair[0], pair[1], op[0]);
    }
    // Called without options: none are applied.
    return ops.sibling("adjust_with_option")(result, option.is_none() ? py::dict() : option);
}

}  // namespace

py::object op_add(const Ops &ops, py::object l, py::object o) { return fold(ops, l, o, "+"); }
py::object op_mul(const Ops &ops, py::object l, py::object o) { return fold(ops, l, o, "*"); }
py::object op_div(const Ops &ops, py::object l, py::object o) { return fold(ops, l, o, "/"); }
py::object op_sub(const Ops &ops, py::object l, py::object o) {
    if (length(l) == 1) return ops.sibling("op_mul")(list_of(at(l, 0), -1), o);
    return fold(ops, l, o, "-");
}

void check_frequency(py::handle option) {
    py::object freq = option[py::str("freq")].attr("upper")();
    assert_that(freq.equal(py::str("W")) || freq.equal(py::str("M")) || freq.equal(py::str("Y")));
}

py::object resample(const Ops &ops, py::object data_list, py::object option) {
    py::object freq = option[py::str("freq")].attr("upper")();
    py::object operand = at(data_list, 0);
    py::object df = operand.attr("df").attr("copy")();
    set_item(df, "date", ops.name("pd").attr("to_datetime")(df["date"]));
    df = df.attr("set_index")("date");
    py::object frame = df["value"].attr("resample")(pandas_rule(freq)).attr("last")().attr("reset_index")();
    set_item(frame, "date", frame["date"].attr("dt").attr("date"));
    frame = ops.name("Tool").attr("df_fill_to_end")(frame, "value");
    return new_serie(ops, frame, operand, option);
}

py::object shift(const Ops &ops, py::object l, py::object o) { return by_rows(ops, l, o, "period", false); }
py::object ma(const Ops &ops, py::object l, py::object o) { return by_rows(ops, l, o, "window", true); }

py::object only_operand(const Ops &, py::object data_list, py::object) {
    return at(data_list, 0);
}

}  // namespace vx::formula
