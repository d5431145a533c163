// Template 2: two series as lines, their spread (first minus second) as a
// translucent area on a right-hand axis.
#include "chart_types/chart_templates.hpp"

using namespace vx;

VX_MODULE(wenlor, m) {
    py::module_ base = import("vexo_data_api._mychart.base");
    py::object vmpl_base = base.attr("VMPL");
    require_names(base, {"mpl"});  // the legend step annotates its axes with it
    py::object chart_cravel = import_from("vexo_data_api._mychart.chart.cravel", "ChartCravel");

    // ---- renderer ------------------------------------------------------------
    py::object vmpl = define_class(m, "VmplWenlor", {vmpl_base});
    // The drawing step builds the legend of both axes itself.
    templates::define_empty_legend_step(vmpl);

    def_method(vmpl, "_plot", [](py::object self) {
        templates::plot_lines_and_spread(self, [](py::object ax2, py::object data, py::object palette) {
            ax2.attr("fill_between")(data.attr("index"), data["spread"], 0,
                                     "color"_a = templates::with_alpha(palette[py::int_(2)], 0.3),
                                     "label"_a = "spread");
        });
    });

    // ---- chart type ------------------------------------------------------------
    py::object chart = define_class(m, "ChartWenlor", {chart_cravel},
                                    {{"name", py::str("wenlor")},
                                     {"desc", py::str("模板2:双折线+右轴面积差值")},
                                     {"num", py::str("2")},
                                     {"vmpl_class", vmpl}});

    def_method(chart, "prepare_data", [chart_cravel](py::object self) {
        chart_cravel.attr("prepare_data")(self);
        py::object data = self.attr("element").attr("data");
        // By position: two series may share a display name.
        set_item(data, "spread", column_at(data, 0) - column_at(data, 1));
    });
}
