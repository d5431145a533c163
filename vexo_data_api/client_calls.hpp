// What the chart centre's and the dashboards' functions share: the
// configuration and the requests, read at every call, the replies' types, and
// functions with Python's introspection. Part of the module
// `vexo_data_api.auto`: included by auto.cpp only, before chart_centre.hpp and
// dashboards.hpp.
#pragma once

#include "toolkit/toolkit.hpp"

#include <initializer_list>

namespace vx {
namespace {

const char *const MODULE_NAME = "vexo_data_api.auto";

// One fresh read of the configuration per key: a change between two reads
// takes effect at once.
py::object config(const py::module_ &m, const char *key) {
    return m.attr("_get_global_var")()[key];
}

py::object post(const py::module_ &m, py::handle address, py::handle body, py::handle headers) {
    return m.attr("http")(address, "post_data"_a = body, "headers"_a = headers);
}

// A deletion: {"bussiness_id": ...} posted to the address `urljoin` forms for `path`.
py::object post_id(const py::module_ &m, py::object bussiness_id, const char *path) {
    check_str(bussiness_id, "bussiness_id");
    py::object url = config(m, "url");
    py::object headers = config(m, "headers");
    py::dict body;
    body["bussiness_id"] = bussiness_id;
    return post(m, m.attr("urljoin")(url, path), body, headers);
}

// The reply if it is of type `tp` or None, else TypeError.
py::object expect(py::object reply, PyTypeObject *tp, const char *kind) {
    if (reply.is_none() || Py_TYPE(reply.ptr()) == tp) return reply;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", kind, Py_TYPE(reply.ptr())->tp_name);
    rethrow();
}

// A listing: {"path": ..., "name": ...}, the name only when given, posted to
// the address `address_of(url)` forms; the reply is a list.
template <typename Address>
py::object list_query(const py::module_ &m, py::object path, py::object name, Address address_of) {
    py::object url = config(m, "url");
    py::object headers = config(m, "headers");
    py::dict body;
    body["path"] = path;
    if (!name.is_none() && truthy(name)) body["name"] = name;
    return expect(post(m, address_of(url), body, headers), &PyList_Type, "list");
}

// A module function with Python's introspection (see native_function).
void def_native(py::module_ m, const char *name, py::object impl, std::initializer_list<Param> params,
                py::object result, const char *doc) {
    m.attr(name) = native_function(impl, MODULE_NAME, name, name, params, result, doc);
}

}  // namespace
}  // namespace vx
