// What a seam raises or warns when an internal it relies on is missing or changed.
#include "seams/seam.hpp"

namespace vx::seams {

std::string text(const char *dist, const std::string &what, const char *checked, const char *loses) {
    py::object installed = py::str("?");
    try {
        installed = py::module_::import("importlib.metadata").attr("version")(dist);
    } catch (py::error_already_set &e) {  // not installed as a distribution: the message matters more
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return text_of(py::str("{} {}: {} (checked with {}); without it {}").format(dist, installed, what, checked, loses));
}

void broken(const char *dist, const std::string &what, const char *checked, const char *loses) {
    PyErr_SetString(PyExc_RuntimeError, text(dist, what, checked, loses).c_str());
    throw py::error_already_set();
}

void fallback(const char *dist, const std::string &what, const char *checked, const char *loses) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text(dist, what, checked, loses).c_str(), 1) < 0)
        throw py::error_already_set();
}

py::object failure_of(const std::function<void()> &probe) {
    auto alike = [](const py::error_already_set &a, const py::error_already_set &b) {
        return a.type().is(b.type()) && text_of(a.value()) == text_of(b.value());
    };
    try {
        probe();
        return py::none();
    } catch (py::error_already_set &first) {
        if (!first.matches(PyExc_Exception)) throw;
        try {
            probe();
        } catch (py::error_already_set &again) {
            if (again.matches(PyExc_Exception) && alike(again, first)) return again.value();
            throw;
        }
        throw;  // the library works: the first came from elsewhere
    }
}

}  // namespace vx::seams
