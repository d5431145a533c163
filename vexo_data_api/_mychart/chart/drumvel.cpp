// Stacked-bar chart: one stack per date, each series standing on the sum of
// the series before it; the data preparation is the multi-line chart's.
#include "toolkit/toolkit.hpp"

using namespace vx;

VX_MODULE(drumvel, m) {
    py::module_ base = import("vexo_data_api._mychart.base");
    py::object vmpl_base = base.attr("VMPL");
    py::object plt = base.attr("plt");
    py::object chart_cravel = import_from("vexo_data_api._mychart.chart.cravel", "ChartCravel");

    // ---- renderer ------------------------------------------------------------
    py::object vmpl = define_class(m, "VmplDrumvel", {vmpl_base});

    py::object range = builtin("range");
    def_method(vmpl, "_plot", [plt, range](py::object self) {
        py::object data = self.attr("element").attr("data");
        py::tuple fig_ax = plt.attr("subplots")();
        py::object ax = fig_ax[1];
        py::object bar = ax.attr("bar");
        py::object colours = self.attr("chart_color");
        py::object labels = data.attr("columns");
        py::object x = range(data.attr("shape")[py::int_(0)]);
        py::object iloc = data.attr("iloc");
        Py_ssize_t i = 0;
        for (auto col : data) {
            py::int_ pos(i);
            if (i == 0) {
                bar(x, data[col], "color"_a = colours[pos], "label"_a = labels[pos]);
            } else {
                // Sum of the earlier columns per row; missing values add nothing.
                py::object bottom = iloc[py::make_tuple(slice(), slice({}, i))].attr("sum")("axis"_a = 1);
                bar(x, data[col], "bottom"_a = bottom, "color"_a = colours[pos], "label"_a = labels[pos]);
            }
            ++i;
        }
        self.attr("_current_ax1") = ax;
    });

    // ---- chart type ------------------------------------------------------------
    define_class(m, "ChartDrumvel", {chart_cravel},
                 {{"name", py::str("drumvel")},
                  {"desc", py::str("柱状堆积图")},
                  {"num", py::str("N")},
                  {"chart_type", py::str("bar")},
                  {"vmpl_class", vmpl}});
}
