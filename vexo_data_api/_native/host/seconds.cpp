/*
 * Turns a setting given in seconds into a float, or nullopt for no limit, under a SecondsRule,
 * refusing other types and out-of-range values with one message form; seconds_arg hands the result
 * back as a float or None.
 */
#include "host/seconds.hpp"

#include <cmath>

namespace vx {

void refuse_setting(PyObject *type, const char *takes, py::handle setting) {
    raise_with(type, py::str("{}, not {!r}").format(takes, setting));
}

std::optional<double> seconds_of(py::handle value, const SecondsRule &rule, py::handle shown) {
    if (!shown) shown = value;
    auto refuse = [&](PyObject *type) { refuse_setting(type, rule.takes, shown); };
    if (value.is_none()) {
        if (!rule.no_limit) refuse(PyExc_TypeError);
        return std::nullopt;
    }
    PyNumberMethods *number = Py_TYPE(value.ptr())->tp_as_number;
    // A bool has nb_float but is refused; so is any type without it, such as str.
    if (PyBool_Check(value.ptr()) || !number || !number->nb_float) refuse(PyExc_TypeError);
    double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) rethrow();
        PyErr_Clear();  // an int beyond a float's range
        // An int beyond a float's range becomes ±inf: 10**400 then means no limit where allowed,
        // and is refused otherwise.
        seconds = py::reinterpret_borrow<py::object>(value) > py::int_(0) ? HUGE_VAL : -HUGE_VAL;
    }
    if (std::isnan(seconds) || (rule.above_zero && seconds <= 0)) refuse(PyExc_ValueError);
    if (rule.no_limit && seconds >= NO_LIMIT_FROM) return std::nullopt;
    // Reached only without no_limit, so inf is refused here.
    if (!rule.no_limit && seconds > MOST_WITH_LIMIT) refuse(PyExc_ValueError);
    return seconds;
}

py::object seconds_arg(const std::optional<double> &seconds) {
    if (!seconds) return py::none();
    return py::float_(*seconds);
}

}  // namespace vx
