// Research-platform client: the chart centre (/graphcenter2/) and the
// dashboard service (/officetemplate/), with the dashboard elements and their
// row layout (dashboard_layout.hpp).
//
// `_get_global_var`, `urljoin`, `http`, `uuid` and `json` are module
// attributes looked up at every call, so that rebinding one on the module
// changes what the next call uses. The configuration's headers carry the
// platform token: nothing here puts them into a message or a repr.
#include "dashboard_layout.hpp"

using namespace vx;

namespace {

const char *const MODULE_NAME = "vexo_data_api.auto";

// ---------------------------------------------------------------------------
// Configuration and requests.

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

py::object new_id(const py::module_ &m) { return py::str(m.attr("uuid").attr("uuid4")()); }

// An element's `value`: a new id, its kind, its display properties, placed at the origin.
py::dict element_value(const py::module_ &m, const char *name, py::dict props, long height) {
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

// ---------------------------------------------------------------------------
// Documentation.

const char *const MODULE_DOC = R"doc(研究平台客户端：图表中心与看板。

图表中心和看板中的条目由 类型（个人/公共）+ 用户 + path（目录路径）+ name 唯一确定；
本模块只操作当前用户的个人条目（kind 为 "person"）。条目保存后用平台分配的 bussiness_id 定位。

用法一：用自己的 pyplot 代码绘图，把当前图转成 base64 文本，上传到图表中心。
上传的图片之后只能由同一用户修改。

    import matplotlib.pyplot as plt
    from vexo_data_api.chart import chart_save_current_plt_to_base64_str
    from vexo_data_api.auto import graph_upload_user_define

    plt.plot([1, 2, 3], [3, 1, 2])
    base64_str = chart_save_current_plt_to_base64_str()
    graph_upload_user_define("/我的图表", "自定义图", base64_str)

用法二：在同一目录下用公式批量创建图表，每个期货指数一张。

    from vexo_data_api.auto import graph_create

    for code in ["cu_index", "al_index", "zn_index"]:
        graph_create("/期货指数", code, "(UNVAR (SERIE %s:close))" % code)

用法三：列出一个目录，删除其中的所有图表。

    from vexo_data_api.auto import graph_query, graph_delete

    for item in graph_query("/期货指数"):
        graph_delete(item["bussiness_id"])
)doc";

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

// A module function with Python's introspection (see native_function).
void def_native(py::module_ m, const char *name, py::object impl, std::initializer_list<Param> params,
                py::object result, const char *doc) {
    m.attr(name) = native_function(impl, MODULE_NAME, name, name, params, result, doc);
}

void register_chart_centre(py::module_ m) {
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
                body["kind"] = "person";
                body["path"] = path;
                body["name"] = name;
                body["content"] = content;
                return post(m, address, body, headers);
            },
            py::name("graph_create"), py::arg("path"), py::arg("name"), py::arg("content")),
        {{"path", str_t, {}}, {"name", str_t, {}}, {"content", str_t, {}}}, {}, GRAPH_CREATE_DOC);

    def_native(m, "graph_query",
        py::cpp_function(
            [m](py::object path, py::object name) {
                check_str(path, "path");
                check_str(name, "name", true);
                return list_query(m, path, name, [&](py::object url) { return m.attr("urljoin")(url, "/graphcenter2/query"); });
            },
            py::name("graph_query"), py::arg("path"), py::arg("name") = py::none()),
        {{"path", str_t, {}}, {"name", str_t, none}}, list_t, GRAPH_QUERY_DOC);

    def_native(m, "graph_delete",
        py::cpp_function(
            [m](py::object bussiness_id) {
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
                body["path"] = path;
                body["name"] = name;
                body["base64_str"] = base64_str;
                py::object headers = config(m, "headers");
                return expect(post(m, address, body, headers), &PyUnicode_Type, "unicode");
            },
            py::name("graph_upload_user_define"), py::arg("path"), py::arg("name"), py::arg("base64_str")),
        {{"path", str_t, {}}, {"name", str_t, {}}, {"base64_str", str_t, {}}}, str_t, GRAPH_UPLOAD_DOC);
}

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
                py::dict props;
                props["title"] = title;
                // The formula wins: the service draws it without the chart centre.
                if (!grammar.is_none() && truthy(grammar))
                    props["gramContent"] = grammar;
                else if (!bussiness_id.is_none() && truthy(bussiness_id))
                    props["bussinessId"] = bussiness_id;
                else
                    raise_plain("must provide grammar or bussiness_id");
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
                py::object content;
                UndoLog log;
                try {
                    py::list placed = layout(py::reinterpret_borrow<py::list>(element_lst), log);
                    add_param(placed, log);
                    content = m.attr("json").attr("dumps")(placed);
                } catch (...) {
                    if (seams::python_usable()) log.undo();  // not on a thread the interpreter ends
                    throw;
                }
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
                return expect(post(m, address, body, headers), &PyUnicode_Type, "unicode");
            },
            py::name("dashboard_create"), py::arg("path"), py::arg("name"), py::arg("element_lst")),
        {{"path", str_t, {}}, {"name", str_t, {}}, {"element_lst", List, {}}}, str_t, DASHBOARD_CREATE_DOC);

    def_native(m, "dashboard_query",
        py::cpp_function(
            [m](py::object path, py::object name) {
                check_str(path, "path", true);
                check_str(name, "name", true);
                return list_query(m, path, name, [](py::object url) { return url + py::str("/officetemplate/query"); });
            },
            py::name("dashboard_query"), py::arg("path") = py::none(), py::arg("name") = py::none()),
        {{"path", str_t, none}, {"name", str_t, none}}, List, DASHBOARD_QUERY_DOC);

    def_native(m, "dashboard_delete",
        py::cpp_function(
            [m](py::object bussiness_id) { return post_id(m, bussiness_id, "/officetemplate/delete2"); },
            py::name("dashboard_delete"), py::arg("bussiness_id")),
        {{"bussiness_id", str_t, {}}}, {}, DASHBOARD_DELETE_DOC);
}

}  // namespace

VX_MODULE(auto, m) {
    m.attr("__doc__") = MODULE_DOC;
    m.attr("uuid") = import("uuid");
    m.attr("json") = import("json");
    m.attr("List") = import_from("typing", "List");
    m.attr("Dict") = import_from("typing", "Dict");
    m.attr("_get_global_var") = import_from("vexo_data_api", "_get_global_var");
    m.attr("urljoin") = import_from("vexo_data_api.util", "urljoin");
    m.attr("http") = import_from("vexo_data_api.util", "http");

    register_chart_centre(m);
    register_dashboard_elements(m);
    register_dashboard_operations(m);
}
