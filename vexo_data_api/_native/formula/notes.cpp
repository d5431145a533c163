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
    py::object module = py::getattr(type, "__module__", py::none());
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
    py::object notes = py::getattr(cause, "__notes__", py::none());
    if (PyList_Check(notes.ptr()))
        for (auto note : notes)
            if (PyUnicode_Check(note.ptr())) text = py::str(text + py::str("\n") + note);
    return text;
}

}  // namespace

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
    try {
        add_note(error, py::str(percent(what, py::make_tuple(quoted(py::repr(top))))) + py::str("\n") + py::str(FORMULA_SHAPE));
    } catch (py::error_already_set &) {
        // The error itself is the one to report.
    }
}

void note_fetch_failure(py::handle error, py::handle formula, py::handle node, py::handle written,
                        py::handle ident) {
    try {
        if (is_fetch_failure(error)) add_note(error, fetch_note(error, formula, node, written, ident));
    } catch (py::error_already_set &) {
        // The error itself is the one to report (a cause whose str() fails, say).
    }
}

}  // namespace vx::formula

namespace vx::formula {

void note_operation_failure(py::handle error, const Operation &op) {
    try {
        add_note(error, operation_usage(op));
    } catch (py::error_already_set &) {
        // The error itself is the one to report.
    }
}

void note_unknown_operation(py::handle error, py::handle head, py::handle support) {
    try {
        py::str note = py::str("{} is no operation; the operations are {}")
                           .format(quoted(py::repr(head)), py::str(", ").attr("join")(support));
        if (PyUnicode_Check(head.ptr())) {
            py::object upper = head.attr("upper")();
            if (!upper.equal(head) && contains(support, upper))
                note = py::str("{}; the keys are upper case: {}").format(note, upper);
        }
        add_note(error, note);
    } catch (py::error_already_set &) {
        // The error itself is the one to report.
    }
}

}  // namespace vx::formula
