// Formula evaluator: `Sexp` walks a formula list, fetches every series through
// the configured data service and combines them with the operations of
// `Calculate`.
#include "toolkit.hpp"

using namespace vx;

namespace {

constexpr int MAX_ALLOW_DATA_LEN = 15;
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
py::str pandas_rule(const std::string &freq) {
    if (freq == "M") return py::str("ME");
    if (freq == "Y") return py::str("YE");
    return py::str(freq);
}

// The one-operand transforms share their checks.
py::object only_operand(py::object data_list, py::object option) {
    check_list(data_list, "data_list");
    check_dict(option, "option", true);
    return data_list;
}

py::object binary(py::handle a, py::handle b, char op) {
    switch (op) {
        case '+': return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
        case '-': return steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr()));
        case '*': return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr()));
        default: return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr()));
    }
}

// Options dictionary of a node: each item's first element is the key, its second the value.
py::dict options_of(py::handle node, Py_ssize_t first) {
    py::dict opts;
    const Py_ssize_t n = py::len(node);
    for (Py_ssize_t i = first; i < n; ++i) {
        py::object item = node[py::int_(i)];
        opts[item[py::int_(0)]] = item[py::int_(1)];
    }
    return opts;
}

bool is_num(py::handle v) {
    PyObject *f = PyNumber_Float(v.ptr());
    if (f) {
        Py_DECREF(f);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) rethrow();
    PyErr_Clear();
    return false;
}

}  // namespace

VX_MODULE(grammar, m) {
    m.attr("abc") = import("abc");
    m.attr("dateutil") = import("dateutil");
    import("dateutil.parser");
    m.attr("pd") = import("pandas");
    m.attr("Union") = import_from("typing", "Union");
    m.attr("List") = import_from("typing", "List");
    m.attr("_get_global_var") = import_from("vexo_data_api", "_get_global_var");
    m.attr("Serie") = import_from("vexo_data_api.base", "Serie");
    m.attr("get_service_tavic") = import_from("vexo_data_api._service", "get_service_tavic");
    m.attr("ParamMorvikid") = import_from("vexo_data_api._service.tavic", "ParamMorvikid");
    m.attr("ParamTavicdata") = import_from("vexo_data_api._service.tavic", "ParamTavicdata");
    m.attr("Tool") = import_from("vexo_data_api.util", "Tool");
    m.attr("grammar_to_list") = import_from("vexo_data_api._mychart.brevlo", "grammar_to_list");

    // Module names are looked up at call time, as module globals are.
    auto g = [m](const char *name) { return m.attr(name); };
    auto is_serie = [g](py::handle v) { return py::isinstance(v, g("Serie")); };
    auto calc = [g](const char *op) { return g("Calculate").attr(op); };

    py::object calculate = define_class(m, "Calculate", {}, {}, "The operations of the formula language.");

    // ---- series fetch -------------------------------------------------------
    def_static(
        calculate, "serie",
        [g, calc](py::object morvik_id, py::object option) -> py::object {
            check_str(morvik_id, "morvik_id");
            check_dict(option, "option");
            try {
                py::object start = option.attr("get")("start_date"), end = option.attr("get")("end_date");
                py::object parse = g("dateutil").attr("parser").attr("parse");
                if (truthy(start)) start = parse(start).attr("date")();
                if (truthy(end)) end = parse(end).attr("date")();
                py::object cfg = g("_get_global_var")();
                py::object entry = g("get_service_tavic")();
                py::object name = entry["name"];
                py::object service;
                if (name.equal(py::str("http"))) {
                    py::object cls = entry["class_obj"];
                    py::object url = cfg["url"], headers = cfg["headers"];
                    service = cls("url_prefix"_a = url, "headers"_a = headers);
                } else if (name.equal(py::str("mysql"))) {
                    py::object cls = entry["class_obj"];
                    service = cls(entry["option"]["database"]);
                }
                py::object data_param =
                    g("ParamTavicdata")("morvik_id"_a = morvik_id, "start_date"_a = start, "end_date"_a = end);
                py::object info_param = g("ParamMorvikid")("morvik_id"_a = morvik_id);
                if (!service) raise_plain(py::str("unknown data service name {!r}: expected 'http' or 'mysql'")
                                              .format(name).cast<std::string>());
                py::object frame = service.attr("get_data")(data_param);
                py::object info = service.attr("get_info")(info_param);
                py::object serie = call_kw(g("Serie"), py::make_tuple(frame), info);
                if (option.contains("name")) serie.attr("name") = option["name"];
                if (option.contains("unit")) serie.attr("unit") = option["unit"];
                return calc("adjust_with_option")(serie, option);
            } catch (py::error_already_set &e) {
                if (!is_exception(e)) throw;
                print_and_raise(e, PyExc_Exception, "数据错误");
            }
        },
        py::arg("morvik_id"), py::arg("option"), "Fetch one series through the configured data service.");

    py::object parse_impl = py::cpp_function([](py::object) {}, py::arg("self"));
    calculate.attr("parse") = m.attr("abc").attr("abstractmethod")(
        native_function(parse_impl, "vexo_data_api._mychart.grammar", "parse", "Calculate.parse", {"self"}));

    // ---- arithmetic ---------------------------------------------------------
    def_static(
        calculate, "handle_num_op",
        [is_serie](py::object d1, py::object d2, py::object op) -> py::object {
            check_str(op, "op");
            if (is_serie(d1) || is_serie(d2)) return py::none();
            for (const char *sym : {"+", "*", "-", "/"})
                if (op.equal(py::str(sym))) return binary(d1, d2, sym[0]);
            return py::none();
        },
        py::arg("d1"), py::arg("d2"), py::arg("op"), "d1 op d2 for two numbers; None when a series is involved.");

    def_static(
        calculate, "init_data",
        [g, is_serie](py::object d1, py::object d2) {
            if (!is_serie(d1) && !is_serie(d2)) raise_plain("d1 d2 must has one VSeries object");
            if (!is_serie(d1)) d1 = g("Serie").attr("create_from_num")(d1, d2);
            if (!is_serie(d2)) d2 = g("Serie").attr("create_from_num")(d2, d1);
            return py::make_tuple(d1, d2);
        },
        py::arg("d1"), py::arg("d2"), "Both operands as series: a number becomes a series of the other's dates.");

    def_static(
        calculate, "adjust_with_option",
        [m](py::object serie, py::object option) {
            check_dict(option, "option");
            py::dict opts = option;
            if (py::len(opts) == 0) return serie;
            set_attr_options(serie, opts);
            if (opts.contains("remove_date")) {
                try {
                    py::object pieces = opts["remove_date"].attr("replace")(" ", "").attr("split")(",");
                    py::object to_datetime = m.attr("pd").attr("to_datetime");
                    py::list dates;
                    for (auto p : pieces) dates.append(to_datetime(p).attr("date")());
                    py::object df = serie.attr("df");
                    py::object keep = df["date"].attr("isin")(dates).attr("__invert__")();
                    serie.attr("df") = df[keep].attr("reset_index")("drop"_a = true);
                } catch (py::error_already_set &e) {
                    if (!is_exception(e)) throw;
                    while_handling(e, [&] {
                        raise_plain(percent("invalid remove date input %s", py::make_tuple(py::str(e.value())))
                                        .cast<std::string>());
                    });
                }
            }
            return serie;
        },
        py::arg("serie"), py::arg("option"), "Apply a node's options to a series, in place.");

    // The left fold of the four operators.
    auto fold = [calc](py::object data_list, py::object option, const char *op, bool at_least_two) {
        check_list(data_list, "data_list");
        check_dict(option, "option", true);
        if (at_least_two) check(py::len(data_list) > 1);
        py::object result = data_list[py::int_(0)];
        const Py_ssize_t n = py::len(data_list);
        for (Py_ssize_t i = 1; i < n; ++i) {
            py::object operand = data_list[py::int_(i)];
            py::object num = calc("handle_num_op")(result, operand, op);
            if (!num.is_none()) {
                result = num;
                continue;
            }
            py::tuple pair = calc("init_data")(result, operand);
            result = binary(pair[0], pair[1], op[0]);
        }
        // Called without options: none are applied.
        return calc("adjust_with_option")(result, option.is_none() ? py::dict() : option);
    };
    const char *fold_doc = "Left fold of the operands with the operator; the options apply to the result.";
    def_static(
        calculate, "op_add", [fold](py::object l, py::object o) { return fold(l, o, "+", true); },
        py::arg("data_list"), py::arg("option") = py::none(), fold_doc);
    def_static(
        calculate, "op_mul", [fold](py::object l, py::object o) { return fold(l, o, "*", true); },
        py::arg("data_list"), py::arg("option") = py::none(), fold_doc);
    def_static(
        calculate, "op_sub",
        [fold, calc](py::object l, py::object o) -> py::object {
            check_list(l, "data_list");
            check_dict(o, "option", true);
            if (py::len(l) == 1) {
                py::list negated;
                negated.append(l[py::int_(0)]);
                negated.append(-1);
                return calc("op_mul")(negated, o);
            }
            return fold(l, o, "-", false);
        },
        py::arg("data_list"), py::arg("option") = py::none(), "Negation of one operand, else the left fold with -.");
    def_static(
        calculate, "op_div", [fold](py::object l, py::object o) { return fold(l, o, "/", true); },
        py::arg("data_list"), py::arg("option") = py::none(), fold_doc);

    // ---- transforms ---------------------------------------------------------
    auto new_serie = [g](py::object frame, py::object operand, py::object option) {
        py::object out = g("Serie")(frame, operand.attr("morvik_id"), operand.attr("name"),
                                    operand.attr("data_source"), operand.attr("unit"), operand.attr("freq"));
        set_attr_options(out, option);
        return out;
    };

    def_static(
        calculate, "resample",
        [g, new_serie](py::object data_list, py::object option) {
            only_operand(data_list, option);
            py::object freq = option[py::str("freq")].attr("upper")();
            check(freq.equal(py::str("W")) || freq.equal(py::str("M")) || freq.equal(py::str("Y")));
            check(py::len(data_list) == 1);
            py::object operand = data_list[py::int_(0)];
            py::object df = operand.attr("df").attr("copy")();
            set_item(df, "date", g("pd").attr("to_datetime")(df["date"]));
            df = df.attr("set_index")("date");
            py::object rule = PyUnicode_Check(freq.ptr()) ? py::object(pandas_rule(freq.cast<std::string>())) : freq;
            py::object frame = df["value"].attr("resample")(rule).attr("last")().attr("reset_index")();
            set_item(frame, "date", frame["date"].attr("dt").attr("date"));
            frame = g("Tool").attr("df_fill_to_end")(frame, "value");
            return new_serie(frame, operand, option);
        },
        py::arg("data_list"), py::arg("option") = py::none(), "Last value of each week, month or year (freq W, M, Y).");

    auto by_rows = [new_serie](py::object data_list, py::object option, const char *key, bool rolling) {
        only_operand(data_list, option);
        check(py::len(data_list) == 1);
        py::object operand = data_list[py::int_(0)];
        py::object n = steal_or_throw(PyNumber_Long(py::object(option[py::str(key)]).ptr()));
        py::object df = operand.attr("df").attr("copy")().attr("set_index")("date");
        df = rolling ? df.attr("rolling")("window"_a = n).attr("mean")() : df.attr("shift")(n);
        py::object frame = df.attr("dropna")().attr("reset_index")();
        return new_serie(frame, operand, option);
    };
    def_static(
        calculate, "shift", [by_rows](py::object l, py::object o) { return by_rows(l, o, "period", false); },
        py::arg("data_list"), py::arg("option") = py::none(), "Values moved by `period` rows.");
    def_static(
        calculate, "ma", [by_rows](py::object l, py::object o) { return by_rows(l, o, "window", true); },
        py::arg("data_list"), py::arg("option") = py::none(), "Mean of `window` consecutive rows.");

    // ---- Sexp ---------------------------------------------------------------
    py::dict support_op;
    for (auto kv : std::vector<std::pair<const char *, const char *>>{{"SERIE", "serie"},
                                                                    {"RESAMPLE", "resample"},
                                                                    {"SHIFT", "shift"},
                                                                    {"MA", "ma"},
                                                                    {"+", "op_add"},
                                                                    {"-", "op_sub"},
                                                                    {"*", "op_mul"},
                                                                    {"/", "op_div"}})
        support_op[kv.first] = calculate.attr(kv.second);

    py::object sexp = define_class(m, "Sexp", {}, {{"_SUPPORT_OP", support_op}},
                                   "Sexp(grammar): evaluate a formula at once; get_result() gives the record.");

    def_method(
        sexp, "__init__",
        [g](py::object self, py::object grammar) {
            check_str(grammar, "grammar");
            self.attr("_grammar") = grammar;
            self.attr("_grammar_list") = g("grammar_to_list")(grammar);
            self.attr("_handle")();
        },
        py::arg("grammar"));

    def_method(
        sexp, "_handle_data_series",
        [is_serie](py::object self, py::object data) -> py::object {
            if (PyList_Check(data.ptr())) {
                py::object head = data[py::int_(0)];
                if (head.equal(py::str("SERIE"))) {
                    py::object op = self.attr("_SUPPORT_OP")["SERIE"];
                    py::object ident = data[py::int_(1)];
                    py::object var = self.attr("_var");
                    if (truthy(ident.attr("upper")().attr("startswith")("VAR")) && contains(var, ident))
                        ident = var[ident];
                    return op(ident, options_of(data, 2));
                }
                const Py_ssize_t n = py::len(data);
                if (n == 1) raise_plain(py::str("operator {} has no operand").format(head).cast<std::string>());
                py::object support = self.attr("_SUPPORT_OP");
                Py_ssize_t end = 1;
                for (; end < n; ++end) {
                    py::object e = data[py::int_(end)];
                    if (!contains(support, e[py::int_(0)]) && !is_num(e)) break;
                }
                py::list operands;
                for (Py_ssize_t i = 1; i < end; ++i)
                    operands.append(self.attr("_handle_data_series")(data[py::int_(i)]));
                py::dict opts = options_of(data, end);
                return support[head](operands, opts);
            }
            if (is_serie(data)) return data;
            if (PyUnicode_Check(data.ptr())) return steal_or_throw(PyNumber_Float(data.ptr()));
            return py::none();
        },
        py::arg("data"));

    def_method(sexp, "_handle", [](py::object self) {
        py::object top = self.attr("_grammar_list")[py::int_(0)];
        py::object type_name = top[py::int_(0)];
        py::object series_part = top[py::int_(1)];
        py::dict param, var;
        const Py_ssize_t n = py::len(top);
        for (Py_ssize_t i = 2; i < n; ++i) {
            py::object item = top[py::int_(i)];
            if (py::object(item[py::int_(0)]).equal(py::str("SETVAR"))) {
                auto please_check = [&] { raise_plain("please check " + str_of(item)); };
                py::object first = item[py::int_(1)];
                if (PyUnicode_Check(first.ptr())) {
                    if (py::len(item) != 3) please_check();
                    var[first] = item[py::int_(2)];
                } else {
                    const Py_ssize_t k = py::len(item);
                    for (Py_ssize_t j = 1; j < k; ++j) {
                        py::object pair = item[py::int_(j)];
                        if (py::len(pair) != 2) please_check();
                        var[pair[py::int_(0)]] = pair[py::int_(1)];
                    }
                }
            } else {
                param[item[py::int_(0)]] = item[py::int_(1)];
            }
        }
        self.attr("_type_name") = type_name;
        self.attr("_param") = param;
        self.attr("_var") = var;

        py::list series, info;
        auto add = [&](py::object ds) {
            if (py::len(series) >= MAX_ALLOW_DATA_LEN)
                raise_plain("max allow data len = " + std::to_string(MAX_ALLOW_DATA_LEN));
            series.append(ds);
        };
        auto evaluate = [&](py::object expr) {
            py::object ds = self.attr("_handle_data_series")(expr);
            add(ds);
            info.append(ds.attr("info_2_dict")());
        };
        if (py::len(series_part) != 0) {
            if (PyList_Check(py::object(series_part[py::int_(0)]).ptr())) {
                for (auto expr : series_part) evaluate(py::reinterpret_borrow<py::object>(expr));
            } else {
                evaluate(series_part);
            }
        }

        py::set taken;
        for (auto ds : series) {
            py::object name = ds.attr("name");
            if (!taken.contains(name)) {
                taken.add(name);
                continue;
            }
            for (int i = 0; i < 30; ++i) {
                py::object candidate = binary(name, py::str("_" + std::to_string(i)), '+');
                if (!taken.contains(candidate)) {
                    ds.attr("name") = candidate;
                    taken.add(candidate);
                    break;
                }
            }
        }
        self.attr("_data_series") = series;
        self.attr("_info") = info;
    });

    def_method(sexp, "get_result", [](py::object self) {
        py::dict r;
        r["grammar"] = self.attr("_grammar");
        r["type_name"] = self.attr("_type_name");
        r["serie_lst"] = self.attr("_data_series");
        r["param"] = self.attr("_param");
        r["var"] = self.attr("_var");
        return r;
    });
}
