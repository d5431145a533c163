// Twin-axis line chart: every series but the last on the left axis, the last
// one on a right-hand axis, one legend for all. Its empty legend step is also
// the one of the charts that build their legend while drawing.
#include "toolkit.hpp"

using namespace vx;

VX_MODULE(zorvane, m) {
    py::module_ pd = import("pandas");
    py::object tool = import_from("vexo_data_api.util", "Tool");
    py::module_ base = import("vexo_data_api._mychart.base");
    py::object chart_base = base.attr("Chart");
    py::object vmpl_base = base.attr("VMPL");
    py::object(base.attr("mpl"));  // must exist: the legend step annotates its axes with it

    // ---- renderer ------------------------------------------------------------
    py::object vmpl = define_class(m, "VmplZorvane", {vmpl_base});

    py::object base_init = vmpl_base.attr("__init__");
    def_method(
        vmpl, "__init__",
        [base_init](py::object self, py::object element) {
            base_init(self, element);
            // The right-hand axis needs the full width; the base keeps room for its labels.
            self.attr("element").attr("config")["right"] = py::int_(1);
        },
        py::arg("element"));

    // The legend is built while drawing: nothing left to place.
    def_method(vmpl, "_set_legend_position", [](py::object, py::object) {}, py::arg("ax") = py::none());

    py::object slice_all = steal_or_throw(PySlice_New(nullptr, nullptr, nullptr));
    py::object slice_but_last = steal_or_throw(PySlice_New(nullptr, py::int_(-1).ptr(), nullptr));
    def_method(vmpl, "_plot", [slice_all, slice_but_last](py::object self) {
        py::object element = self.attr("element");
        py::object data = element.attr("data");
        py::object colours = self.attr("chart_color");
        py::object iloc = data.attr("iloc");
        const Py_ssize_t n = py::len(data.attr("columns"));

        py::object ax1 = iloc[py::make_tuple(slice_all, slice_but_last)].attr("plot")("color"_a = colours);
        py::object right_colours = colours[steal_or_throw(PySlice_New(py::int_(n - 1).ptr(), nullptr, nullptr))];
        py::object ax2 = iloc[py::make_tuple(slice_all, py::int_(-1))].attr("plot")(
            "ax"_a = ax1, "secondary_y"_a = true, "color"_a = right_colours, "mark_right"_a = false);
        ax2.attr("spines")["top"].attr("set_visible")(false);

        py::tuple left = ax1.attr("get_legend_handles_labels")();
        py::tuple right = ax2.attr("get_legend_handles_labels")();
        py::list labels2;
        for (auto label : right[1]) labels2.append(label + py::str(":右轴"));
        py::object handles = py::object(left[0]) + py::object(right[0]);
        py::object labels = py::object(left[1]) + labels2;
        const bool untitled = element.attr("title").is_none();
        ax1.attr("legend")(handles, labels, "frameon"_a = false,
                           "fontsize"_a = element.attr("config")["font_size_legend"],
                           "loc"_a = untitled ? "upper center" : "best",
                           "bbox_to_anchor"_a = untitled ? py::make_tuple(0.5, 1.12) : py::make_tuple(0.5, 1.05));
        self.attr("_current_ax1") = ax1;
        self.attr("_current_ax2") = ax2;
    });

    // ---- chart type ------------------------------------------------------------
    py::object chart = define_class(m, "ChartZorvane", {chart_base},
                                    {{"name", py::str("zorvane")},
                                     {"desc", py::str("双轴图（最后指标Y轴）")},
                                     {"num", py::str("N")},
                                     {"vmpl_class", vmpl}});

    py::object concat = pd.attr("concat");
    py::object df2list = tool.attr("df2list");
    py::object fill_to_end = tool.attr("df_fill_to_end");
    py::object range = import_from("builtins", "range");
    py::str unit_key("unit");
    // As the multi-line preparation, but the dates stay as the series hold them.
    def_method(chart, "prepare_data", [concat, df2list, fill_to_end, range, unit_key](py::object self) {
        py::object element = self.attr("element");
        py::object info_lst = element.attr("info");
        py::list frames;
        for (auto serie : self.attr("_data_series")) {
            py::object df = serie.attr("df");
            py::object info = serie.attr("get_info")();
            info_lst.attr("append")(info);
            py::object name = info["name"];
            if (contains(info, unit_key)) {
                py::object unit = info[unit_key];
                if (truthy(unit)) name = name + percent(" (%s)", py::make_tuple(unit));
            }
            py::list columns;
            columns.append("date");
            columns.append(name);
            df.attr("columns") = columns;
            frames.append(df.attr("set_index")("date"));
        }
        py::object df = concat(frames, "axis"_a = 1).attr("sort_index")();
        df.attr("index").attr("name") = "date";
        for (auto label : py::list(df.attr("columns"))) df = fill_to_end(df, label);
        df = df.attr("reset_index")();
        self.attr("data") = df2list(df);
        element.attr("index") = df["date"].attr("tolist")();
        df = df.attr("set_index")("date");
        df.attr("index") = range(py::len(df));
        element.attr("data") = df;
    });
}
