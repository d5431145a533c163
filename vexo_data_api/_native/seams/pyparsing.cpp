// The formula reader's seam on pyparsing: the checks once a process, the own parse, the debug actions.
#include "seams/pyparsing.hpp"

#include "seams/checked.hpp"
#include "seams/cpython_frames.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vx::seams::pyparsing {

namespace {

// The releases named in every warning and error this file raises.
const char CHECKED[] = "3.1.2 to 3.3.3";
// The consequence given in both broken cases of run_checks.
const char NOT_READ[] = "formulas are not read, since their nesting could not be bounded";

// whole: the debug actions, and the parse of an element's own, both behave; without_own_parse:
// only the debug actions do; broken: check() raises at every call.
enum class State { unchecked, whole, without_own_parse, broken };
// What the checks found, once for the process.
struct Found {
    State state;
    // A reference released at its making and never freed, so that the same text is raised for the
    // life of the process.
    PyObject *broken_text;  // a str, when broken
    bool own_name;          // forward references are named by forward_name
};
Found &found() {
    static Found *f = nullptr;  // guarded by the interpreter lock
    if (!f) f = &checked<Found>("pyparsing");
    return *f;
}

// A group of nested parentheses, the shape the reader counts: its debug
// actions record (what, location) of each call; with `own_parse`, the group
// parses through a _parse of its own that counts its calls.
struct Probe {
    py::list events;
    int own_parses = 0;

    void run(py::handle pp, bool own_parse) {
        py::object fwd = pp.attr("Forward")();
        // The grammar is `fwd <<= "(" fwd* ")" | word`: groups nest through the forward reference.
        py::object group = pp.attr("Group")(pp.attr("Suppress")("(") + pp.attr("ZeroOrMore")(fwd) +
                                           pp.attr("Suppress")(")"));
        (void)(fwd << (group | pp.attr("Word")(pp.attr("alphas"))));
        auto record = [this](const char *what) {
            return py::cpp_function([this, what](py::args args, py::kwargs) {
                // Only calls with at least the text and the location are recorded; args[1] is the
                // location.
                if (py::len(args) >= 2) events.append(py::make_tuple(what, args[1]));
            });
        };
        // The match action and the fail action both record "end", as on_each_try passes on_end for
        // both.
        group.attr("set_debug_actions")(record("try"), record("end"), record("end"));
        if (own_parse) {
            py::object plain = group.attr("_parseNoCache");
            // An instance attribute that takes the place of the class's _parse for this one
            // element; a parent parses it through `part._parse`, so own_parses shows whether that
            // still holds.
            group.attr("_parse") = py::cpp_function([this, plain](py::args args, py::kwargs kw) {
                ++own_parses;
                return owned(PyObject_Call(plain.ptr(), args.ptr(), kw.ptr()));
            });
        }
        // In "((a))" the outer group starts at 0 and the inner one at 1; the group's tries at 2, 3
        // and 4 fail, and nested_as_parsed leaves them out.
        fwd.attr("parse_string")("((a))");
    }

    // The calls at the groups' starts, in order.
    bool nested_as_parsed() const {
        py::list at_groups;
        for (auto e : events) {
            py::object loc = e[py::int_(1)];
            if (loc.equal(py::int_(0)) || loc.equal(py::int_(1))) at_groups.append(e);
        }
        py::list expected;
        for (auto e : {py::make_tuple("try", 0), py::make_tuple("try", 1), py::make_tuple("end", 1),
                       py::make_tuple("end", 0)})
            expected.append(e);
        // The inner try and its end must fall between the outer ones, in the order the parse nests
        // them.
        return at_groups.equal(expected);
    }
};

// Forward._generateDefaultName as the library writes it, without its catch.
py::object forward_name(py::handle self) {
    py::object saved = self.attr("_defaultName");
    // The text of the expression may lead back to this forward reference, which is then named ":
    // ..." instead of recursing.
    self.attr("_defaultName") = py::str(": ...");  // the expression may lead back here
    py::object text = on_failure(
        [&] {
            py::object expr = self.attr("expr");
            // The text is cut to its first 1000 characters; an expression of None is named "None".
            return expr.is_none() ? py::object(py::str("None")) : py::object(py::str(expr)[py::slice(0, 1000, 1)]);
        },
        [&] { self.attr("_defaultName") = saved; });
    self.attr("_defaultName") = saved;
    // Named after its own type, so a class made by quiet_forward_class shows the name it took from
    // `forward`.
    return py::str("{}: {}").format(py::type::of(self).attr("__name__"), text);
}

void attach_name(py::handle forward) {
    py::object method = py::module_::import("types").attr("MethodType");
    // Bound to this one element as an instance attribute; the class's method stays as it is for
    // every other forward reference.
    forward.attr("_generateDefaultName") = method(py::cpp_function(forward_name), forward);
}

// The names of a grammar that leads back to itself are the same, whoever names it.
bool naming_kept(py::handle pp) {
    auto names = [&](bool ours) {
        py::object fwd = pp.attr("Forward")();
        if (ours) attach_name(fwd);
        py::object group = pp.attr("Group")(pp.attr("Suppress")("(") + pp.attr("ZeroOrMore")(fwd) +
                                           pp.attr("Suppress")(")"));
        (void)(fwd << (group | pp.attr("Word")(pp.attr("alphas"))));
        // Both the group, whose text runs through the forward reference, and the forward reference
        // itself are compared.
        return py::make_tuple(py::str(group), py::str(fwd));
    };
    bool kept = false;
    py::object failed = failure_of("pyparsing", [&] {
        // The class is tested for the method first, so no grammar is built when the library no
        // longer has it.
        kept = has_attr(pp.attr("Forward"), "_generateDefaultName") && names(false).equal(names(true));
    });
    if (failed.is_none() && kept) return true;
    fallback("pyparsing", "Forward._generateDefaultName no longer names a forward reference as the reader does",
             CHECKED, "an error raised while the library names a formula's grammar (a signal handler's) is lost");
    return false;
}

State run_checks(py::handle pp, std::string &broken_text, bool &own_name) {
    py::object pe = pp.attr("ParserElement");
    // Both must be there before Probe puts a _parse of its own on the group.
    bool own_parse = has_attr(pe, "_parse") && has_attr(pe, "_parseNoCache");
    Probe probe;
    bool nested = false;
    py::object failed = failure_of("pyparsing", [&] {
        probe = Probe();
        probe.run(pp, own_parse);
        nested = probe.nested_as_parsed();
    });
    if (!failed.is_none()) {
        broken_text = text("pyparsing", "a group of parentheses with debug actions fails to parse (" +
                                            text_of(failed) + ")", CHECKED, NOT_READ);
        return State::broken;
    }
    if (!nested) {
        broken_text = text("pyparsing", "debug actions are no longer called with (text, location) around each "
                                        "try of an element", CHECKED, NOT_READ);
        return State::broken;
    }
    // Checked only once the debug actions pass: its result matters only for a reader that runs.
    own_name = naming_kept(pp);
    // The override must have been called, not just set: a library whose elements parse some other
    // way falls back.
    if (own_parse && probe.own_parses > 0) return State::whole;
    fallback("pyparsing", "elements no longer parse through ParserElement._parse and ._parseNoCache", CHECKED,
             "formulas are read with the library's memoization when it is on: the same results, about three times "
             "slower");
    return State::without_own_parse;
}

}  // namespace

void check(py::handle pp) {
    Found &f = found();
    if (f.state == State::unchecked) {
        std::string broken_text;
        bool own_name = false;
        // A run_checks that raises leaves the state unchecked, so the next call checks again.
        f.state = run_checks(pp, broken_text, own_name);
        f.own_name = own_name;
        if (f.state == State::broken) f.broken_text = py::str(broken_text).release().ptr();
    }
    if (f.state == State::broken) {
        PyErr_SetObject(PyExc_RuntimeError, f.broken_text);
        throw py::error_already_set();
    }
}

// Memoization swaps the class's _parse, so `_parse` that is not `_parseNoCache` means it is on;
// judged once, when the object is made.
OwnParse::OwnParse(py::handle parser_element, py::handle forward)
    : on_(found().state == State::whole && !parser_element.attr("_parse").is(parser_element.attr("_parseNoCache"))),
      forward_(py::reinterpret_borrow<py::object>(forward)) {}

py::object OwnParse::element(py::handle shared) const {
    if (!on_) return py::reinterpret_borrow<py::object>(shared);
    // Without a copy, the _parse that apply sets would change the library's shared element for
    // everyone.
    py::object copy = shared.attr("copy")();
    unshare_parts(copy);
    return copy;
}

void OwnParse::apply(py::handle top) const {
    if (!on_) return;
    // Streamlining can merge or replace parts, so it runs before the walk.
    top.attr("streamline")();
    std::vector<py::object> todo{py::reinterpret_borrow<py::object>(top)};
    std::unordered_set<PyObject *> seen;  // the grammar keeps them alive
    while (!todo.empty()) {
        py::object e = std::move(todo.back());
        todo.pop_back();
        // The grammar leads back to itself through forward references; each element is visited
        // once, which ends the walk.
        if (!seen.insert(e.ptr()).second) continue;
        // Bound to the element, so it parses without memoization while the class keeps the
        // library's _parse.
        e.attr("_parse") = e.attr("_parseNoCache");
        for (auto part : e.attr("recurse")()) todo.push_back(py::reinterpret_borrow<py::object>(part));
    }
}

// Gives a fresh copy copies of what it wraps: the library's copy() copies the
// parts of a combination but shares what an enhancing element wraps. A
// forward reference stays shared (it may lead back).
void OwnParse::unshare_parts(py::handle copy) const {
    // Stops at the forward reference: copying it would break the cycle that leads back through it.
    if (py::isinstance(copy, forward_)) return;
    if (has_attr(copy, "exprs")) {
        // The library's copy has already copied these parts, so only what they wrap remains.
        for (auto part : copy.attr("exprs")) unshare_parts(part);
        return;
    }
    py::object inner = getattr_or(copy, "expr", py::none());
    if (inner.is_none()) return;
    inner = inner.attr("copy")();
    copy.attr("expr") = inner;
    unshare_parts(inner);
}

void on_each_try(py::handle element, py::handle on_try, py::handle on_end) {
    // The same action after a match and after a failure, as Probe checked.
    element.attr("set_debug_actions")(on_try, on_end, on_end);
}

py::object quiet_forward_class(py::handle forward) {
    py::dict ns;
    for (const char *name : {"__module__", "__qualname__", "__doc__"}) ns[name] = forward.attr(name);
    // Made through the type of `forward` with `forward` as its base, under the same name, module,
    // qualname and doc.
    py::object quiet = py::type::of(forward)(forward.attr("__name__"), py::make_tuple(forward), ns);
    // Bound as a method of the new class; it does nothing, so no Python code runs while the
    // collector frees a grammar.
    quiet.attr("__del__") = py::cpp_function([](py::handle) {}, py::name("__del__"), py::is_method(quiet));
    return quiet;
}

void name_as_is(py::handle forward) {
    // When the check found the library's naming differs from forward_name, the library's own
    // naming is kept.
    if (found().own_name) attach_name(forward);
}

void raise_what_a_parse_failed_over(const py::error_already_set &e, py::handle pp) {
    if (!e.matches(PyExc_UnboundLocalError)) return;
    py::object file = cpython::innermost_file(e.trace() ? e.trace() : py::none());
    py::module_ os_path = py::module_::import("os.path");
    // With its separator: a sibling folder (pyparsing_extra) is not the library's.
    py::object folder = os_path.attr("join")(os_path.attr("dirname")(os_path.attr("abspath")(pp.attr("__file__"))), "");
    // Only an error raised in a file inside the library's folder is replaced.
    if (file.is_none() || !os_path.attr("abspath")(file).attr("startswith")(folder).cast<bool>()) return;
    PyObject *context = PyException_GetContext(e.value().ptr());
    // No context: the caller lets `e` through.
    if (!context) return;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(context)), context);
    // PyException_GetContext gives a new reference; PyErr_SetObject takes a reference of its own
    // first.
    Py_DECREF(context);
    throw py::error_already_set();
}

}  // namespace vx::seams::pyparsing
