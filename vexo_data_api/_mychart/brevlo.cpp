// Formula reader: cuts `#` comments out of formula text and reads its first
// S-expression into plain nested lists.
#include "toolkit.hpp"

using namespace vx;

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

// A complete new grammar; returns its top element.
py::object bnf_sexp(const py::dict &g, const Actions &a) {
    py::object Suppress = global(g, "Suppress"), Word = global(g, "Word");
    py::object alphanums = global(g, "alphanums"), nums = global(g, "nums");

    py::object LPAREN = Suppress("("), RPAREN = Suppress(")");
    py::object LBRACK = Suppress("["), RBRACK = Suppress("]");
    py::object base_64_char = alphanums + py::str("+/=");
    py::str simple_punc("-./_:*+=");
    py::object token_char = alphanums + simple_punc;
    py::object bytes = Word(global(g, "printables"));
    // "0" first: a decimal that begins with 0 ends after it.
    py::object decimal = py::str("0") | Word(global(g, "srange")("[1-9]"), nums);
    decimal.attr("set_parse_action")(a.to_int);
    py::object token = Word(token_char);
    // The library's own shared element, not a copy: every user of it sees the action.
    py::object quoted_string = global(g, "dblQuotedString");
    quoted_string.attr("set_parse_action")(global(g, "removeQuotes"));
    py::object base_64_body = global(g, "OneOrMore")(Word(base_64_char));
    base_64_body.attr("set_parse_action")(a.b64);
    py::object base_64 = py::str("|") + base_64_body + py::str("|");
    py::object raw = decimal.attr("set_results_name")("length") + py::str(":") +
                     bytes.attr("set_results_name")("data");
    py::object simple_string = raw | token | base_64 | quoted_string;
    py::object display = LBRACK + simple_string + RBRACK;
    py::object string_ = global(g, "Optional")(display) + simple_string;
    py::object sexp = global(g, "Forward")();
    py::object list_ = global(g, "Group")(LPAREN + global(g, "ZeroOrMore")(sexp) + RPAREN);
    // The library recurses once per parenthesis: each group counts one level
    // while it parses its contents (a try where no group opens counts none).
    py::object parse_group = list_.attr("parseImpl");
    list_.attr("parseImpl") = py::cpp_function(
        [parse_group](py::object instring, py::object loc, py::object do_actions) {
            if (!truthy(instring.attr("startswith")("(", loc))) return parse_group(instring, loc, do_actions);
            NestingLevel level;
            return parse_group(instring, loc, do_actions);
        },
        py::name("parseImpl"), py::arg("instring"), py::arg("loc"), py::arg("do_actions") = true);
    (void)(sexp << (string_ | list_));
    raw.attr("set_parse_action")(a.validate);
    return sexp;
}

// matplotlib turns pyparsing's memoization on for the whole process, which
// makes this grammar parse about three times slower: parse with it off, and put
// the process-wide setting back afterwards, also on failure.
class WithoutMemoization {
public:
    WithoutMemoization() {
        py::object element = import_from("pyparsing", "ParserElement");
        if (!py::hasattr(element, "_parseNoCache") || !py::hasattr(element, "_parse")) return;
        saved_ = element.attr("__dict__")["_parse"];
        element_ = element;
        element.attr("_parse") = element.attr("__dict__")["_parseNoCache"];
    }
    ~WithoutMemoization() {
        if (!element_) return;
        py::error_scope keep;  // an error in flight stays the one reported
        if (PyObject_SetAttrString(element_.ptr(), "_parse", saved_.ptr()) < 0) PyErr_WriteUnraisable(element_.ptr());
    }
    WithoutMemoization(const WithoutMemoization &) = delete;
    WithoutMemoization &operator=(const WithoutMemoization &) = delete;

private:
    py::object element_, saved_;
};

py::object grammar_to_list(py::object grammar, const py::dict &g, const Actions &a) {
    check_str(grammar, "grammar");
    WithoutMemoization fast;
    py::object comment = global(g, "python_style_comment").attr("suppress")();
    // Comments go wherever they stand, inside quoted strings too.
    py::object text = comment.attr("transform_string")(grammar);
    py::object sexp = bnf_sexp(g, a);
    // Only the first complete expression is read; the rest is never looked at.
    return sexp.attr("parse_string")(text.attr("strip")()).attr("as_list")();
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
    py::cpp_function impl(
        [g, actions](py::object grammar) { return grammar_to_list(grammar, g, actions); },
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
