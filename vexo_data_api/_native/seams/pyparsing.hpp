// What the formula reader relies on of pyparsing beyond its documented use.
// Checked with pyparsing 3.1.2 (the oldest line's pin) to 3.3.3 (the newest
// release); both are checked once a process, at the reader's first use.
#pragma once

#include "seams/seam.hpp"

namespace vx::seams::pyparsing {

// Raises RuntimeError naming pyparsing's version when its debug actions no
// longer behave as the reader needs (below); warns once when the reader's
// parse without memoization is not to be had. Cheap after the first call.
void check(py::handle pp);

// Touches: ParserElement._parse and ._parseNoCache (the library's memoization
// swaps the class's _parse; elements parse their parts through `part._parse`,
// so an element's own _parse wins), and the parts of elements, `exprs` of a
// combination and `expr` of an enhancing element.
// Gives: while the library's memoization is on (matplotlib turns it on for the
// whole process), the reader's elements parse without it, and the library's
// shared elements are read through copies of their own: nothing process-wide
// changes. While it is off, there is nothing to do, at no cost.
// Without it: the reader parses with the memoization, with the same results,
// about three times slower; check() warns so with a RuntimeWarning.
class OwnParse {
public:
    OwnParse(py::handle parser_element, py::handle forward);

    // The library's shared element as the grammar parses with it.
    py::object element(py::handle shared) const;

    // Every element of the grammar from `top`, streamlined first as parsing
    // would, so that the elements seen are those that parse.
    void apply(py::handle top) const;

private:
    void unshare_parts(py::handle copy) const;

    bool on_;
    py::object forward_;
};

// Touches: how the library calls an element's debug actions: positionally,
// (text, location, ...), the try action before each try of the element and
// the match or fail action after it, with the location where the element
// starts, around the parse of its contents.
// Gives: `on_try` and `on_end` called so around every try of `element`, which
// the reader uses to count nesting as it parses.
// Without it: nesting is not counted, and a deep formula could take a thread
// past the end of its stack; check() raises RuntimeError instead.
void on_each_try(py::handle element, py::handle on_try, py::handle on_end);

// Touches: Forward.__del__, Python code that only warns of a forward reference
// never given its expression. The collector runs it as it frees a grammar (a
// grammar leads back to itself), after its own work, in compiled code: a
// signal that arrives meanwhile has its handler run inside it, where CPython
// prints the handler's error as "Exception ignored" and drops it.
// Gives: a class of forward references derived from `forward`, under its name,
// whose __del__ is compiled code and does nothing (the reader gives its forward
// reference an expression at once); made once for each `forward` by the caller.
// Without it: the handler's error is lost, in about one interrupt in forty.
py::object quiet_forward_class(py::handle forward);

// Touches: Forward._generateDefaultName, which names a forward reference
// after its expression (while its own name, kept in `_defaultName`, reads
// ": ...": the expression leads back to it), and catches what that raises to
// name it "..." instead: every Exception (3.3), everything, KeyboardInterrupt
// too (3.1). The library names the elements of a grammar as it prepares a parse.
// Gives: `forward` named the same by a method of its own that catches nothing:
// an error raised meanwhile (a signal handler's) goes on.
// Without it: such an error is lost; check() warns so with a RuntimeWarning.
void name_as_is(py::handle forward);

// Touches: how the library parses an element with debug actions (the groups
// above have them): its except clause names where the element starts, which it
// knows only once the blanks before it are skipped, in Python code that a
// signal handler can interrupt; the handler's error then comes out as an
// UnboundLocalError raised in the library's code, with that error as its
// __context__.
// Gives: the error that the library failed over, raised in its place.
// Without it: a handler's exception, once in a few thousand, comes out as
// UnboundLocalError.
void raise_what_a_parse_failed_over(const py::error_already_set &e, py::handle pp);

}  // namespace vx::seams::pyparsing
