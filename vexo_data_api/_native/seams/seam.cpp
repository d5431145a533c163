// What a seam raises or warns when an internal it relies on is missing or changed.
#include "seams/seam.hpp"

namespace vx::seams {

std::string text(const char *dist, const std::string &what, const char *checked, const char *loses) {
    py::object installed = py::str("?");
    try {
        installed = py::module_::import("importlib.metadata").attr("version")(dist);
    } catch (py::error_already_set &) {  // the message matters more than the release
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

}  // namespace vx::seams
