// Calendar dates as day numbers (see dates.hpp).
#include "host/dates.hpp"

#include <datetime.h>
#include <pybind11/numpy.h>

#include <algorithm>

namespace vx::dates {

namespace {

// The type is looked up once and its reference is never dropped. calendar_days compares by exact
// type, so subclasses such as datetime.datetime do not match.
PyTypeObject *date_type() {
    static PyObject *type = import_from("datetime", "date").release().ptr();  // outlives teardown
    return reinterpret_cast<PyTypeObject *>(type);
}

PyDateTime_CAPI *datetime_api() {
    // PyDateTime_IMPORT sets PyDateTimeAPI; it stays null, with the import's error set, when
    // loading fails.
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
    return PyDateTimeAPI;
}

}  // namespace

std::optional<std::vector<int64_t>> calendar_days(py::handle values) {
    if (!py::str(values.attr("dtype")).equal(py::str("object"))) return std::nullopt;
    // The objects themselves, read in place: no list of a million references.
    auto items = py::array::ensure(values.attr("to_numpy")(), py::array::c_style);
    // py::array::ensure gives a null array on failure. C order makes the data one contiguous run
    // of object pointers. An empty column gives an empty vector, not nullopt.
    if (!items || items.ndim() != 1 || items.dtype().kind() != 'O') return std::nullopt;
    PyTypeObject *date = date_type();
    PyObject *const *v = static_cast<PyObject *const *>(items.data());
    const auto n = static_cast<size_t>(items.shape(0));
    std::vector<int64_t> days(n);
    for (size_t i = 0; i < n; ++i) {
        // A single None, float NaN or datetime anywhere gives nullopt for the whole column.
        if (Py_TYPE(v[i]) != date) return std::nullopt;
        days[i] = days_from_civil(PyDateTime_GET_YEAR(v[i]), PyDateTime_GET_MONTH(v[i]), PyDateTime_GET_DAY(v[i]));
    }
    return days;
}

bool all_distinct(const std::vector<int64_t> &days) {
    // A strictly increasing sequence, or an empty one, is distinct without sorting. For example,
    // [3, 1, 2] falls through and its sorted copy [1, 2, 3] is checked for equal neighbours.
    if (std::adjacent_find(days.begin(), days.end(), std::greater_equal<int64_t>()) == days.end()) return true;
    std::vector<int64_t> sorted(days);
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

py::object dates_of_days(py::handle days) {
    auto given = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(days);
    if (!given) throw py::error_already_set();
    PyDateTime_CAPI *api = datetime_api();
    const py::ssize_t n = given.size();
    py::array out(py::dtype("O"), std::vector<py::ssize_t>{n});
    PyObject **slot = static_cast<PyObject **>(out.mutable_data());
    const int64_t *day = given.data();
    for (py::ssize_t i = 0; i < n; ++i) {
        // Civil date of a day number: the inverse of days_from_civil.
        const int64_t z = day[i] + 719468;
        // Subtracting 146096 makes the truncating division round down for negative z.
        const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
        const int64_t doe = z - era * 146097;
        const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const int64_t mp = (5 * doy + 2) / 153;
        // mp counts months from March, so mp 10 and 11 are January and February of the next year.
        const int d = int(doy - (153 * mp + 2) / 5 + 1), m = int(mp < 10 ? mp + 3 : mp - 9);
        const int y = int(yoe + era * 400 + (m <= 2));
        PyObject *date = api->Date_FromDate(y, m, d, api->DateType);
        if (!date) throw py::error_already_set();
        Py_XDECREF(slot[i]);  // numpy fills a new object array with None
        slot[i] = date;
    }
    return std::move(out);
}

}  // namespace vx::dates
