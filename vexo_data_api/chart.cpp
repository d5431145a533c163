// Charting entry points: the chart type registry, filled at import from the
// modules found in _mychart/chart, and the functions that make charts.
#include "toolkit/toolkit.hpp"

using namespace vx;

namespace {

// Resolution of an uploaded user-drawn chart, in dots per inch.
constexpr int UPLOAD_DPI = 300;

// "ab_cd" -> "AbCd", as "".join(p.capitalize() for p in key.split("_")).
py::str class_suffix(py::handle key) {
    py::str out("");
    // Each part is capitalised and appended, and capitalize lowercases the rest of the part:
    // "bar_line" becomes "Bar" + "Line", giving "BarLine", and "a__b" gives "A" + "" + "B".
    for (auto part : key.attr("split")("_")) out = py::str(out + part.attr("capitalize")());
    return out;
}

// The note on an unknown chart type: the registered keys, and the key in
// upper case when that one is registered.
py::str known_types_note(py::handle registry, py::handle type_name) {
    // The keys are listed sorted, e.g. "known chart types: BAR, LINE", and an empty registry reads
    // "none".
    py::object known = py::str(", ").attr("join")(builtin("sorted")(registry));
    py::str note = percent("known chart types: %s", py::make_tuple(truthy(known) ? known : py::str("none")));
    // A type name that is not a str cannot be upper-cased, so it gets only the list of keys.
    if (!PyUnicode_Check(type_name.ptr())) return note;
    py::object upper = type_name.attr("upper")();
    // The hint is added only when the name differs from its upper case and that upper case is
    // registered, e.g. "line" while "LINE" exists.
    if (!upper.equal(type_name) && contains(registry, upper))
        note = percent("%s; the keys are upper case: %s", py::make_tuple(note, upper));
    return note;
}

void register_chart_types(py::module_ m) {
    py::dict registry = m.attr("CHART_DICT");
    py::object os_path = m.attr("os").attr("path");
    py::object folder = os_path.attr("split")(m.attr("__file__"))[py::int_(0)];
    py::object pattern = os_path.attr("join")(folder, "_mychart", "chart", "*");
    for (auto entry : m.attr("glob").attr("glob")(pattern)) {
        py::object f = py::reinterpret_borrow<py::object>(entry);
        // Each pass also stores its working values on the module, so after import these attributes
        // hold the values of the last entry processed.
        m.attr("f") = f;
        py::object name = os_path.attr("split")(f)[py::int_(1)];
        m.attr("_f") = name;
        bool suffix = false;
        for (const char *s : {".py", ".pyd", ".so"})
            if (truthy(name.attr("endswith")(s))) {
                suffix = true;
                break;
            }
        // Only .py, .pyd and .so files count, and names starting with "_" or "." (such as
        // `__init__.py`) are skipped.
        if (!suffix || truthy(name.attr("startswith")(py::make_tuple("_", ".")))) continue;
        // The key is the text before the first dot: "bar.cpython-311-x86_64-linux-gnu.so" gives
        // "bar". A .py and a .so of the same stem import the same module and write the same key.
        py::object k = name.attr("split")(".")[py::int_(0)];
        m.attr("k") = k;
        py::object module = m.attr("importlib").attr("import_module")(percent("vexo_data_api._mychart.chart.%s", py::make_tuple(k)));
        m.attr("module") = module;
        py::str suffix_name = class_suffix(k);
        py::object chart_class_name = py::str("Chart") + suffix_name;
        m.attr("chart_class_name") = chart_class_name;
        // A chart module without the class `Chart<Suffix>` stops the import of this whole module
        // with an error that carries the class name.
        if (!has_attr(module, chart_class_name)) raise_plain(chart_class_name);
        py::object chart_class = module.attr(chart_class_name);
        m.attr("chart_class") = chart_class;
        // This runs only when `assertions_enabled()` is true: the class's `name` must equal the
        // lower-case file stem.
        if (assertions_enabled()) assert_that(py::object(chart_class.attr("name")).equal(k));
        py::object vmpl_class_name = py::str("Vmpl") + suffix_name;
        m.attr("vmpl_class_name") = vmpl_class_name;
        if (!has_attr(module, vmpl_class_name)) raise_plain(vmpl_class_name);
        py::object vmpl_class = module.attr(vmpl_class_name);
        m.attr("vmpl_class") = vmpl_class;
        py::dict item;
        item["chart"] = chart_class;
        item["vmpl"] = vmpl_class;
        item["desc"] = chart_class.attr("desc");
        // Keys are stored upper case ("bar" becomes "BAR"), so lookups by a lower-case name miss
        // unless the caller upper-cases it.
        registry[k.attr("upper")()] = item;
    }
}

}  // namespace

VX_MODULE(chart, m) {
    m.doc() = "Talvessa期货自定义绘图接口";
    for (const char *name : {"os", "io", "base64", "glob", "importlib"}) m.attr(name) = import(name);
    m.attr("plt") = import("matplotlib.pyplot");
    py::object plt_lock = import_from("vexo_data_api._mychart.base", "PLT_LOCK");
    m.attr("Union") = import_from("typing", "Union");
    m.attr("List") = import_from("typing", "List");
    m.attr("_get_global_var") = import_from("vexo_data_api.api", "_get_global_var");
    m.attr("Serie") = import_from("vexo_data_api.base", "Serie");
    m.attr("Chart") = import_from("vexo_data_api.base", "Chart");
    m.attr("Sexp") = import_from("vexo_data_api._mychart.grammar", "Sexp");
    m.attr("http") = import_from("vexo_data_api.util", "http");
    m.attr("urljoin") = import_from("vexo_data_api.util", "urljoin");
    // The registry must exist before `register_chart_types`, which reads it from the module.
    m.attr("CHART_DICT") = py::dict();

    // This runs at import time, so an error in any chart module makes the import of this module
    // fail.
    register_chart_types(m);

    def_function(
        m, "chart_get_type_lst",
        [m]() {
            py::dict registry = m.attr("CHART_DICT");
            py::list keys(registry.attr("keys")());
            keys.attr("sort")();
            py::list out;
            for (auto k : keys) {
                // Each entry is a two-item list: the upper-case key and the chart class's `desc`.
                out.append(list_of(k, registry[k]["desc"]));
            }
            return out;
        },
        "获取绘图类型的介绍\n\nReturns:\n    list, 包含绘图类型和desc介绍");

    def_function(
        m, "chart_with_grammar",
        [m](py::object grammar, py::object param) {
            check_str(grammar, "grammar");
            check_dict(param, "param", true);
            // The evaluated result must carry "type_name", and when `param` is non-empty it must
            // also carry a "param" mapping, because the overrides below are written into it.
            py::dict chart_data = m.attr("Sexp")(grammar).attr("get_result")();
            py::object type_name = chart_data["type_name"];
            py::dict registry = m.attr("CHART_DICT");
            // Checked after the evaluation: every series is fetched first.
            if (!registry.contains(type_name))
                raise_noted(PyExc_Exception, py::make_tuple(py::str("{} chart type error").format(type_name)),
                            known_types_note(registry, type_name));
            py::object cls = registry[type_name]["chart"];
            // None or an empty dict leaves the grammar's own parameters untouched; otherwise each
            // given key replaces the one of the same name.
            if (truthy(param))
                for (auto kv : py::dict(param)) chart_data["param"][kv.first] = kv.second;
            // Every key of the evaluated result becomes a keyword argument of the chart class.
            return call_kw(cls, py::tuple(), chart_data);
        },
        py::arg("grammar"), py::arg("param") = py::none(),
        "根据自定义的语法绘图\n\n"
        "Args:\n"
        "    grammar: str, 自定义绘图语法\n"
        "    param: dict, 绘图参数, 覆盖语法中的同名参数, 默认None\n\n"
        "Returns:\n"
        "    Chart 图表对象");

    def_function(
        m, "chart_with_data",
        [m](py::object type_name, py::object serie_lst, py::object param) {
            check_str(type_name, "type_name");
            check_dict(param, "param", true);
            py::object registry = m.attr("CHART_DICT");
            py::object entry;
            try {
                // The name is looked up exactly as given, without upper-casing, so "line" raises
                // KeyError even when "LINE" is registered; the note then points to the upper-case
                // key.
                entry = registry[type_name];
            } catch (py::error_already_set &e) {
                // KeyError(type_name) as the lookup raised it; the known keys in a note.
                if (e.matches(PyExc_KeyError)) add_note(e.value(), known_types_note(registry, type_name));
                throw;
            }
            // An empty grammar passes the series to the chart directly, with nothing evaluated.
            return entry["chart"]("grammar"_a = "", "type_name"_a = type_name, "serie_lst"_a = serie_lst,
                                  "param"_a = param);
        },
        py::arg("type_name"), py::arg("serie_lst"), py::arg("param") = py::none(),
        "使用数据绘图\n\n"
        "Args:\n"
        "    type_name: str, 绘图类型, 见chart_get_type_lst\n"
        "    serie_lst: Union[List[Serie], Serie], 数据序列\n"
        "    param: dict, 绘图参数, 默认None\n\n"
        "Returns:\n"
        "    Chart 图表对象");

    def_function(
        m, "chart_with_graphid",
        [m](py::object bussiness_id, py::object param) {
            check_str(bussiness_id, "bussiness_id");
            check_dict(param, "param", true);
            // The configuration is read afresh for the url and again for the headers, so a
            // `configure` call made between requests takes effect on the next one.
            py::object url = m.attr("_get_global_var")()["url"];
            py::object _url = m.attr("urljoin")(url, "/graphcenter2/query");
            py::dict body;
            body["bussiness_id"] = bussiness_id;
            py::object headers = m.attr("_get_global_var")()["headers"];
            py::object rst = m.attr("http")(_url, "post_data"_a = body, "headers"_a = headers);
            py::object grammar;
            try {
                grammar = rst["content"];
            } catch (py::error_already_set &e) {
                // data null, [] or a mapping without content: the error as the lookup gives it, with the id.
                if (e.matches(PyExc_TypeError) || e.matches(PyExc_KeyError))
                    add_note(e.value(), py::str("the chart centre returned no chart for bussiness_id {!r}")
                                            .format(bussiness_id));
                throw;
            }
            // The call goes through the module attribute, so rebinding `chart_with_grammar` on the
            // module changes what this function uses.
            return m.attr("chart_with_grammar")(grammar, param);
        },
        py::arg("bussiness_id"), py::arg("param") = py::none(),
        "通过图表中心的bussiness_id直接获得图表对象\n\n"
        "Args:\n"
        "    bussiness_id: str, 图表中心的图表id\n"
        "    param: dict, 绘图参数, 默认None\n\n"
        "Returns:\n"
        "    Chart 图表对象");

    def_function(
        m, "chart_save_current_plt_to_base64_str",
        [m, plt_lock]() {
            // The current figure is process-wide: no chart may be drawn meanwhile.
            return with_context(plt_lock, [&](py::object) -> py::object {
                py::object plt = m.attr("plt");
                py::object buffer = m.attr("io").attr("BytesIO")();
                plt.attr("tight_layout")("pad"_a = 0.5);
                // The figure is written as PNG at 300 dots per inch into memory and never touches
                // a file.
                plt.attr("savefig")(buffer, "format"_a = "png", "dpi"_a = UPLOAD_DPI);
                py::object text = m.attr("base64").attr("b64encode")(buffer.attr("getvalue")()).attr("decode")("utf-8");
                // Any newline is removed, so the text is a single line ready for
                // `graph_upload_user_define`.
                return text.attr("replace")("\n", "");
            });
        },
        "保存当前的plt对象至base64字符串，用户自定义图表的上传，参考auto.graph_upload_user_define\n\n"
        "Returns:\n"
        "    str 图片的base64字符串");
}
