// The formula walk that the evaluator and the dry run share: a formula list
// taken apart into its series part and settings, each series expression
// evaluated node by node.
#include "formula/formula.hpp"
#include "formula/nesting.hpp"
#include "formula/notes.hpp"
#include "formula/operations.hpp"
#include "seams/cpython_frames.hpp"

namespace vx::formula {

namespace {

// The series part yields at most this many series. The check runs after an expression is evaluated
// and before its series is appended, so the 16th expression is evaluated and then refused.
constexpr int MAX_ALLOW_DATA_LEN = 15;
// Options dictionary of a node: each item's first element is the key, its second the value.
py::dict options_of(py::handle node, Py_ssize_t first) {
    // The items from index `first` on become options. An item whose key repeats an earlier one
    // overwrites it.
    py::dict opts;
    const Py_ssize_t n = length(node);
    for (Py_ssize_t i = first; i < n; ++i) {
        py::object item = at(node, i);
        py::object key = at(item, 0);
        opts[key] = at(item, 1);
    }
    return opts;
}

// float(v) succeeds; any failure of the ordinary kind counts as no.
bool is_num(py::handle v) {
    // For example, "2.5" gives true and a list gives false, through TypeError. Any error other
    // than ValueError or TypeError propagates.
    PyObject *f = PyNumber_Float(v.ptr());
    if (f) {
        Py_DECREF(f);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) rethrow();
    PyErr_Clear();
    return false;
}

// The items after a formula's series part: a SETVAR item sets variables (one
// name and value, or name-value pairs), any other item a chart parameter.
std::pair<py::dict, py::dict> settings_of(py::handle top) {
    py::dict param, var;
    const Py_ssize_t n = length(top);
    // Index 0 is the type name and index 1 the series part, as _handle reads them, so the settings
    // start at 2.
    for (Py_ssize_t i = 2; i < n; ++i) {
        py::object item = at(top, i);
        if (!at(item, 0).equal(py::str("SETVAR"))) {
            param[at(item, 0)] = at(item, 1);
            continue;
        }
        auto please_check = [&] { raise_plain(py::str("please check {}").format(item)); };
        py::object first = at(item, 1);
        // There are two forms: ["SETVAR", "VAR1", 5] with exactly three items, or ["SETVAR",
        // ["VAR1", 5], ["VAR2", 6]] with one two-item pair per item. please_check reports the
        // whole item. A repeated name keeps its last value.
        if (PyUnicode_Check(first.ptr())) {
            if (length(item) != 3) please_check();
            var[first] = at(item, 2);
            continue;
        }
        const Py_ssize_t k = length(item);
        for (Py_ssize_t j = 1; j < k; ++j) {
            py::object pair = at(item, j);
            if (length(pair) != 2) please_check();
            var[at(pair, 0)] = at(pair, 1);
        }
    }
    return {param, var};
}

// The series of the series part (one expression or a list of them) and their
// information records. The dry run reads an empty part's first element too.
std::pair<py::list, py::list> evaluate_series(py::handle self, py::object series_part, bool dry_run) {
    py::list series, info;
    auto evaluate = [&](py::object expr) {
        py::object ds = self.attr("_handle_data_series")(expr);
        // _handle_data_series has already run on `expr` here, so its own errors come before this
        // limit's.
        if (length(series) >= MAX_ALLOW_DATA_LEN)
            raise_noted(PyExc_Exception, py::make_tuple("max allow data len = " + std::to_string(MAX_ALLOW_DATA_LEN)),
                        too_many_series_note(MAX_ALLOW_DATA_LEN, series_part));
        series.append(ds);
        try {
            info.append(ds.attr("info_2_dict")());
        } catch (py::error_already_set &e) {
            // A missing info_2_dict on an object without df means the expression gave no series,
            // such as the float or None of a non-list node. The note is added and the same error
            // is rethrown.
            if (e.matches(PyExc_AttributeError) && !has_attr(ds, "df")) note_not_a_series(e.value(), expr, ds);
            throw;
        }
    };
    if (dry_run || length(series_part) != 0) {
        // If the first element is itself a list, the part is a list of expressions, each evaluated
        // in order. Otherwise the part is one expression such as ["ADD", ...].
        if (PyList_Check(at(series_part, 0).ptr())) {
            for (auto expr : series_part) evaluate(py::reinterpret_borrow<py::object>(expr));
        } else {
            evaluate(series_part);
        }
    }
    return {series, info};
}

// A name already taken gets the first free suffix _0 .. _29.
void rename_repeats(py::list series) {
    // Only earlier names count as taken. For example, names a, a, a_0 become a, a_0, a_0_0. A name
    // whose 30 suffixes are all taken keeps its repeat.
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
}

}  // namespace

void def_walk(py::object cls, Ops ops, bool dry_run) {
    def_method(
        cls, "__init__",
        [ops, dry_run](py::object self, py::object grammar) {
            check_str(grammar, "grammar");
            self.attr("_grammar") = grammar;
            // In a dry run each attribute exists, as None, before any step that can raise, so it
            // can be read after a failure.
            if (dry_run)
                for (const char *f : {"_grammar_list", "_info", "_type_name", "_data_series", "_param"})
                    self.attr(f) = py::none();
            self.attr("_grammar_list") = ops.name("grammar_to_list")(grammar);
            if (dry_run) self.attr("_used_id_lst") = py::list();
            self.attr("_handle")();
        },
        py::arg("grammar"));

    def_method(
        cls, "_handle_data_series",
        [ops, dry_run](py::object self, py::object data) -> py::object {
            if (PyList_Check(data.ptr())) {
                // This scoped guard spans this node's evaluation, including the recursive calls
                // for its operands.
                NestingLevel level(seams::cpython::WALK_LEVEL);
                py::object head = at(data, 0);
                const Operation *op = find_operation(head);
                if (op && op->operands == Operands::identifier) {
                    py::object written = at(data, 1), ident = written;
                    py::object var = self.attr("_var");
                    // For example, with _var {"var1": "abc"}, "var1" passes the case-insensitive
                    // VAR check and is replaced by "abc". The lookup itself is by the exact key.
                    if (truthy(ident.attr("upper")().attr("startswith")("VAR")) && contains(var, ident))
                        ident = var[ident];
                    if (dry_run) self.attr("_used_id_lst").attr("append")(ident);
                    // The fetch function is chosen by the operation's key, not by the node's head
                    // as written.
                    py::object fetch = self.attr("_SUPPORT_OP")[op->key];
                    try {
                        return fetch(ident, options_of(data, 2));
                    } catch (py::error_already_set &e) {
                        if (is_exception(e))
                            note_fetch_failure(e.value(), getattr_or(self, "_grammar_list", py::none()), data,
                                               written, ident, var);
                        throw;
                    }
                }
                // The operands are the leading elements from index 1 that start with a supported
                // operator or read as numbers; the first other element starts the options. For
                // example, in ["ADD", ["X", "id"], "2", ["window", 3]], "2" is an operand (at of a
                // str gives its first character, and is_num is true) and the list ["window", 3]
                // ends the scan.
                const Py_ssize_t n = length(data);
                // A node of its head alone has nothing to operate on.
                if (n == 1) raise_plain(py::str("operator {} has no operand").format(head));
                py::object support = self.attr("_SUPPORT_OP");
                Py_ssize_t end = 1;
                for (; end < n; ++end) {
                    py::object e = at(data, end);
                    if (!contains(support, at(e, 0)) && !is_num(e)) break;
                }
                py::list operands;
                // Each operand is evaluated recursively: a str becomes a float and a series passes
                // as is.
                for (Py_ssize_t i = 1; i < end; ++i) operands.append(self.attr("_handle_data_series")(at(data, i)));
                py::dict opts = options_of(data, end);
                py::object operation;
                try {
                    // The head is looked up only after its operands have been evaluated, so an
                    // unknown operator's operands still run first.
                    operation = support[head];
                } catch (py::error_already_set &e) {
                    if (e.matches(PyExc_KeyError)) note_unknown_operation(e.value(), head, support);
                    throw;
                }
                py::object result;
                try {
                    result = operation(operands, opts);
                } catch (py::error_already_set &e) {
                    // op is null for a head that is in _SUPPORT_OP but has no Operation entry.
                    // Such a node gets no failure note and no empty-result mark.
                    if (is_exception(e) && op)
                        note_operation_failure(e.value(), *op, operands, opts, getattr_or(self, "_var", py::none()));
                    throw;
                }
                if (op) mark_empty_result(*op, operands, opts, result);
                return result;
            }
            if (ops.is_serie(data)) return data;
            // A str that does not read as a number raises here, for example "abc" through
            // ValueError, while "3.5" gives 3.5.
            if (PyUnicode_Check(data.ptr())) return steal_or_throw(PyNumber_Float(data.ptr()));
            return py::none();
        },
        py::arg("data"));

    def_method(cls, "_handle", [dry_run](py::object self) {
        py::object top = at(self.attr("_grammar_list"), 0);
        try {
            py::object type_name = at(top, 0), series_part = at(top, 1);
            // The settings are read first because _handle_data_series reads _var while the series
            // are evaluated.
            auto [param, var] = settings_of(top);
            self.attr("_type_name") = type_name;
            self.attr("_param") = param;
            self.attr("_var") = var;
            auto [series, info] = evaluate_series(self, series_part, dry_run);
            // Names are made unique before the series are stored, so get_result never sees the
            // repeats.
            rename_repeats(series);
            self.attr("_data_series") = series;
            self.attr("_info") = info;
        } catch (py::error_already_set &e) {
            if (is_exception(e)) {
                note_formula_shape(e.value(), top);
                note_options_first(e.value(), top);
            }
            throw;
        }
    });

    def_method(cls, "get_result", [](py::object self) {
        // The result only collects what _handle stored; nothing is recomputed.
        py::dict r;
        r["grammar"] = self.attr("_grammar");
        r["type_name"] = self.attr("_type_name");
        r["serie_lst"] = self.attr("_data_series");
        r["param"] = self.attr("_param");
        r["var"] = self.attr("_var");
        return r;
    });
}

}  // namespace vx::formula
