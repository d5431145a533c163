#include "formula/notes.hpp"

#include "formula/formula.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vx::formula {

const char *const FORMULA_SHAPE =
    "a formula is (TYPE SERIES (key value) ...): a chart type key, one series expression or a parenthesised "
    "list of them, then chart parameters; for example (UNVAR (SERIE ID000101) (title \"CPI\"))";

namespace {

constexpr Py_ssize_t CAUSE_CHARS = 300;

std::string ordinal(Py_ssize_t n) {
    const char *suffix = "th";
    if (n % 100 < 11 || n % 100 > 13) {
        if (n % 10 == 1) suffix = "st";
        else if (n % 10 == 2) suffix = "nd";
        else if (n % 10 == 3) suffix = "rd";
    }
    return std::to_string(n) + suffix;
}

// A node of the identifier form: (SERIE identifier ...).
bool is_serie_node(py::handle item) {
    if (!PyList_Check(item.ptr()) || PyList_GET_SIZE(item.ptr()) < 2) return false;
    const Operation *op = find_operation(at(item, 0));
    return op && op->operands == Operands::identifier;
}

// How many SERIE nodes of `series_part` are written with `written`, and the
// place of `node` among them (0 when it is not one of them), in the order of
// the text, which is the order of evaluation.
std::pair<Py_ssize_t, Py_ssize_t> place_of(py::handle series_part, py::handle node, py::handle written) {
    Py_ssize_t count = 0, place = 0;
    std::vector<py::handle> todo{series_part};
    while (!todo.empty()) {
        py::handle item = todo.back();
        todo.pop_back();
        if (!PyList_Check(item.ptr())) continue;
        if (is_serie_node(item)) {
            if (!at(item, 1).equal(written)) continue;
            ++count;
            if (item.is(node)) place = count;
            continue;
        }
        for (Py_ssize_t i = PyList_GET_SIZE(item.ptr()); i-- > 0;) todo.push_back(PyList_GET_ITEM(item.ptr(), i));
    }
    return {count, place};
}

bool is_fetch_failure(py::handle error) {
    return Py_TYPE(error.ptr()) == reinterpret_cast<PyTypeObject *>(PyExc_Exception) &&
           py::object(error.attr("args")).equal(py::make_tuple(py::str(FETCH_FAILED)));
}

// "type: text" of an exception on one line (its first, shortened), the type
// named as a traceback names it.
py::str one_line(py::handle exc) {
    py::handle type = py::type::of(exc);
    py::object module = getattr_or(type, "__module__", py::none());
    py::str name = type.attr("__qualname__");
    if (PyUnicode_Check(module.ptr()) && !module.equal(py::str("builtins")))
        name = py::str("{}.{}").format(module, name);
    py::object text = py::str(exc).attr("strip")();
    if (!truthy(text)) return name;
    py::list lines = text.attr("splitlines")();
    py::str first = lines[0];
    if (length(lines) > 1 || length(first) > CAUSE_CHARS)
        first = py::str(first[slice({}, CAUSE_CHARS)]) + py::str(" ...");
    return py::str("{}: {}").format(name, first);
}

// The note on the fetch's Exception(FETCH_FAILED) `error`.
py::str fetch_note(py::handle error, py::handle formula, py::handle node, py::handle written, py::handle ident) {
    // The series part of a formula list that has one: [[type, series part, ...]].
    py::object top = PyList_Check(formula.ptr()) && length(formula) ? at(formula, 0) : py::none();
    py::object series_part = PyList_Check(top.ptr()) && length(top) > 1 ? at(top, 1) : py::none();
    auto [count, place] = place_of(series_part, node, written);
    py::str series = py::str("SERIE {}").format(quoted(written));
    if (!ident.equal(written)) series = py::str("{} (= {})").format(series, quoted(ident));
    py::str text = count > 1 && place
                       ? py::str("could not fetch the {} {} of the formula").format(ordinal(place), series)
                       : py::str("could not fetch {}").format(series);
    py::object cause = error.attr("__context__");
    if (cause.is_none()) return text;
    text = py::str("{}: {}").format(text, one_line(cause));
    // The cause's own help (what to configure, the identifier forms) comes along.
    py::object notes = getattr_or(cause, "__notes__", py::none());
    if (PyList_Check(notes.ptr()))
        for (auto note : notes)
            if (PyUnicode_Check(note.ptr())) text = py::str(text + py::str("\n") + note);
    return text;
}

bool is_variable_form(py::handle text) {
    return PyUnicode_Check(text.ptr()) && truthy(text.attr("upper")().attr("startswith")("VAR"));
}

// An identifier of the variable form that the formula's variables `var` lack
// (it was fetched as written): how a variable is defined.
py::object variable_help(py::handle written, py::handle ident, py::handle var) {
    if (!ident.equal(written) || !is_variable_form(written)) return py::none();
    py::list names;
    for (auto name : PyDict_Check(var.ptr()) ? py::reinterpret_borrow<py::dict>(var) : py::dict()) {
        names.append(quoted(py::str(name.first)));
        if (is_variable_form(name.first) && name.first.attr("upper")().equal(written.attr("upper")()))
            return py::str("{} is no variable of this formula, {} is: a variable is written exactly as its SETVAR "
                           "item names it, case included")
                .format(quoted(written), quoted(name.first));
    }
    py::str text = py::str("{0} is no variable of this formula: an identifier beginning with VAR stands for a "
                           "variable only when a (SETVAR {0} value) item after the series part defines it, written "
                           "exactly so")
                       .format(quoted(written));
    if (length(names)) text = py::str("{}; the formula defines {}").format(text, py::str(", ").attr("join")(names));
    return text;
}

// An option of an operation given a variable's name, as written: variables
// stand only for SERIE identifiers. Texts taken as they are (a name, a unit) are
// left alone.
py::object option_variable_help(py::handle option, py::handle var) {
    if (!PyDict_Check(option.ptr())) return py::none();
    for (auto kv : py::reinterpret_borrow<py::dict>(option)) {
        py::object key = py::reinterpret_borrow<py::object>(kv.first);
        if (!is_variable_form(kv.second) || key.equal(py::str("name")) || key.equal(py::str("unit")) ||
            key.equal(py::str("data_source")))
            continue;
        py::str text = py::str("({0} {1}): a variable stands only for the identifier of a SERIE, (SERIE {1}); write "
                               "the value itself here")
                           .format(quoted(py::str(key)), quoted(kv.second));
        if (PyDict_Check(var.ptr()) && contains(var, kv.second))
            text = py::str("{}: ({} {})").format(text, quoted(py::str(key)), written_form(var[kv.second]));
        return text;
    }
    return py::none();
}

// The reader reads `form`, in parentheses, as the one text `text`. A form it
// refuses (a parse error, a base-64 word that decodes to nothing, too many
// parentheses) is not read back.
bool reads_back(py::handle form, py::handle text) {
    py::object read = import_from("vexo_data_api._mychart.brevlo", "grammar_to_list");
    try {
        return read(py::str("({})").format(form)).equal(list_of(list_of(text)));
    } catch (py::error_already_set &e) {
        if (e.matches(import_from("pyparsing", "ParseBaseException")) || e.matches(PyExc_ValueError) ||
            e.matches(PyExc_RecursionError))
            return false;
        throw;
    }
}

// A text as a formula writes it: as it is, else in double quotes, whichever
// the reader reads back as the text; else as a base-64 word, which always
// reads: a text that neither form carries (a quote, a # or a line break in
// it) can only have come from one.
py::str written_text(py::handle text) {
    if (reads_back(text, text)) return py::reinterpret_borrow<py::str>(text);
    py::str in_quotes = py::str("\"{}\"").format(text);
    if (reads_back(in_quotes, text)) return in_quotes;
    py::object encoded = import_from("base64", "b64encode")(text.attr("encode")("utf-8", "surrogatepass"));
    return py::str("|{}|").format(encoded.attr("decode")("ascii"));
}

}  // namespace

py::str written_form(py::handle node) {
    if (!PyList_Check(node.ptr())) return PyUnicode_Check(node.ptr()) ? written_text(node) : py::str(node);
    const Py_ssize_t n = PyList_GET_SIZE(node.ptr());
    auto bar = [&](Py_ssize_t i) {
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(node.ptr(), i)).equal(py::str("|"));
    };
    py::list parts;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::str part = written_form(PyList_GET_ITEM(node.ptr(), i));
        // The reader reads a base-64 word as its text between two bars: the
        // word written for a text between bars stands for all three.
        if (truthy(part.attr("startswith")("|")) && i > 0 && i + 1 < n && bar(i - 1) && bar(i + 1)) {
            parts[py::int_(-1)] = part;
            ++i;
            continue;
        }
        parts.append(part);
    }
    return py::str("({})").format(py::str(" ").attr("join")(parts));
}

py::str quoted(py::handle text) {
    py::str whole(text);
    const Py_ssize_t n = length(whole);
    if (n <= QUOTE_CHARS) return whole;
    return py::str("{}... ({} more characters)").format(whole[slice({}, QUOTE_CHARS)], n - QUOTE_CHARS);
}

void note_formula_shape(py::handle error, py::handle top) {
    if (PyList_Check(top.ptr()) && PyList_GET_SIZE(top.ptr()) > 1) return;
    const char *what = PyList_Check(top.ptr())
                           ? "the formula's parenthesised expression %s holds no chart type and series part"
                           : "the formula is %s, a bare word where a parenthesised expression is expected";
    compose_note(error, [&] {
        add_note(error, py::str(percent(what, py::make_tuple(quoted(py::repr(top))))) + py::str("\n") + py::str(FORMULA_SHAPE));
    });
}

void note_fetch_failure(py::handle error, py::handle formula, py::handle node, py::handle written,
                        py::handle ident, py::handle var) {
    compose_note(error, [&] {
        if (!is_fetch_failure(error)) return;
        py::str note = fetch_note(error, formula, node, written, ident);
        py::object help = variable_help(written, ident, var);
        add_note(error, help.is_none() ? note : py::str(note + py::str("\n") + help));
    });
}

}  // namespace vx::formula

namespace vx::formula {

void note_operation_failure(py::handle error, const Operation &op, py::handle operands, py::handle option,
                            py::handle var) {
    compose_note(error, [&] {
        py::str note = operation_usage(op);
        py::object rowless = rowless_operand(op, operands, option);
        if (!rowless.is_none()) note = py::str(py::str(rowless) + py::str("\n") + note);
        py::object help = option_variable_help(option, var);
        add_note(error, help.is_none() ? note : py::str(note + py::str("\n") + help));
    });
}

void note_not_a_series(py::handle error, py::handle expr, py::handle value) {
    compose_note(error, [&] {
        py::str given = PyFloat_Check(value.ptr()) ? py::str("the number {!r}").format(value) : py::str(py::repr(value));
        add_note(error, py::str("the series expression {} gives {}, not a series: every series expression holds a "
                                "SERIE, as (* (SERIE ID000101) 2) does")
                            .format(quoted(written_form(expr)), given));
    });
}

py::str too_many_series_note(Py_ssize_t limit, py::handle series_part) {
    return py::str("a formula gives at most {0} series; its series part writes {1}: split them over several "
                   "charts, {0} at most each")
        .format(limit, length(series_part));
}

void note_unknown_operation(py::handle error, py::handle head, py::handle support) {
    compose_note(error, [&] {
        py::str note = py::str("{} is no operation; the operations are {}")
                           .format(quoted(py::repr(head)), py::str(", ").attr("join")(support));
        // Variables are set by an item of the formula, not by a series expression.
        if (head.equal(py::str("SETVAR")))
            note = py::str("'SETVAR' is no operation: a SETVAR item goes after the series part, with the chart "
                           "parameters, as in (UNVAR (SERIE var_a) (SETVAR var_a ID000101))");
        if (PyUnicode_Check(head.ptr())) {
            py::object upper = head.attr("upper")();
            if (!upper.equal(head) && contains(support, upper))
                note = py::str("{}; the keys are upper case: {}").format(note, upper);
        }
        add_note(error, note);
    });
}

}  // namespace vx::formula
