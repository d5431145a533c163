// Template 1: one series as a line, its year-on-year change in percent as a
// translucent area on a right-hand axis.
#include "chart_types/chart_templates.hpp"

using namespace vx;

VX_MODULE(fennix, m) {
    templates::YoyDeps deps = templates::YoyDeps::load();
    py::module_ base = import("vexo_data_api._mychart.base");
    py::object chart_base = base.attr("Chart");
    py::object vmpl_base = base.attr("VMPL");
    require_names(base, {"mpl"});  // the legend step annotates its axes with it
    py::object subplots = base.attr("plt").attr("subplots");

    // ---- renderer ------------------------------------------------------------
    py::object vmpl = define_class(m, "VmplFennix", {vmpl_base});
    templates::define_yoy_renderer_init(vmpl, vmpl_base);
    templates::define_yoy_legend_step(vmpl, vmpl_base);

    // Draws the frame's "value" column as a line on the main axes and its "yoy" column on a twin
    // axes that shares the x axis, both over the frame's index.
    def_method(vmpl, "_plot", [subplots](py::object self) {
        py::object data = self.attr("element").attr("data");
        py::object index = data.attr("index");
        // The line and the area share the first palette colour; the area gets it at alpha 0.3.
        py::object colour = self.attr("chart_color")[py::int_(0)];
        py::tuple fig_ax = subplots();
        py::object ax1 = fig_ax[1];
        ax1.attr("plot")(index, data["value"], "color"_a = colour);
        py::object ax2 = ax1.attr("twinx")();
        // Filling between the curve and 0 puts negative changes below the zero line of the
        // right-hand axis.
        ax2.attr("fill_between")(index, data["yoy"], 0, "color"_a = templates::with_alpha(colour, 0.3),
                                 "label"_a = "yoy %:右轴");
        ax2.attr("spines")["top"].attr("set_visible")(false);
        // Both axes are kept on the renderer so that later steps can reach the right-hand one too.
        self.attr("_current_ax1") = ax1;
        self.attr("_current_ax2") = ax2;
    });

    // ---- chart type ------------------------------------------------------------
    py::object chart = define_class(m, "ChartFennix", {chart_base},
                                    {{"name", py::str("fennix")},
                                     {"desc", py::str("模板1:折线图+右轴同比")},
                                     {"num", py::str("1")},
                                     {"vmpl_class", vmpl}});
    // The dependencies are loaded once at import and captured by value, so every call reuses them.
    def_method(chart, "prepare_data", [deps](py::object self) { templates::prepare_yoy(self, deps); });
}
