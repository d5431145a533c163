// What a seam raises or warns when an internal it relies on is missing or changed.
#include "seams/seam.hpp"

#include "seams/cpython_frames.hpp"

#include <unordered_set>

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

namespace {

// Where the frames of `package`'s own code lie: its folder; "" for the interpreter.
std::string folder_of(const char *package) {
    if (!package) return "";
    py::module_ path = py::module_::import("os.path");
    py::object file = py::module_::import(package).attr("__file__");
    return text_of(path.attr("join")(path.attr("dirname")(path.attr("abspath")(file)), ""));
}

// The error raised in the code of `folder`, or with no frame at all, as was
// every error in its chain. The error's own traceback is the one caught (3.10
// and 3.11 set it on the error only once Python code catches it). A chain
// that leads back to an error already seen ends there, as traceback's does.
bool raised_within(const py::error_already_set &error, const std::string &folder) {
    py::object os_path = py::module_::import("os.path");
    py::object e = error.value(), trace = error.trace() ? error.trace() : py::none();
    std::unordered_set<PyObject *> seen;  // the chain keeps them alive
    while (seen.insert(e.ptr()).second) {
        py::object file = cpython::innermost_file(trace);
        if (!file.is_none() && (folder.empty() || text_of(os_path.attr("abspath")(file)).rfind(folder, 0) != 0))
            return false;
        PyObject *next = PyException_GetCause(e.ptr());
        if (!next) next = PyException_GetContext(e.ptr());
        if (!next) return true;
        e = py::reinterpret_steal<py::object>(next);
        PyObject *tb = PyException_GetTraceback(e.ptr());
        trace = tb ? py::reinterpret_steal<py::object>(tb) : py::none();
    }
    return true;
}

}  // namespace

py::object failure_of(const char *package, const std::function<void()> &probe) {
    try {
        probe();
        return py::none();
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception) && raised_within(e, folder_of(package))) return e.value();
        throw;
    }
}

}  // namespace vx::seams
