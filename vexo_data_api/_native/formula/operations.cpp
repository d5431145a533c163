// The table of the formula language's operations, and what is made from it:
// the operations classes and their dispatch tables.
#include "formula/operations.hpp"

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace vx::formula {

namespace {

// The option keys shared by the four operators, which read no option of their own.
const char SERIES_OPTIONS[] = "name, unit, freq, data_source, remove_date";

// One row per operation; a new operation is a new row, its implementation
// (formula.hpp) and its test. The evaluator's dispatch table keeps this order.
// {key, method, operands, options it reads, an example for its note, docstring,
//  implementation, the dry run's own (SAME: the implementation), and a check of
//  the options made before the operand count, where there is one}
constexpr Operation OPERATIONS[] = {
    {"SERIE", "serie", Operands::identifier, "start_date, end_date, name, unit, freq, data_source, remove_date",
     "(SERIE ID000101 (start_date 20200101))", "Fetch one series through the configured data service.",
     fetch_serie, {placeholder_serie, "A placeholder series; the configured data service is built, not called."}},
    {"RESAMPLE", "resample", Operands::one_series, "freq (W, M or Y), name, unit, data_source",
     "(RESAMPLE (SERIE ID000101) (freq M))", "Last value of each week, month or year (freq W, M, Y).", resample, SAME,
     check_frequency},
    {"SHIFT", "shift", Operands::one_series, "period (rows), name, unit, freq, data_source",
     "(SHIFT (SERIE ID000101) (period 1))", "Values moved by `period` rows.", shift, SAME},
    {"MA", "ma", Operands::one_series, "window (rows), name, unit, freq, data_source",
     "(MA (SERIE ID000101) (window 3))", "Mean of `window` consecutive rows.", ma,
     {only_operand, "The only operand, unchanged."}},
    {"+", "op_add", Operands::two_or_more, SERIES_OPTIONS, "(+ (SERIE ID000101) (SERIE ID000102) 1)",
     "Left fold of the operands with the operator; the options apply to the result.", op_add, SAME},
    {"-", "op_sub", Operands::one_or_more, SERIES_OPTIONS, "(- (SERIE ID000101) (SERIE ID000102))",
     "Negation of one operand, else the left fold with -.", op_sub, SAME},
    {"*", "op_mul", Operands::two_or_more, SERIES_OPTIONS, "(* 1.65 (SERIE ID000101))",
     "Left fold of the operands with the operator; the options apply to the result.", op_mul, SAME},
    {"/", "op_div", Operands::two_or_more, SERIES_OPTIONS, "(/ (SERIE ID000101) 0.92)",
     "Left fold of the operands with the operator; the options apply to the result.", op_div, SAME},
};

// Checked at compile time for each key: an empty key fails, and every character must be an ASCII
// letter, a digit or one of WORD_PUNCTUATION. For example, "+" passes through the punctuation loop
// and "MA" through the letter test.
constexpr bool is_word(const char *key) {
    if (!*key) return false;
    for (; *key; ++key) {
        const char c = *key;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        for (const char *p = WORD_PUNCTUATION; *p && !ok; ++p) ok = c == *p;
        if (!ok) return false;
    }
    return true;
}

// A key of other characters could be written in a formula only in quotes: the
// build fails on it, naming the row (KeyIsAWord<row>).
template <std::size_t Row>
struct KeyIsAWord {
    // The assertion sits in a template on the row index, so a failing key names its row in the
    // build error.
    static_assert(is_word(OPERATIONS[Row].key), "an operation's key is ASCII letters, digits and WORD_PUNCTUATION");
    static constexpr bool value = true;
};
template <std::size_t... Row>
constexpr bool keys_are_words(std::index_sequence<Row...>) {
    // The fold instantiates KeyIsAWord for every row, so each row's static_assert is evaluated.
    return (KeyIsAWord<Row>::value && ...);
}
static_assert(keys_are_words(std::make_index_sequence<std::size(OPERATIONS)>()));

}  // namespace

// Only one_series (exactly one operand) and two_or_more (more than one) are checked here;
// identifier and one_or_more rows pass without any check.
void check_operand_count(Operands operands, py::handle data_list) {
    if (operands == Operands::one_series) assert_that(length(data_list) == 1);
    if (operands == Operands::two_or_more) assert_that(length(data_list) > 1);
}

// A key that is not a str returns nullptr before any comparison. Otherwise the rows are scanned in
// table order and the first row whose key compares equal under Python == is returned.
const Operation *find_operation(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return nullptr;
    for (const Operation &op : OPERATIONS)
        if (py::reinterpret_borrow<py::object>(key).equal(py::str(op.key))) return &op;
    return nullptr;
}

py::object define_operations(py::module_ m, const char *name, Walk walk, const char *doc) {
    py::object cls = define_class(m, name, {}, {}, doc);
    const Ops ops{m, name};
    // The class method is given the qualified name "<name>.parse", for example "Calculate.parse".
    const std::string module = py::str(m.attr("__name__")), qualname = std::string(name) + ".parse";
    def_parse(cls, module.c_str(), qualname.c_str());
    def_helpers(cls, ops);
    for (const Operation &op : OPERATIONS) {
        // The dry run's own implementation and docstring are used only when walking dry and the
        // row has one. SAME carries nullptr, so it falls back to the evaluator's implementation
        // and docstring.
        const bool own = walk == Walk::dry_run && op.dry_run.impl;
        const Impl impl = own ? op.dry_run.impl : op.evaluate;
        const char *method_doc = own ? op.dry_run.doc : op.doc;
        if (op.operands == Operands::identifier) {
            def_static(
                cls, op.method,
                [ops, impl](py::object morvik_id, py::object option) {
                    check_str(morvik_id, "morvik_id");
                    check_dict(option, "option");
                    return impl(ops, morvik_id, option);
                },
                py::arg("morvik_id"), py::arg("option"), method_doc);
        } else {
            def_static(
                cls, op.method,
                [ops, impl, &op](py::object data_list, py::object option) {
                    check_list(data_list, "data_list");
                    check_dict(option, "option", true);
                    // The option check runs before the operand count. For example, a RESAMPLE with
                    // a bad freq reports the frequency even when its operand count is also wrong.
                    if (op.before_count) op.before_count(option);
                    // Only after both checks does the implementation receive the operands and
                    // options.
                    check_operand_count(op.operands, data_list);
                    return impl(ops, data_list, option);
                },
                py::arg("data_list"), py::arg("option") = py::none(), method_doc);
        }
    }
    return cls;
}

py::dict support_table(py::object cls, Walk walk) {
    py::dict table;
    std::vector<const Operation *> passed_through;
    for (const Operation &op : OPERATIONS) {
        // Dry-run rows that pass their operand through unchanged, here MA, are held back and
        // inserted last. Because dicts keep insertion order, the dry run's table ends with them:
        // SERIE, RESAMPLE, SHIFT, +, -, *, /, MA.
        if (walk == Walk::dry_run && op.dry_run.impl == only_operand)
            passed_through.push_back(&op);
        else
            table[op.key] = cls.attr(op.method);
    }
    for (const Operation *op : passed_through) table[op->key] = cls.attr(op->method);
    return table;
}

py::str operation_usage(const Operation &op) {
    const char *takes = "";
    switch (op.operands) {
        case Operands::identifier: takes = "an identifier"; break;
        case Operands::one_series: takes = "one series"; break;
        case Operands::one_or_more: takes = "one or more series or numbers"; break;
        case Operands::two_or_more: takes = "two or more series or numbers"; break;
    }
    // For MA this gives "MA takes one series, then the options window (rows), name, unit, freq,
    // data_source: (MA (SERIE ID000101) (window 3))". The switch covers all four Operands values,
    // so takes stays empty only for a value outside the enum.
    return py::str(std::string(op.key) + " takes " + takes + ", then the options " + op.options + ": " + op.example);
}

}  // namespace vx::formula
