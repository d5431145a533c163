// Seasonal band chart: the seasonal chart's year columns, the leading ones
// drawn as lines and the years after the newest summarised as a band between
// their smallest and largest value of each day.
#include "chart_base/chart_layout.hpp"

using namespace vx;

VX_MODULE(selvarn, m) {
    // The sibling module, relative to this package.
    py::object sarvet = import("importlib").attr("import_module")(".sarvet", m.attr("__spec__").attr("parent"));
    py::object chart_sarvet = sarvet.attr("ChartSarvet");
    py::object vmpl_sarvet = sarvet.attr("VmplSarvet");
    py::object vmpl_base = import_from("vexo_data_api._mychart.base", "VMPL");

    py::object vmpl = define_class(m, "VmplSelvarn", {vmpl_sarvet});

    py::str line_num_key("season_line_num");
    def_method(vmpl, "_plot", [line_num_key, vmpl_base](py::object self) {
        py::object element = self.attr("element");
        py::object param = element.attr("param");
        py::object count = py::int_(5);
        if (truthy(param) && contains(param, line_num_key)) count = steal_or_throw(PyNumber_Long(py::object(param[line_num_key]).ptr()));

        py::object data = element.attr("data");
        py::list labels(data.attr("columns"));
        py::int_ columns(length(labels));
        // A slice end: a negative count counts from the back.
        py::object n = count < columns ? count : py::object(columns);
        py::object first_n = labels[slice({}, n)];
        py::object colours = self.attr("chart_color");
        py::object lines = data[first_n];
        py::bool_ legend =
            layout::pandas_legend(self, vmpl_base, vmpl_base.attr("_set_legend_position"), lines.attr("columns"));
        py::object ax = lines.attr("plot")("color"_a = colours, "legend"_a = legend);

        py::object past = data[labels[slice(1)]];
        py::object upper = past.attr("max")("axis"_a = 1);
        py::object lower = past.attr("min")("axis"_a = 1);
        py::object index = data.attr("index");
        py::object facecolor = colours[py::int_(1)];
        py::str band = py::str(labels[py::int_(-1)]) + py::str("-") + py::str(labels[py::int_(1)]);
        ax.attr("fill_between")(index, "y1"_a = upper, "y2"_a = lower, "facecolor"_a = facecolor, "alpha"_a = 0.2,
                                "label"_a = band);
        py::list limits = layout::x_limits(ax, index);
        ax.attr("set_xlim")(limits[py::int_(0)], limits[py::int_(1)]);
        self.attr("_current_ax1") = ax;
    });

    define_class(m, "ChartSelvarn", {chart_sarvet},
                 {{"num", py::str("1")},
                  {"desc", py::str("季节性图（面积）")},
                  {"name", py::str("selvarn")},
                  {"is_season", py::bool_(true)},
                  {"vmpl_class", vmpl}});
}
