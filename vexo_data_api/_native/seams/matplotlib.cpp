// The charts' seam on matplotlib: x limits widened as set_xlim widens them.
#include "seams/matplotlib.hpp"

#include <cmath>

namespace vx::seams::matplotlib {

namespace {

const char CHECKED[] = "3.8.0 to 3.11.2";
const char LOSES[] = "a chart of one row draws with matplotlib's warning about identical limits";

// Every check here that finds matplotlib changed ends in this call, which passes what changed, the
// releases checked and what a chart loses without it.
[[noreturn]] void changed(const std::string &what) { broken("matplotlib", what, CHECKED, LOSES); }

py::object method(py::handle owner, const char *name, const char *what) {
    py::object found = getattr_or(owner, name, py::none());
    if (found.is_none()) changed(std::string(what) + " has no " + name);
    return found;
}

// The number a converted limit stands for; fails when it is not one number.
double number(py::handle v, const char *what) {
    if (PyNumber_Check(v.ptr())) {
        const double d = PyFloat_AsDouble(v.ptr());
        // PyFloat_AsDouble gives -1.0 with an error set on failure, so a genuine -1.0 still
        // returns here.
        if (!(d == -1.0 && PyErr_Occurred())) return d;
        // TypeError or ValueError only mean "not one number" and lead to the report below; any
        // other error propagates as it is.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        PyErr_Clear();
    }
    changed(std::string(what) + " gives " + text_of(py::repr(v)) + ", not one number");
}

}  // namespace

// Gives [first, last] of `index` when their converted values differ. When they are equal (a
// one-row index, say), it gives the pair that the major locator's nonsingular widens that single
// value to.
py::list x_limits(py::handle ax, py::handle index) {
    py::object first = index[py::int_(0)];
    py::object last = index[py::int_(-1)];
    py::object axis = ax.attr("xaxis");
    // Units are set from both ends only when the axis has none yet, so that convert_units can
    // convert the index's values.
    if (!py::cast<bool>(method(axis, "have_units", "XAxis")())) {
        py::list both;
        both.append(first);
        both.append(last);
        method(axis, "update_units", "XAxis")(both);
    }
    // Converted as set_xlim converts them: an array is squeezed.
    py::object convert = method(axis, "convert_units", "XAxis");
    auto converted = [&](py::handle value) {
        py::object v = convert(value);
        return has_attr(v, "squeeze") ? v.attr("squeeze")() : v;
    };
    py::object low = converted(first);
    const double at = number(low, "XAxis.convert_units");
    py::list limits;
    // Different ends: the original values are returned unconverted.
    if (at != number(converted(last), "XAxis.convert_units")) {
        limits.append(first);
        limits.append(last);
        return limits;
    }
    py::object locator = method(axis, "get_major_locator", "XAxis")();
    py::object widened = method(locator, "nonsingular", "the x axis' major locator")(low, low);
    py::object lo, hi;
    // A non-sequence gives -1 with no error; a sequence whose length raises TypeError also counts
    // as not being the pair.
    const Py_ssize_t size = PySequence_Check(widened.ptr()) ? PySequence_Size(widened.ptr()) : -1;
    if (size < 0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();  // no length: not the pair
    }
    if (size == 2) {
        lo = widened[py::int_(0)];
        hi = widened[py::int_(1)];
    }
    // `lo` stays unset unless there were two items. The pair must be numbers with lo < hi that
    // bracket the value; anything else is reported as a changed locator.
    if (!lo || !(number(lo, "the locator's nonsingular") <= at && at <= number(hi, "the locator's nonsingular") &&
                 number(lo, "the locator's nonsingular") < number(hi, "the locator's nonsingular")))
        changed("the x axis' major locator (" + text_of(py::type::of(locator).attr("__name__")) +
                ") no longer widens equal limits: nonsingular gives " + text_of(py::repr(widened)));
    limits.append(lo);
    limits.append(hi);
    return limits;
}

}  // namespace vx::seams::matplotlib
