#include "seams/requests.hpp"

namespace vx::seams::requests {

namespace {

const char *const CHECKED = "2.31.0 to 2.34.2";

}  // namespace

py::object pool_manager(py::handle adapter) {
    py::object manager = py::getattr(adapter, "poolmanager", py::none());
    if (manager.is_none())
        broken("requests", "HTTPAdapter has no poolmanager", CHECKED,
               "a platform request can neither close its connections nor end at its deadline");
    return manager;
}

void keep_content(py::handle reply, py::handle body) {
    if (py::hasattr(reply, "_content")) {
        reply.attr("_content") = body;
        if (py::object(reply.attr("content")).is(body)) return;
    }
    broken("requests", "Response keeps its body elsewhere than in _content", CHECKED,
           "a reply's size cannot be bounded while it is read");
}

}  // namespace vx::seams::requests
