// Twin-axis line chart: every series but the last on the left axis, the last
// one on a right-hand axis, one legend for all. Its empty legend step is also
// the one of the charts that build their legend while drawing.
#include "multi_line.hpp"

using namespace vx;

VX_MODULE(zorvane, m) {
    // The module's imports; the preparation itself looks them up when it runs.
    import("pandas");
    import_from("vexo_data_api.util", "Tool");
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

    // The multi-line preparation, the dates left as the series hold them.
    def_method(chart, "prepare_data", [](py::object self) { charts::prepare_multi_line(self, false); });
}
