// The table of the formula language's operations: each operation declared in
// one row (key, method, operands, options, note text, implementations), from
// which the evaluator's and the dry run's classes and dispatch tables, the
// walk and the notes are made.
#pragma once

#include "formula/formula.hpp"

namespace vx::formula {

// What an operation takes after its key: the SERIE form takes an identifier;
// the others take operands (series, numbers, nested operations). The class's
// method asserts the count before the implementation runs, bare as `assert`
// is (skipped under -O): one_series exactly one, two_or_more more than one;
// one_or_more asserts none (an empty list fails on its first operand).
enum class Operands { identifier, one_series, one_or_more, two_or_more };

// The two walks of a formula: the evaluator fetches and computes; the dry run
// walks on placeholder series.
enum class Walk { evaluate, dry_run };

// An implementation: (ops, the identifier or the list of operands, the
// options dict or None), its arguments' types and its operand count already
// checked.
using Impl = py::object (*)(const Ops &, py::object, py::object);

// A check of the options that an operation makes before its operand count.
using OptionCheck = void (*)(py::handle option);

// What a formula word holds besides ASCII letters and digits (the reader's
// words); an operation's key is such a word, so that it is written unquoted.
inline constexpr char WORD_PUNCTUATION[] = "-./_:*+=";

// The dry run's own implementation of an operation and its docstring.
struct DryRun {
    Impl impl;  // nullptr: the evaluator's
    const char *doc;
};
// The dry run computes the operation as the evaluator does.
inline constexpr DryRun SAME{nullptr, nullptr};

struct Operation {
    const char *key;       // the formula's head: (KEY operand ... (option value) ...)
    const char *method;    // the static method of Calculate and CalculateMock
    Operands operands;
    const char *options;   // the option keys it reads, as the note lists them
    const char *example;   // a node of it, in the note on its failures
    const char *doc;       // the method's docstring
    Impl evaluate;
    DryRun dry_run;
    OptionCheck before_count = nullptr;
};

// The rows themselves are OPERATIONS in operations.cpp.

// The operand count's assertion that the class's method makes (none under -O).
void check_operand_count(Operands operands, py::handle data_list);

// The row whose key equals `key`; nullptr when none does.
const Operation *find_operation(py::handle key);

// The class `name` on `m` with every operation of the table as a static
// method (the walk's own implementation where it has one), after the methods
// that are not in the table: parse, handle_num_op, init_data, adjust_with_option.
py::object define_operations(py::module_ m, const char *name, Walk walk, const char *doc);

// The dispatch table from key to the class's method. The dry run lists the
// operations it passes through (its operand unchanged) after the others.
py::dict support_table(py::object cls, Walk walk);

// "KEY takes ..., then the options ...: (example)", for the row of `key`.
py::str operation_usage(const Operation &op);

}  // namespace vx::formula
