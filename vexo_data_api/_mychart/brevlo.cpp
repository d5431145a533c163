// Formula reader: cuts `#` comments out of formula text and reads its first
// S-expression into plain nested lists.
#include "formula/nesting.hpp"
#include "formula/notes.hpp"
#include "reading_fault.hpp"
#include "seams/cpython_frames.hpp"
#include "seams/pyparsing.hpp"
#include "toolkit/toolkit.hpp"

#include <algorithm>
#include <memory>

using namespace vx;
using vx::formula::NestingLevel;
using vx::reader::note_unreadable;
using vx::seams::pyparsing::OwnParse;
namespace cpython = vx::seams::cpython;

namespace {

// Bound from the parsing library at import, in this order.
const char *const PARSING_NAMES[] = {
    "Forward", "Suppress", "Group",     "Word",       "ParseFatalException",
    "Optional", "OneOrMore", "ZeroOrMore", "nums",    "alphanums",
    "srange",  "printables", "dblQuotedString", "python_style_comment", "removeQuotes"};

// A module-level name, read when it is used (as a function written in Python
// reads its globals), so that rebinding it on the module takes effect.
py::object global(const py::dict &g, const char *name) {
    PyObject *v = PyDict_GetItemWithError(g.ptr(), py::str(name).ptr());
    if (!v) {
        if (PyErr_Occurred()) rethrow();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        rethrow();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Parse actions. They take the full (s, loc, toks): the library calls a
// callable with fewer arguments after a TypeError, and cannot tell a compiled
// function's own TypeError from an arity mismatch.
struct Actions {
    py::object to_int;    // a decimal enters the result as an integer
    py::object b64;       // base-64 body: the first word, decoded
    py::object validate;  // raw string: data length must match
};

Actions make_actions(const py::dict &g) {
    Actions a;
    a.to_int = py::cpp_function(
        [](py::object, py::object, py::object t) {
            return steal_or_throw(PyNumber_Long(py::object(t[py::int_(0)]).ptr()));
        },
        py::name("<lambda>"), py::arg("s"), py::arg("loc"), py::arg("t"));
    a.b64 = py::cpp_function(
        [g](py::object, py::object, py::object t) {
            // Invalid UTF-8 is dropped, not reported.
            return global(g, "b64decode")(t[py::int_(0)]).attr("decode")("utf-8", "ignore");
        },
        py::name("<lambda>"), py::arg("s"), py::arg("loc"), py::arg("t"));
    a.validate = py::cpp_function(
        [g](py::object, py::object, py::object tokens) {
            py::object data = tokens.attr("data");
            py::object declared = tokens.attr("length");
            py::int_ found(length(data));
            int differ = PyObject_RichCompareBool(found.ptr(), declared.ptr(), Py_NE);
            if (differ < 0) rethrow();
            if (differ)
                raise_with(global(g, "ParseFatalException").ptr(),
                           percent("invalid data length, %d specified, found %s (%d chars)",
                                   py::make_tuple(declared, data, found)));
        },
        py::name("validateDataLength"), py::arg("s"), py::arg("loc"), py::arg("tokens"));
    return a;
}

// The deepest nesting of parentheses in `text`, at most `cap` (parentheses in
// quoted strings count too: it bounds the groups from above).
int paren_nesting(py::handle text, int cap) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    int depth = 0, deepest = 0;
    for (Py_ssize_t i = 0; i < n && deepest < cap; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '(') deepest = std::max(deepest, ++depth);
        else if (c == ')' && depth > 0) --depth;
    }
    return deepest;
}

// Each group counts one level of nesting while it parses its contents (a try
// where no group opens counts none). The library calls these debug actions
// of the group element, (text, loc, ...), around every try of it; they
// return before its contents are parsed, so no compiled frame stays on the C
// stack per level (from 3.11 on a level then takes none, as with the grammar
// written in Python). Plain functions of the fast calling convention: the
// library calls them for every group and every closing parenthesis.
bool opens_group(PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 2 || !PyUnicode_Check(args[0])) return false;
    const Py_ssize_t i = PyLong_AsSsize_t(args[1]);
    if (i == -1 && PyErr_Occurred()) rethrow();
    return i >= 0 && i < PyUnicode_GET_LENGTH(args[0]) && PyUnicode_READ_CHAR(args[0], i) == '(';
}

template <bool opening>
PyObject *group_callback(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    try {
        if (opens_group(args, nargs)) {
            if (opening)
                NestingLevel::enter(cpython::READER_LEVEL);  // a refused level ends in the failure callback
            else
                NestingLevel::leave();
        }
        Py_RETURN_NONE;
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
}

PyMethodDef GROUP_CALLBACKS[] = {
    {"group_try", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(group_callback<true>)), METH_FASTCALL,
     nullptr},
    {"group_end", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(group_callback<false>)), METH_FASTCALL,
     nullptr}};

struct Nesting {
    py::object on_try, on_end;
    Nesting()
        : on_try(steal_or_throw(PyCFunction_New(&GROUP_CALLBACKS[0], nullptr))),
          on_end(steal_or_throw(PyCFunction_New(&GROUP_CALLBACKS[1], nullptr))) {}
};

// The class of the grammar's forward reference: the seam's quiet class made
// from the module's Forward, made again when that name is bound anew.
struct ForwardClass {
    py::object bound, quiet;
    py::object of(py::object forward) {
        if (!PyType_Check(forward.ptr())) return forward;
        if (!forward.is(bound)) {
            quiet = seams::pyparsing::quiet_forward_class(forward);
            bound = forward;
        }
        return quiet;
    }
};

// A complete new grammar; returns its top element.
py::object bnf_sexp(const py::dict &g, const Actions &a, const Nesting &nesting, const OwnParse &own,
                    ForwardClass &forward) {
    py::object Suppress = global(g, "Suppress"), Word = global(g, "Word");
    py::object alphanums = global(g, "alphanums"), nums = global(g, "nums");

    py::object LPAREN = Suppress("("), RPAREN = Suppress(")");
    py::object LBRACK = Suppress("["), RBRACK = Suppress("]");
    py::object base_64_char = alphanums + py::str("+/=");
    py::str simple_punc(formula::WORD_PUNCTUATION);
    py::object token_char = alphanums + simple_punc;
    py::object bytes = Word(global(g, "printables"));
    // "0" first: a decimal that begins with 0 ends after it. The digits 1-9 are
    // written out: srange catches every Exception (a signal handler's too) and
    // gives "", which Word refuses with a ValueError of its own.
    py::object decimal = py::str("0") | Word(py::str("123456789"), nums);
    decimal.attr("set_parse_action")(a.to_int);
    py::object token = Word(token_char);
    // The action goes on the library's own shared element: every user of it sees it.
    py::object shared_quoted = global(g, "dblQuotedString");
    shared_quoted.attr("set_parse_action")(global(g, "removeQuotes"));
    py::object quoted_string = own.element(shared_quoted);
    py::object base_64_body = global(g, "OneOrMore")(Word(base_64_char));
    base_64_body.attr("set_parse_action")(a.b64);
    py::object base_64 = py::str("|") + base_64_body + py::str("|");
    py::object raw = decimal.attr("set_results_name")("length") + py::str(":") +
                     bytes.attr("set_results_name")("data");
    py::object simple_string = raw | token | base_64 | quoted_string;
    py::object display = LBRACK + simple_string + RBRACK;
    py::object string_ = global(g, "Optional")(display) + simple_string;
    py::object sexp = forward.of(global(g, "Forward"))();
    seams::pyparsing::name_as_is(sexp);
    py::object list_ = global(g, "Group")(LPAREN + global(g, "ZeroOrMore")(sexp) + RPAREN);
    seams::pyparsing::on_each_try(list_, nesting.on_try, nesting.on_end);
    (void)(sexp << (string_ | list_));
    raw.attr("set_parse_action")(a.validate);
    own.apply(sexp);
    return sexp;
}

py::object grammar_to_list(py::object grammar, const py::dict &g, const Actions &a, const Nesting &nesting,
                           ForwardClass &forward, py::handle pp) {
    check_str(grammar, "grammar");
    const int levels = paren_nesting(grammar, NestingLevel::MAX + 1);
    const std::size_t left = formula::stack_left();
    formula::require_stack(cpython::READER_START + levels * cpython::READER_GARBAGE_LEVEL,
                           "too little stack left in this thread to read a formula");
    const bool collect = cpython::collects_after_reading(levels, left);
    seams::pyparsing::check(pp);
    cpython::check();
    NestingLevel::Restore restore;
    const OwnParse own(pp.attr("ParserElement"), global(g, "Forward"));
    py::object comment = own.element(global(g, "python_style_comment")).attr("suppress")();
    own.apply(comment);
    // Comments go wherever they stand, inside quoted strings too.
    py::object text = comment.attr("transform_string")(grammar);
    py::object sexp = bnf_sexp(g, a, nesting, own, forward);
    py::object result;
    try {
        // Only the first complete expression is read; the rest is never looked at.
        result = sexp.attr("parse_string")(text.attr("strip")()).attr("as_list")();
    } catch (py::error_already_set &e) {
        // An error from deep down (a refused level, a parse action's error)
        // has passed about nine of the library's frames a level.
        cpython::shorten_traceback(e.trace(), 64);
        if (collect) cpython::collect();
        seams::pyparsing::raise_what_a_parse_failed_over(e, pp);
        // The library's fatal error: a word read as a raw string of another length.
        if (e.matches(pp.attr("ParseException")) || e.matches(pp.attr("ParseFatalException")))
            note_unreadable(e.value(), grammar);
        throw;
    }
    if (collect) cpython::collect();
    return result;
}

const char EXAMPLE[] =
    "\n"
    "(UNVAR \n"
    "  ( - (SERIE ID059345 (start_date 20180101))\n"
    "    ( +\n"
    "     (* 1.65 (/(SERIE ID001473) 0.92))\n"
    "     (* 0.5(/(SERIE ID026017) 0.93))\n"
    "     1050) \n"
    "     \n"
    "     (name \"热卷加工利润\")   \n"
    "     (unit \"吨\")\n"
    "  )\n"
    ")    \n"
    "    ";

}  // namespace

VX_MODULE(brevlo, m) {
    m.attr("__doc__") = "Formula reader: formula text to nested lists.";
    m.attr("b64decode") = import_from("base64", "b64decode");
    py::module_ pp = import("pyparsing");
    for (const char *name : PARSING_NAMES) m.attr(name) = pp.attr(name);
    // The same function under its version-3 name: pyparsing 3.3 warns at every
    // call of the camelCase alias, and the library calls it at every quoted string.
    m.attr("removeQuotes") = pp.attr("remove_quotes");

    py::dict g = m.attr("__dict__");
    Actions actions = make_actions(g);
    Nesting nesting;
    auto forward = std::make_shared<ForwardClass>();
    py::cpp_function impl(
        [g, actions, nesting, forward, pp](py::object grammar) {
            return grammar_to_list(grammar, g, actions, nesting, *forward, pp);
        },
        py::name("grammar_to_list"), py::arg("grammar"));
    std::string module_name = m.attr("__name__").cast<std::string>();
    // Declared annotations, kept as texts.
    py::object f = native_function(
        impl, module_name.c_str(), "grammar_to_list", "grammar_to_list", {{"grammar", py::str("str"), py::object()}},
        py::str("list"),
        "Read the first expression of formula text into nested lists, `#` comments removed.\n"
        "Atoms are texts, numbers included; the length of a raw string is an int.");
    m.attr("grammar_to_list") = f;

    if (module_name == "__main__") {
        m.attr("tmp") = py::str(EXAMPLE);
        m.attr("data") = f(m.attr("tmp"));
        py::print(m.attr("data"));
    }
}
