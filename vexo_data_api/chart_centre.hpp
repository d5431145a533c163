// The chart centre (/graphcenter2/): charts made from a formula or uploaded as
// a picture, listed and deleted. Part of the module `vexo_data_api.auto`:
// included by auto.cpp only, after client_calls.hpp.
#pragma once

#include "toolkit/toolkit.hpp"

namespace vx {
namespace {

const char *const GRAPH_CREATE_DOC = R"doc(通过自定义公式在图表中心创建图表。

:param path: 目录路径
:param name: 图表名称
:param content: 自定义公式文本
:return: 新图表的 id)doc";

const char *const GRAPH_QUERY_DOC = R"doc(查询图表中心。

:param path: 目录路径
:param name: 图表名称，可选
:return: list)doc";

const char *const GRAPH_DELETE_DOC = R"doc(按 bussiness_id 删除图表中心的图表。

:param bussiness_id: 图表的 bussiness_id（UUID 文本）
:return: str)doc";

const char *const GRAPH_UPLOAD_DOC = R"doc(上传自定义绘图到图表中心。

:param path: 目录路径
:param name: 图表名称
:param base64_str: 图片的 base64 PNG 文本
:return: str)doc";

void register_chart_centre(py::module_ m) {
    // The type objects and None describe each parameter's type, the result type and the defaults
    // for the introspection that `def_native` attaches.
    const py::object none = py::none();
    const py::object str_t = type_object(&PyUnicode_Type);
    const py::object list_t = type_object(&PyList_Type);
    def_native(m, "graph_create",
        py::cpp_function(
            [m](py::object path, py::object name, py::object content) {
                check_str(path, "path");
                check_str(name, "name");
                check_str(content, "content");
                py::object url = config(m, "url");
                py::object headers = config(m, "headers");
                py::object address = m.attr("urljoin")(url, "/graphcenter2/create");
                py::dict body;
                // Every chart is created as a personal entry of the current user; no call here
                // creates a public one.
                body["kind"] = "person";
                body["path"] = path;
                body["name"] = name;
                body["content"] = content;
                // The reply is returned without a type check, unlike the delete and upload calls,
                // which accept only str or None.
                return post(m, address, body, headers);
            },
            py::name("graph_create"), py::arg("path"), py::arg("name"), py::arg("content")),
        {{"path", str_t, {}}, {"name", str_t, {}}, {"content", str_t, {}}}, {}, GRAPH_CREATE_DOC);

    def_native(m, "graph_query",
        py::cpp_function(
            [m](py::object path, py::object name) {
                check_str(path, "path");
                check_str(name, "name", true);
                // The name is optional: None or an empty string lists the whole directory, because
                // `list_query` sends the name only when it is non-empty.
                return list_query(m, path, name, [&](py::object url) { return m.attr("urljoin")(url, "/graphcenter2/query"); });
            },
            py::name("graph_query"), py::arg("path"), py::arg("name") = py::none()),
        {{"path", str_t, {}}, {"name", str_t, none}}, list_t, GRAPH_QUERY_DOC);

    def_native(m, "graph_delete",
        py::cpp_function(
            [m](py::object bussiness_id) {
                // `post_id` checks that the id is a str before anything is sent; a reply that is
                // neither str nor None raises TypeError.
                return expect(post_id(m, bussiness_id, "/graphcenter2/delete"), &PyUnicode_Type, "unicode");
            },
            py::name("graph_delete"), py::arg("bussiness_id")),
        {{"bussiness_id", str_t, {}}}, str_t, GRAPH_DELETE_DOC);

    def_native(m, "graph_upload_user_define",
        py::cpp_function(
            [m](py::object path, py::object name, py::object base64_str) {
                check_str(path, "path");
                check_str(name, "name");
                check_str(base64_str, "base64_str");
                py::object address = m.attr("urljoin")(config(m, "url"), "/graphcenter2/uploaduserdefine");
                py::dict body;
                // Unlike `graph_create`, this body carries no "kind" field.
                body["path"] = path;
                body["name"] = name;
                body["base64_str"] = base64_str;
                py::object headers = config(m, "headers");
                // The reply must be str or None; any other type raises TypeError naming the type
                // received.
                return expect(post(m, address, body, headers), &PyUnicode_Type, "unicode");
            },
            py::name("graph_upload_user_define"), py::arg("path"), py::arg("name"), py::arg("base64_str")),
        {{"path", str_t, {}}, {"name", str_t, {}}, {"base64_str", str_t, {}}}, str_t, GRAPH_UPLOAD_DOC);
}

}  // namespace
}  // namespace vx
