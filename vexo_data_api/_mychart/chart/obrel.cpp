// Single-bar chart: one series, one bar per date, no legend; the data
// preparation is the single-line chart's.
#include "chart_base/chart_layout.hpp"

using namespace vx;

VX_MODULE(obrel, m) {
    py::module_ base = import("vexo_data_api._mychart.base");
    py::object vmpl_base = base.attr("VMPL");
    require_names(base, {"mpl"});  // the renderers annotate their axes with it
    py::module_ unvar = import("vexo_data_api._mychart.chart.unvar");
    py::object chart_unvar = unvar.attr("ChartUnvar");

    // ---- renderer ------------------------------------------------------------
    py::object vmpl = define_class(m, "VmplObrel", {vmpl_base});
    // The single-line renderer's step itself (one series needs no legend).
    vmpl.attr("_set_legend_position") = unvar.attr("VmplUnvar").attr("__dict__")["_set_legend_position"];
    py::object no_legend_step = vmpl.attr("_set_legend_position");

    def_method(vmpl, "_plot", [vmpl_base, no_legend_step](py::object self) {
        py::object element = self.attr("element");
        py::object data = element.attr("data");
        py::dict kw("color"_a = self.attr("chart_color"),
                    "legend"_a = layout::pandas_legend(self, vmpl_base, no_legend_step, data.attr("columns")));
        // pandas gives every bar a tick and a label, thousands of artists that
        // the base renderer's own x ticks replace: when those come, pandas
        // gets them at once.
        py::object param = element.attr("param");
        bool own_ticks = !(truthy(param) && contains(param, py::str("skip_set_xtick"))) &&
                         length(element.attr("index")) > 0 &&
                         py::type::of(self).attr("_set_xtick").is(vmpl_base.attr("_set_xtick"));
        if (own_ticks) kw["xticks"] = py::list();
        py::object ax = data.attr("plot").attr("bar")(**kw);
        // The bars stand at 0..n-1 whatever the index: one slot of margin each side.
        ax.attr("set_xlim")(list_of(-1, length(data)));
        self.attr("_current_ax1") = ax;
    });

    // ---- chart type ------------------------------------------------------------
    define_class(m, "ChartObrel", {chart_unvar},
                 {{"name", py::str("obrel")},
                  {"desc", py::str("单柱状图")},
                  {"num", py::str("1")},
                  {"chart_type", py::str("bar")},
                  {"vmpl_class", vmpl}});
}
