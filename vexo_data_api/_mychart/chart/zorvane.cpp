// Twin-axis line chart: every series but the last on the left axis, the last
// one on a right-hand axis, one legend for all. Its empty legend step is also
// the one of the charts that build their legend while drawing.
#include "chart_types/chart_templates.hpp"
#include "chart_types/multi_line.hpp"

using namespace vx;

VX_MODULE(zorvane, m) {
    // The module's imports; the preparation itself looks them up when it runs.
    import("pandas");
    import_from("vexo_data_api.util", "Tool");
    py::module_ base = import("vexo_data_api._mychart.base");
    py::object chart_base = base.attr("Chart");
    py::object vmpl_base = base.attr("VMPL");
    require_names(base, {"mpl"});  // the legend step annotates its axes with it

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
    templates::define_empty_legend_step(vmpl);

    def_method(vmpl, "_plot", [](py::object self) {
        py::object element = self.attr("element");
        py::object data = element.attr("data");
        py::object colours = self.attr("chart_color");
        const Py_ssize_t n = length(data.attr("columns"));

        // The merged legend below replaces pandas' one: none is drawn.
        py::object ax1 = data.attr("iloc")[py::make_tuple(slice(), slice({}, -1))].attr("plot")("color"_a = colours,
                                                                                                "legend"_a = false);
        py::object right_colours = colours[slice(n - 1)];
        py::object ax2 = column_at(data, -1).attr("plot")(
            "ax"_a = ax1, "secondary_y"_a = true, "color"_a = right_colours, "mark_right"_a = false);
        ax2.attr("spines")["top"].attr("set_visible")(false);

        const bool untitled = element.attr("title").is_none();
        templates::merged_legend(
            ax1, ax2,
            py::dict("frameon"_a = false, "fontsize"_a = element.attr("config")["font_size_legend"],
                     "loc"_a = untitled ? "upper center" : "best",
                     "bbox_to_anchor"_a = untitled ? py::make_tuple(0.5, 1.12) : py::make_tuple(0.5, 1.05)));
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
