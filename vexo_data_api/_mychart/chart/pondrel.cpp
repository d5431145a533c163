// Template 4: one series as bars, its year-on-year change in percent as a line
// on a right-hand axis.
#include "chart_types/chart_templates.hpp"

using namespace vx;

VX_MODULE(pondrel, m) {
    // Looked up once when the module is imported, then captured by value in prepare_data below.
    templates::YoyDeps deps = templates::YoyDeps::load();
    py::module_ base = import("vexo_data_api._mychart.base");
    py::object vmpl_base = base.attr("VMPL");
    require_names(base, {"mpl"});  // the legend step annotates its axes with it
    py::object subplots = base.attr("plt").attr("subplots");
    py::object chart_unvar = import_from("vexo_data_api._mychart.chart.unvar", "ChartUnvar");

    // ---- renderer ------------------------------------------------------------
    py::object vmpl = define_class(m, "VmplPondrel", {vmpl_base});
    templates::define_yoy_renderer_init(vmpl, vmpl_base);
    templates::define_yoy_legend_step(vmpl, vmpl_base);

    // Reads the "value" and "yoy" columns, which prepare_data must leave in element.data; both are
    // drawn over the frame's index, and the palette needs at least two colours.
    def_method(vmpl, "_plot", [subplots](py::object self) {
        py::object data = self.attr("element").attr("data");
        py::object index = data.attr("index");
        py::object palette = self.attr("chart_color");
        // A fresh figure on each call, so the bars never land on axes that are already open.
        py::tuple fig_ax = subplots();
        py::object ax1 = fig_ax[1];
        // No label: the bars stay out of the legend.
        ax1.attr("bar")(index, data["value"], "color"_a = palette[py::int_(0)]);
        // The twin shares the x axis but keeps its own y scale, so percentages are not squeezed
        // onto the value scale.
        py::object ax2 = ax1.attr("twinx")();
        ax2.attr("plot")(index, data["yoy"], "color"_a = palette[py::int_(1)], "label"_a = "yoy %:右轴");
        ax2.attr("spines")["top"].attr("set_visible")(false);
        // Both axes are kept for the later steps; only ax2 carries a labelled artist.
        self.attr("_current_ax1") = ax1;
        self.attr("_current_ax2") = ax2;
    });

    // ---- chart type ------------------------------------------------------------
    py::object chart = define_class(m, "ChartPondrel", {chart_unvar},
                                    {{"name", py::str("pondrel")},
                                     {"desc", py::str("模板4:柱状图+右轴同比")},
                                     {"num", py::str("1")},
                                     {"chart_type", py::str("bar")},
                                     {"vmpl_class", vmpl}});
    // Overrides the inherited single-series preparation.
    def_method(chart, "prepare_data", [deps](py::object self) { templates::prepare_yoy(self, deps); });
}
