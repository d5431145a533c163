// Help on the formula road, given as exception notes so that each error keeps
// its type and arguments: the shape of a formula, and which series a failed
// fetch was for, why it failed and, where known, what to do.
#pragma once

#include "formula/operations.hpp"
#include "toolkit/toolkit.hpp"

namespace vx::formula {

// What a formula looks like, with an example: the last line of the notes on
// formula text that cannot be read or taken apart.
extern const char *const FORMULA_SHAPE;

// Text of the caller's as a note quotes it: at most QUOTE_CHARS characters,
// then how many more there are, so that a note stays small whatever it quotes.
constexpr Py_ssize_t QUOTE_CHARS = 200;
py::str quoted(py::handle text);

// Adds the note for an error raised while taking apart the top expression
// `top` when it is not a parenthesised list of a chart type and a series part.
void note_formula_shape(py::handle error, py::handle top);

// When `error` is the fetch's Exception(FETCH_FAILED), adds the note naming the
// series of the SERIE node `node` (written identifier `written`, fetched as
// `ident`), its place among the nodes of the same identifier in the series
// part of the formula list `formula` when there are several, the cause (the
// error it replaced) and the cause's own notes.
void note_fetch_failure(py::handle error, py::handle formula, py::handle node, py::handle written,
                        py::handle ident);

// Adds to the error of an operation's own call (its operands evaluated) what
// the operation takes, from its row of the table of operations.
void note_operation_failure(py::handle error, const Operation &op);

// Adds to the KeyError of a head that the dispatch table `support` lacks the
// keys it has.
void note_unknown_operation(py::handle error, py::handle head, py::handle support);

}  // namespace vx::formula
