#include "seams/seam.hpp"

namespace vx::seams {

void broken(const char *dist, const std::string &what, const char *checked, const char *loses) {
    py::object installed = py::str("?");
    try {
        installed = import("importlib.metadata").attr("version")(dist);
    } catch (py::error_already_set &) {  // the message matters more than the release
    }
    raise(PyExc_RuntimeError, str_of(py::str("{} {}: {} (checked with {}); without it {}")
                                         .format(dist, installed, what, checked, loses)));
}

}  // namespace vx::seams
