// The package's seam on pandas: chained-assignment counting, isna by exact type, DatabaseError's cause.
#include "seams/pandas.hpp"

#include "seams/checked.hpp"

#include <cmath>
#include <functional>

namespace vx::seams::pandas {

namespace {

// The releases named in every warning and error this file raises.
const char CHECKED[] = "2.2.1 to 3.1.2";

// unchecked until the first check; checking while set_item's check runs, so a set_item reached
// meanwhile assigns without starting another; whole and broken are final, and a check that raises
// goes back to unchecked.
enum class State { unchecked, checking, whole, broken };

void assign(py::handle obj, py::handle key, py::handle value) {
    // A reference of its own, held across PyObject_SetItem: the one more that pandas' reference
    // count needs to see the line `df[key] = value` with `df` a local.
    py::object extra = py::reinterpret_borrow<py::object>(obj);
    // A negative result means Python has an error set, which is rethrown as it stands.
    if (PyObject_SetItem(extra.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The warnings `body` draws, every one recorded.
py::list warnings_of(const std::function<void()> &body) {
    py::module_ warnings = py::module_::import("warnings");
    py::object catcher = warnings.attr("catch_warnings")("record"_a = true);
    py::list caught = catcher.attr("__enter__")();
    // The second callable leaves the context when `body` raises; on success it is left below,
    // keeping what was recorded.
    on_failure(
        [&] {
            // Without "always", a warning already shown once from the same place would go
            // unrecorded, and the check would pass by mistake.
            warnings.attr("simplefilter")("always");
            body();
        },
        [&] { catcher.attr("__exit__")(py::none(), py::none(), py::none()); });
    catcher.attr("__exit__")(py::none(), py::none(), py::none());
    return caught;
}

// A frame whose data a column also holds: pandas 2 warns of chained
// assignment only for such a frame.
State check_assignment() {
    py::object pd = py::module_::import("pandas");
    py::dict columns;
    columns["a"] = py::make_tuple(0.0);
    py::object frame = pd.attr("DataFrame")(columns);
    // Kept alive to the end, so that the frame shares its data with a live column, the only case
    // pandas 2 warns for.
    py::object column = frame["a"];
    py::list caught = warnings_of([&] { assign(frame, py::str("b"), py::float_(1.0)); });
    // No warning at all: the extra reference in assign is enough on this release.
    if (py::len(caught) == 0) return State::whole;
    py::object first = caught[0];
    fallback("pandas",
             "setting a column of a frame held as a local draws " + text_of(first.attr("category").attr("__name__")),
             CHECKED, "every item the package sets draws that warning");
    // The package goes on with broken: set_item still assigns, warning and all.
    return State::broken;
}

// What the checks found, once for the process.
State &assignment_checked() {
    // The slot that checked<> gives under this name is looked up once and kept.
    static State *state = nullptr;  // guarded by the interpreter lock
    if (!state) state = &checked<State>("pandas.assignment");
    return *state;
}

State check_exact_types(py::handle isna) {
    py::module_ dt = py::module_::import("datetime");
    py::list values;
    // One value of each type that operator() passes over, with edge cases of each: -0.0, the empty
    // string, "nan", "NaT", "None", 0, True and False.
    for (py::object v : {py::object(py::float_(1.5)), py::object(py::float_(-0.0)), py::object(py::str("")),
                         py::object(py::str("nan")), py::object(py::str("NaT")), py::object(py::str("None")),
                         py::object(py::int_(0)), py::object(py::bool_(true)), py::object(py::bool_(false)),
                         dt.attr("date")(1970, 1, 1), dt.attr("datetime")(1970, 1, 1)})
        values.append(v);
    // An object array, so that isna judges each value as a Python object and not as a converted
    // dtype.
    py::object array = py::module_::import("numpy").attr("array")(values, "dtype"_a = "object");
    py::object missing = isna(array);
    // Passed when isna takes none of them for missing.
    if (!py::cast<bool>(missing.attr("any")())) return State::whole;
    fallback("pandas",
             "isna takes one of " + text_of(py::repr(values)) + " for missing (" +
                 text_of(py::repr(missing.attr("tolist")())) + ")",
             CHECKED, "isna decides every value Tool.df2list gives: the same results, slower");
    return State::broken;
}

State &exact_types_checked() {
    static State *state = nullptr;  // guarded by the interpreter lock
    if (!state) state = &checked<State>("pandas.exact_types");
    return *state;
}

bool instance_of(py::handle v, const char *module, const char *name) {
    py::object tp = py::module_::import(module).attr(name);
    // PyObject_IsInstance gives -1 with an error set, 1 for an instance and 0 otherwise.
    const int r = PyObject_IsInstance(v.ptr(), tp.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

void set_item(py::handle obj, py::handle key, py::handle value) {
    State &assignment = assignment_checked();
    if (assignment == State::unchecked) {
        assignment = State::checking;
        // on_failure puts the state back to unchecked when the check raises, so the next call
        // checks again.
        assignment = on_failure(check_assignment, [&] { assignment = State::unchecked; });
    }
    // Runs in every state: the check decides only whether a warning was given, never whether the
    // item is set.
    assign(obj, key, value);
}

NeverMissing::NeverMissing(py::handle isna) {
    State &exact_types = exact_types_checked();
    // Unlike set_item's check, this one has no checking state: a check that raises leaves it
    // unchecked, and the constructor raises too.
    if (exact_types == State::unchecked) exact_types = check_exact_types(isna);
    // When the check failed, operator() sends every value to isna.
    on_ = exact_types == State::whole;
    py::module_ dt = py::module_::import("datetime");
    date_ = dt.attr("date");
    datetime_ = dt.attr("datetime");
}

bool NeverMissing::operator()(PyObject *v) const {
    if (!on_) return false;
    // An exact float is decided here except NaN: 1.5 gives true, NaN gives false and goes to isna,
    // which takes it for missing.
    if (PyFloat_CheckExact(v)) return !std::isnan(PyFloat_AS_DOUBLE(v));
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(v));
    // PyLong_CheckExact rejects bool, hence its own test; the type comparisons by identity leave
    // subclasses of date and datetime, such as Timestamp and NaT, to isna.
    return PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) || type == date_.ptr() ||
           type == datetime_.ptr();
}

py::object database_error_cause(py::error_already_set &e, py::handle conn) {
    // Any other error gives None, and the caller lets `e` through.
    if (!e.matches(py::module_::import("pandas.errors").attr("DatabaseError"))) return py::none();
    py::object cause = e.value().attr("__cause__");
    // A `__cause__` of None is no instance, so it goes on to the checks below.
    if (instance_of(cause, "sqlalchemy.exc", "SQLAlchemyError")) return cause;
    // A connection of the driver's own, not SQLAlchemy's: pandas' error is the one there is.
    if (!PyUnicode_Check(conn.ptr()) && !instance_of(conn, "sqlalchemy.engine", "Connection") &&
        !instance_of(conn, "sqlalchemy.engine", "Engine"))
        return py::none();
    // `e` is made the error being handled while the lambda runs, so the RuntimeError from broken
    // has `e` as its context; the lambda never returns.
    return handling(e.value().ptr(), e.trace().ptr(), []() -> py::object {
        broken("pandas", "the DatabaseError of a query through SQLAlchemy has no SQLAlchemy error as its __cause__",
               CHECKED, "a failed query raises pandas' DatabaseError instead of the database's own error");
    });
}

}  // namespace vx::seams::pandas
