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
// error it replaced) and the cause's own notes; for an identifier of the
// variable form that the variables `var` lack, how a variable is defined.
void note_fetch_failure(py::handle error, py::handle formula, py::handle node, py::handle written,
                        py::handle ident, py::handle var);

// Adds to the error of an operation's own call on `operands` what the
// operation takes, from its row of the table of operations; first, when an
// operand is a series without rows, which one and why it has none; and when
// an option of `option` is given a variable's name, that variables stand only
// for SERIE identifiers.
void note_operation_failure(py::handle error, const Operation &op, py::handle operands, py::handle option,
                            py::handle var);

// Adds to the error of a series expression `expr` that gave `value`, not a
// series, that a series expression holds a SERIE.
void note_not_a_series(py::handle error, py::handle expr, py::handle value);

// The note on the formula's series beyond `limit`: how many its series part
// `series_part` writes, and what to do.
py::str too_many_series_note(Py_ssize_t limit, py::handle series_part);

// A formula node as it is written: (KEY operand (key value)).
py::str written_form(py::handle node);

// Why a series of a formula has no rows, kept on the series (the attribute
// WHY_EMPTY) for the note of a chart that cannot draw it (empty.cpp).
extern const char *const WHY_EMPTY;
// A SERIE's series made from `frame`, fetched for `ident` between `start` and
// `end` (None: open) through the data service entry `entry`, then given the
// node's options.
void mark_empty_fetch(py::handle serie, py::handle ident, py::handle start, py::handle end, py::handle frame,
                      py::handle option, py::handle entry);
// The series `result` of the operation `op` of `operands` under `option`.
void mark_empty_result(const Operation &op, py::handle operands, py::handle option, py::handle result);
// len(o); -1 when it has none (TypeError: None, an object without __len__).
Py_ssize_t length_or_none(py::handle o);
// The rows of a series' frame; -1 when it has no frame or the frame no length.
Py_ssize_t rows_of(py::handle serie);
// Why the data service `entry` gave no rows of `ident` between `start` and `end`.
py::str no_rows_fetched(py::handle ident, py::handle start, py::handle end, py::handle entry);
// "KEY cannot work on a series without rows: operand 1 ('name') has none",
// and why where the series says, when the failed call of `op` on `operands`
// under `option` read the rows of its operand and that has none (an empty
// frame, or the empty list that the HTTP data service gives); None otherwise
// (rowless.cpp).
py::object rowless_operand(const Operation &op, py::handle operands, py::handle option);
// Adds to the error of a SERIE node's options on the series of `ident`, whose
// fetch gave `frame`, that the data service has no rows of it, where the
// options' remove_date reads as dates.
void note_rowless_fetch(py::handle error, const Ops &ops, py::handle ident, py::handle start, py::handle end,
                        py::handle frame, py::handle option, py::handle entry);

// Adds to the error of a formula list's top expression `top` whose options
// stand before its series (in the series part's place, or among the series of
// its list) that the series come first, with the formula so rewritten.
void note_options_first(py::handle error, py::handle top);

// Adds to the KeyError of a head that the dispatch table `support` lacks the
// keys it has.
void note_unknown_operation(py::handle error, py::handle head, py::handle support);

}  // namespace vx::formula
