// Which series without rows a failed step took, for the line of its note that
// names it: only where the step read that series' rows, not where what the
// caller wrote beside it failed first.
#include "formula/notes.hpp"

#include <cstring>

namespace vx::formula {

namespace {

// Whether `op` on `operands` under `option` got as far as reading its operand's
// rows: only the transforms of one series read them as a frame (the four
// operators take a series without rows, the HTTP data service's empty list too,
// as an empty frame), once their own check, their operand count and the rows
// that MA and SHIFT count have passed.
bool reads_rows(const Operation &op, py::handle operands, py::handle option) {
    if (op.operands != Operands::one_series || length(operands) == 0) return false;
    try {
        if (op.before_count) op.before_count(option);
        check_operand_count(op.operands, operands);
        if (std::strcmp(op.key, "MA") == 0) rows_option(option, "window");
        if (std::strcmp(op.key, "SHIFT") == 0) rows_option(option, "period");
    } catch (py::error_already_set &e) {
        // what the caller wrote fails before the rows are read
        if (!reading_error(e) && !e.matches(PyExc_AssertionError)) throw;
        return false;
    }
    return true;
}

// The remove_date text of `option` reads as dates: taking them out of the
// rows is what failed.
bool remove_dates_read(const Ops &ops, py::handle option) {
    if (!contains(option, py::str("remove_date"))) return false;
    try {
        remove_dates(ops, option[py::str("remove_date")]);
    } catch (py::error_already_set &e) {
        if (!reading_error(e) && !e.matches(PyExc_OverflowError)) throw;
        return false;
    }
    return true;
}

}  // namespace

py::object rowless_operand(const Operation &op, py::handle operands, py::handle option) {
    if (!reads_rows(op, operands, option)) return py::none();
    py::object operand = at(operands, 0);  // the one it reads, under -O too
    if (getattr_or(operand, "df", py::none()).is_none() || rows_of(operand) != 0) return py::none();
    py::str note = py::str("{} cannot work on a series without rows: operand 1 ({!r}) has none")
                       .format(op.key, operand.attr("name"));
    py::object why = getattr_or(operand, WHY_EMPTY, py::none());
    return PyUnicode_Check(why.ptr()) ? py::str("{}: {}").format(note, why) : note;
}

void note_rowless_fetch(py::handle error, const Ops &ops, py::handle ident, py::handle start, py::handle end,
                        py::handle frame, py::handle option, py::handle entry) {
    compose_note(error, [&] {
        if (length_or_none(frame) != 0 || !remove_dates_read(ops, option)) return;
        add_note(error, py::str("SERIE's remove_date cannot work on a series without rows: {}")
                            .format(no_rows_fetched(ident, start, end, entry)));
    });
}

}  // namespace vx::formula
