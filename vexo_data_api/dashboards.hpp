// The dashboard service (/officetemplate/): the dashboard elements, and
// dashboards made of rows of them (dashboard_layout.hpp), listed and deleted.
// Part of the module `vexo_data_api.auto`: included by auto.cpp only, after
// client_calls.hpp.
#pragma once

#include "dashboard_layout.hpp"

namespace vx {
namespace {

// Each call draws a fresh uuid4 from the module's `uuid` attribute and turns it into a string, so
// no two elements built share an id.
py::object new_id(const py::module_ &m) { return py::str(m.attr("uuid").attr("uuid4")()); }

// An element's `value`: a new id, its kind, its display properties, placed at the origin.
py::dict element_value(const py::module_ &m, const char *name, py::dict props, long height) {
    // Every element starts at the origin with width WIDTH, and layout later overwrites left and
    // top. In a row holding a title and then an image, the image's left is 0 + 500 = 500.
    py::dict value;
    value["id"] = new_id(m);
    value["name"] = name;
    value["propsData"] = props;
    value["left"] = 0;
    value["top"] = 0;
    value["width"] = WIDTH;
    value["height"] = height;
    return value;
}

const char *const DASHBOARD_CREATE_DOC = R"doc(创建看板，按行模式自动排版。

:param path: 目录路径
:param name: 看板名称
:param element_lst: 看板元素列表的列表，每个内层列表是一行，从左到右排列
:return: str)doc";

const char *const DASHBOARD_QUERY_DOC = R"doc(查询看板；不传 path 和 name 时返回个人空间下的所有看板。

:param path: 目录路径，可选
:param name: 看板名称，可选
:return: list)doc";

const char *const DASHBOARD_DELETE_DOC = R"doc(按 bussiness_id 删除看板。

:param bussiness_id: 看板的 bussiness_id
:return: str)doc";

const char *const TITLE_DOC = "看板的文本元素，格式同文档模板中的 V7Title5。";
const char *const TITLE_INIT_DOC = R"doc(由 title 创建一个 V7Title5。

:param title: 标题文本)doc";

const char *const IMG_DOC = R"doc(看板的图片元素。图片有两种指定方式：

1. 图表中心的 bussiness_id：个人图表和公共图表都可以；用 graph_upload_user_define 上传的图片由上传者自行维护；
2. 自定义公式 grammar：不经过图表中心，由看板服务直接绘制。

bussiness_id 和 grammar 都是可选的，两者都提供时优先使用 grammar。)doc";
const char *const IMG_INIT_DOC = R"doc(创建看板的图片元素。

:param title: 标题
:param bussiness_id: 图表中心的 bussiness_id
:param grammar: 自定义公式)doc";

// Both classes derive from DashboardElement and keep their dict in the attribute `value`, which
// layout and add_param reach through `.attr("value")` on each row item.
void register_dashboard_elements(py::module_ m) {
    const py::object none = py::none();
    const py::object str_t = type_object(&PyUnicode_Type);
    py::object element = define_class(m, "DashboardElement");

    py::object title_cls = define_class(m, "DashboardV7Title5", {element}, {}, TITLE_DOC);
    title_cls.attr("__init__") = native_function(
        py::cpp_function(
            [m](py::object self, py::object title) {
                check_str(title, "title");
                py::dict props;
                props["content"] = title;
                // A title is TITLE_HEIGHT (30) tall. In a row of a title and an image, the next
                // row starts 340 lower, at the image's bottom, because layout keeps the tallest
                // bottom.
                self.attr("value") = element_value(m, "V7Title5", props, TITLE_HEIGHT);
            },
            py::name("DashboardV7Title5"), py::arg("self"), py::arg("title")),
        MODULE_NAME, "__init__", "DashboardV7Title5.__init__", {{"self", {}, {}}, {"title", str_t, {}}}, none, TITLE_INIT_DOC);

    py::object img_cls = define_class(m, "DashboardImg1", {element}, {}, IMG_DOC);
    img_cls.attr("__init__") = native_function(
        py::cpp_function(
            [m](py::object self, py::object title, py::object bussiness_id, py::object grammar) {
                check_str(title, "title");
                check_str(bussiness_id, "bussiness_id", true);
                check_str(grammar, "grammar", true);
                // An empty string counts as not given, since truthy fails on it. An image with an
                // empty grammar therefore falls back to bussiness_id. With neither given, the
                // constructor raises before `value` is set.
                py::dict props;
                props["title"] = title;
                // The formula wins: the service draws it without the chart centre.
                if (!grammar.is_none() && truthy(grammar))
                    props["gramContent"] = grammar;
                else if (!bussiness_id.is_none() && truthy(bussiness_id))
                    props["bussinessId"] = bussiness_id;
                else
                    raise_plain("must provide grammar or bussiness_id");
                // The name "Img1" is what add_param matches. An untouched image has height 340 and
                // width 500, so its param gets height 340/340 = 1.0 and width 500/500 = 1.0.
                self.attr("value") = element_value(m, "Img1", props, HEIGHT);
            },
            py::name("DashboardImg1"), py::arg("self"), py::arg("title"), py::arg("bussiness_id") = py::none(),
            py::arg("grammar") = py::none()),
        MODULE_NAME, "__init__", "DashboardImg1.__init__",
        {{"self", {}, {}}, {"title", str_t, {}}, {"bussiness_id", str_t, none}, {"grammar", str_t, none}}, none,
        IMG_INIT_DOC);
}

void register_dashboard_operations(py::module_ m) {
    const py::object none = py::none();
    const py::object str_t = type_object(&PyUnicode_Type);
    const py::object List = m.attr("List");
    def_native(m, "dashboard_create",
        py::cpp_function(
            [m](py::object path, py::object name, py::object element_lst) {
                check_str(path, "path");
                check_str(name, "name");
                check_list(element_lst, "element_lst");
                // The log is declared outside both lambdas, so the lambda passed to on_failure
                // reaches every write that layout and add_param made into the caller's element
                // mappings.
                UndoLog log;
                py::object content = seams::on_failure(
                    [&] {
                        Place at;
                        std::vector<Place> places;
                        py::list placed;
                        // `at` is updated before each read, so a failure while reading is tagged
                        // with the row or element being read. It keeps -1 only while no row has
                        // been reached yet, and then no note is added.
                        try {
                            placed = layout(py::reinterpret_borrow<py::list>(element_lst), log, at, places);
                            add_param(placed, log, at, places);
                        } catch (py::error_already_set &e) {
                            if (is_exception(e) && at.row >= 0)
                                compose_note(e.value(), [&] { add_note(e.value(), at.note()); });
                            throw;
                        }
                        // json.dumps runs outside the try, so a failure here gets no place note.
                        // It dumps the caller's own `value` dicts with their top, left and param
                        // already written. Those writes stay in the elements once this succeeds.
                        return m.attr("json").attr("dumps")(placed);
                    },
                    [&] { log.undo(); });
                // The configuration is read only once the content is built, so a layout that fails
                // sends no request.
                py::object url = config(m, "url");
                py::object headers = config(m, "headers");
                py::dict body;
                body["kind"] = "person";
                body["type"] = "png";
                body["path"] = path;
                body["name"] = name;
                body["content"] = content;
                // Plain concatenation, unlike the chart-centre addresses.
                py::object address = url + py::str("/officetemplate/add");
                // The reply must be a str. Any other type makes expect raise, even though the
                // request itself succeeded.
                return expect(post(m, address, body, headers), &PyUnicode_Type, "unicode");
            },
            py::name("dashboard_create"), py::arg("path"), py::arg("name"), py::arg("element_lst")),
        {{"path", str_t, {}}, {"name", str_t, {}}, {"element_lst", List, {}}}, str_t, DASHBOARD_CREATE_DOC);

    def_native(m, "dashboard_query",
        py::cpp_function(
            [m](py::object path, py::object name) {
                check_str(path, "path", true);
                check_str(name, "name", true);
                // The optional path and name go to list_query unchanged. Only the address builder
                // is particular to dashboards.
                return list_query(m, path, name, [](py::object url) { return url + py::str("/officetemplate/query"); });
            },
            py::name("dashboard_query"), py::arg("path") = py::none(), py::arg("name") = py::none()),
        {{"path", str_t, none}, {"name", str_t, none}}, List, DASHBOARD_QUERY_DOC);

    // Deletion posts the id to the delete2 address through post_id. No return type is declared for
    // it, unlike create and query.
    def_native(m, "dashboard_delete",
        py::cpp_function(
            [m](py::object bussiness_id) { return post_id(m, bussiness_id, "/officetemplate/delete2"); },
            py::name("dashboard_delete"), py::arg("bussiness_id")),
        {{"bussiness_id", str_t, {}}}, {}, DASHBOARD_DELETE_DOC);
}

}  // namespace
}  // namespace vx
