#include "formula/formula.hpp"

#include "formula/nesting.hpp"

namespace vx::formula {

namespace {

const char MYSQL_OPTION[] =
    "the \"mysql\" entry's option names its database object: "
    "{\"database\": MysqlDatabase(\"mysql+pymysql://user:password@host:3306/db\")} "
    "(from vexo_data_api._service import MysqlDatabase)";

const char *const ATTR_OPTIONS[] = {"name", "unit", "freq", "data_source"};

bool is_attr_option(py::handle key) {
    for (const char *k : ATTR_OPTIONS)
        if (py::reinterpret_borrow<py::object>(key).equal(py::str(k))) return true;
    return false;
}

// Options `name`, `unit`, `freq`, `data_source` set as attributes, in the options' order.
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

void check_operands(py::handle data_list, py::handle option) {
    check_list(data_list, "data_list");
    check_dict(option, "option", true);
}


// The shared body of resample and shift: a new series from a transformed copy.
py::object new_serie(const Ops &ops, py::handle frame, py::handle operand, py::dict option) {
    py::object out = ops.name("Serie")(frame, operand.attr("morvik_id"), operand.attr("name"),
                                       operand.attr("data_source"), operand.attr("unit"), operand.attr("freq"));
    set_attr_options(out, option);
    return out;
}

py::object by_rows(const Ops &ops, py::object data_list, py::object option, const char *key, bool rolling) {
    check_operands(data_list, option);
    assert_that(length(data_list) == 1);
    py::object operand = at(data_list, 0);
    py::object n = steal_or_throw(PyNumber_Long(py::object(option[py::str(key)]).ptr()));
    py::object df = operand.attr("df").attr("set_index")("date");
    df = rolling ? df.attr("rolling")("window"_a = n).attr("mean")() : df.attr("shift")(n);
    // dropna() by a mask of positions: dropna's mask of labels makes pandas
    // hash the whole index of dates.
    py::object complete = df.attr("notna")().attr("all")("axis"_a = 1).attr("to_numpy")();
    return new_serie(ops, df.attr("iloc")[complete].attr("reset_index")(), operand, option);
}

}  // namespace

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

std::optional<py::object> build_service(py::handle entry, py::handle config) {
    if (py::object(entry["name"]).equal(py::str("http"))) {
        py::object cls = entry["class_obj"];
        py::object url = config["url"], headers = config["headers"];
        return cls("url_prefix"_a = url, "headers"_a = headers);
    }
    if (py::object(entry["name"]).equal(py::str("mysql"))) {
        py::object cls = entry["class_obj"];
        py::object option = entry["option"], database;
        try {
            database = option["database"];
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_KeyError)) add_note(e.value(), py::str(MYSQL_OPTION));
            throw;
        }
        return cls(database);
    }
    return std::nullopt;
}

void require_fetch_stack(py::handle entry) {
    // What a fetch takes at most, measured with the package's data services
    // on CPython 3.10 to 3.13 and given room: 26 KB, its failure printed with
    // the traceback included; 65 KB for the process's first request to the
    // platform, which imports requests.
    constexpr std::size_t FETCH_STACK = 48 * 1024, FIRST_REQUEST_STACK = 96 * 1024;
    const bool first_request = py::object(entry["name"]).equal(py::str("http")) &&
                               !contains(import("sys").attr("modules"), py::str("requests"));
    require_stack(first_request ? FIRST_REQUEST_STACK : FETCH_STACK,
                  "too little stack left in this thread to fetch a series");
}

void note_mysql_url(py::error_already_set &e, py::handle entry) {
    if (!e.matches(PyExc_AttributeError) || !py::object(entry["name"]).equal(py::str("mysql"))) return;
    py::object option = entry["option"];
    if (!PyDict_Check(option.ptr()) || !PyUnicode_Check(py::object(option.attr("get")("database")).ptr())) return;
    if (!py::getattr(e.value(), "name", py::none()).equal(py::str("with_conn"))) return;
    add_note(e.value(), py::str("the \"mysql\" entry's database is a database object, not its URL text: wrap the URL, "
                                    "{\"database\": MysqlDatabase(url)} (from vexo_data_api._service import MysqlDatabase)"));
}

py::object fetch_guard(const std::function<py::object()> &fn) {
    try {
        return fn();
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        print_and_raise(e, PyExc_Exception, FETCH_FAILED);
    }
}

void def_parse(py::object cls, const char *module, const char *qualname) {
    py::object impl = py::cpp_function([](py::object) {}, py::arg("self"));
    cls.attr("parse") = import("abc").attr("abstractmethod")(native_function(impl, module, "parse", qualname, {"self"}));
}

void def_arithmetic(py::object cls, Ops ops) {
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
                py::object pieces = opts["remove_date"].attr("replace")(" ", "").attr("split")(",");
                py::object to_datetime = ops.name("pd").attr("to_datetime");
                py::list dates;
                for (auto p : pieces) dates.append(to_datetime(p).attr("date")());
                py::object df = serie.attr("df");
                py::object keep = df["date"].attr("isin")(dates).attr("__invert__")();
                serie.attr("df") = df[keep].attr("reset_index")("drop"_a = true);
            } catch (py::error_already_set &e) {
                if (!is_exception(e)) throw;
                while_handling(e, [&] {
                    raise_plain(percent("invalid remove date input %s", py::make_tuple(py::str(e.value()))));
                });
            }
            return serie;
        },
        py::arg("serie"), py::arg("option"), "Apply a node's options to a series, in place.");

    // The left fold of the four operators.
    auto fold = [ops](py::object data_list, py::object option, const char *op, bool at_least_two) {
        check_operands(data_list, option);
        if (at_least_two) assert_that(length(data_list) > 1);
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
    };
    const char *fold_doc = "Left fold of the operands with the operator; the options apply to the result.";
    for (auto [name, sym] : {std::pair<const char *, const char *>{"op_add", "+"}, {"op_mul", "*"}}) {
        def_static(
            cls, name, [fold, sym = sym](py::object l, py::object o) { return fold(l, o, sym, true); },
            py::arg("data_list"), py::arg("option") = py::none(), fold_doc);
    }
    def_static(
        cls, "op_sub",
        [fold, ops](py::object l, py::object o) -> py::object {
            check_operands(l, o);
            if (length(l) == 1) return ops.sibling("op_mul")(list_of(at(l, 0), -1), o);
            return fold(l, o, "-", false);
        },
        py::arg("data_list"), py::arg("option") = py::none(), "Negation of one operand, else the left fold with -.");
    def_static(
        cls, "op_div", [fold](py::object l, py::object o) { return fold(l, o, "/", true); }, py::arg("data_list"),
        py::arg("option") = py::none(), fold_doc);
}

void def_resample_shift(py::object cls, Ops ops) {
    def_static(
        cls, "resample",
        [ops](py::object data_list, py::object option) {
            check_operands(data_list, option);
            py::object freq = option[py::str("freq")].attr("upper")();
            assert_that(freq.equal(py::str("W")) || freq.equal(py::str("M")) || freq.equal(py::str("Y")));
            assert_that(length(data_list) == 1);
            py::object operand = at(data_list, 0);
            py::object df = operand.attr("df").attr("copy")();
            set_item(df, "date", ops.name("pd").attr("to_datetime")(df["date"]));
            df = df.attr("set_index")("date");
            py::object frame = df["value"].attr("resample")(pandas_rule(freq)).attr("last")().attr("reset_index")();
            set_item(frame, "date", frame["date"].attr("dt").attr("date"));
            frame = ops.name("Tool").attr("df_fill_to_end")(frame, "value");
            return new_serie(ops, frame, operand, option);
        },
        py::arg("data_list"), py::arg("option") = py::none(), "Last value of each week, month or year (freq W, M, Y).");

    def_static(
        cls, "shift", [ops](py::object l, py::object o) { return by_rows(ops, l, o, "period", false); },
        py::arg("data_list"), py::arg("option") = py::none(), "Values moved by `period` rows.");
}

void def_ma(py::object cls, Ops ops) {
    def_static(
        cls, "ma", [ops](py::object l, py::object o) { return by_rows(ops, l, o, "window", true); },
        py::arg("data_list"), py::arg("option") = py::none(), "Mean of `window` consecutive rows.");
}

py::dict support_table(py::object cls, std::initializer_list<const char *> keys) {
    static const std::pair<const char *, const char *> OPS[] = {
        {"SERIE", "serie"}, {"RESAMPLE", "resample"}, {"SHIFT", "shift"}, {"MA", "ma"},
        {"+", "op_add"},    {"-", "op_sub"},          {"*", "op_mul"},    {"/", "op_div"}};
    py::dict table;
    for (const char *key : keys)
        for (auto &kv : OPS)
            if (std::string(kv.first) == key) table[key] = cls.attr(kv.second);
    return table;
}


}  // namespace vx::formula
