// What the package relies on of pandas beyond its documented interface.
#pragma once

#include "seams/seam.hpp"

namespace vx::seams::pandas {

// obj[key] = value as the same line of Python does it.
// Touches: pandas' chained-assignment check in DataFrame.__setitem__ and
// Series.__setitem__, which counts the references to the object
// (sys.getrefcount) and warns when there are as few as an assignment to a
// temporary has. A call from C++ holds one fewer than the line `df[key] =
// value` with `df` a local, so one more is held over the call.
// Checked with: 2.2.1 to 3.1.2, and once a process, at the first call: a
// column set on a frame held as a local here must draw no warning.
// Without it: pandas warns of chained assignment (pandas 3's
// ChainedAssignmentError, pandas 2's FutureWarning) at every item the package
// sets, an error where warnings are errors; the check warns so with a
// RuntimeWarning, once, and the package goes on.
void set_item(py::handle obj, py::handle key, py::handle value);

// Touches: which values pandas.isna takes for missing: never a value of
// exactly float (but NaN), str, int, bool, datetime.date or datetime.datetime
// (subclasses, such as pandas' Timestamp and NaT, are not such values).
// Gives: Tool.df2list decides those values itself, without an object array
// for isna (a frame of dates and text then costs no more than its floats).
// Checked with: 2.2.1 to 3.1.2, and once a process, at the first use, on
// values of each type.
// Without it: isna decides every value, with the same results, slower; the
// check warns so with a RuntimeWarning, once.
class NeverMissing {
public:
    // `isna` is the function that decides the other values.
    explicit NeverMissing(py::handle isna);

    // True for a value that isna would not take for missing; false when isna
    // must decide.
    bool operator()(PyObject *v) const;

private:
    bool on_;
    py::object date_, datetime_;
};

// Touches: pandas.errors.DatabaseError, which pandas 3 raises for a query that
// fails through SQLAlchemy, with SQLAlchemy's error (the database's own) as its
// __cause__; pandas 2 lets that error through.
// Gives: that error, for `e` raised by pandas' read_sql over `conn`; None when
// `e` is no such DatabaseError (the caller lets `e` through).
// Checked with: 2.2.1 to 3.1.2.
// Without it: a failed query raises pandas' DatabaseError instead of the
// database's own error. A DatabaseError of a query through SQLAlchemy whose
// cause is no SQLAlchemy error raises RuntimeError naming the release, with
// `e` as its context.
py::object database_error_cause(py::error_already_set &e, py::handle conn);

}  // namespace vx::seams::pandas
