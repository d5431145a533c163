// The platform request's seam on requests: the pool managers of an adapter, the body of a reply and
// how a read of it that timed out is reported.
#include "seams/requests.hpp"

namespace vx::seams::requests {

namespace {

const char *const CHECKED = "2.31.0 to 2.34.2";

}  // namespace

py::object pool_manager(py::handle adapter) {
    py::object manager = getattr_or(adapter, "poolmanager", py::none());
    if (manager.is_none())
        broken("requests", "HTTPAdapter has no poolmanager", CHECKED,
               "a platform request can neither close its connections nor end at its deadline");
    return manager;
}

// The replacement reaches the adapter through a weak reference: a closure's
// captures are invisible to the garbage collector, and it is stored on the
// adapter itself.
void on_proxy_manager(py::object adapter, std::function<void(py::object)> made) {
    py::object make = getattr_or(py::type::of(adapter), "proxy_manager_for", py::none());
    if (make.is_none() || !PyDict_Check(getattr_or(adapter, "proxy_manager", py::none()).ptr()))
        broken("requests", "HTTPAdapter has no proxy_manager_for and proxy_manager", CHECKED,
               "a platform request through a proxy can neither close its connections nor end at its deadline");
    py::weakref self(adapter);
    adapter.attr("proxy_manager_for") = py::cpp_function([make, self, made](py::object proxy, py::kwargs kwargs) {
        py::object live = self();
        const bool fresh = !py::dict(live.attr("proxy_manager")).contains(proxy);
        py::object manager = make(live, proxy, **kwargs);
        if (fresh) made(manager);
        return manager;
    });
}

void keep_content(py::handle reply, py::handle body) {
    if (has_attr(reply, "_content")) {
        reply.attr("_content") = body;
        if (py::object(reply.attr("content")).is(body)) return;
    }
    broken("requests", "Response keeps its body elsewhere than in _content", CHECKED,
           "a reply's size cannot be bounded while it is read");
}

bool read_timed_out(const py::error_already_set &e) {
    if (!e.matches(py::module_::import("requests.exceptions").attr("ConnectionError"))) return false;
    py::tuple args = e.value().attr("args");
    return args.size() == 1 &&
           py::isinstance(args[0], py::module_::import("urllib3.exceptions").attr("ReadTimeoutError"));
}

void raise_read_timeout(const py::error_already_set &e) {
    py::object type = py::module_::import("requests.exceptions").attr("ReadTimeout");
    py::object error = e.value();
    py::object timeout = type(*error.attr("args"), "request"_a = error.attr("request"),
                              "response"_a = error.attr("response"));
    PyErr_SetObject(type.ptr(), timeout.ptr());
    throw py::error_already_set();
}

}  // namespace vx::seams::requests
