// Template 3: two series as lines, their spread (first minus second) as
// half-transparent bars on a right-hand axis; the data are template 2's.
#include "chart_types/chart_templates.hpp"

using namespace vx;

VX_MODULE(tessova, m) {
    py::module_ base = import("vexo_data_api._mychart.base");
    py::object vmpl_base = base.attr("VMPL");
    require_names(base, {"mpl"});  // the legend step annotates its axes with it
    py::module_ wenlor = import("vexo_data_api._mychart.chart.wenlor");
    py::object chart_wenlor = wenlor.attr("ChartWenlor");

    // ---- renderer ------------------------------------------------------------
    py::object vmpl = define_class(m, "VmplTessova", {vmpl_base});
    // Template 2's empty step itself: the drawing step builds the legend.
    vmpl.attr("_set_legend_position") = wenlor.attr("VmplWenlor").attr("__dict__")["_set_legend_position"];

    def_method(vmpl, "_plot", [](py::object self) {
        templates::plot_lines_and_spread(self, [](py::object ax2, py::object data, py::object palette) {
            ax2.attr("bar")(data.attr("index"), data["spread"], "color"_a = palette[py::int_(2)],
                            "label"_a = "spread", "align"_a = "center", "alpha"_a = 0.5);
        });
    });

    // ---- chart type ------------------------------------------------------------
    define_class(m, "ChartTessova", {chart_wenlor},
                 {{"name", py::str("tessova")},
                  {"desc", py::str("模板3:折线图+右轴柱状差值")},
                  {"num", py::str("2")},
                  {"vmpl_class", vmpl}});
}
