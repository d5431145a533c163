// Grouped-bar chart: one group per date, one bar per series side by side;
// the data preparation is the multi-line chart's.
#include "toolkit/toolkit.hpp"

using namespace vx;

VX_MODULE(plovek, m) {
    py::module_ base = import("vexo_data_api._mychart.base");
    py::object vmpl_base = base.attr("VMPL");
    py::object plt = base.attr("plt");
    py::object chart_cravel = import_from("vexo_data_api._mychart.chart.cravel", "ChartCravel");

    // ---- renderer ------------------------------------------------------------
    py::object vmpl = define_class(m, "VmplPlovek", {vmpl_base});

    // Bars of a group fill `tick_step - group_gap` and are centred on the
    // group's tick; `bar_gap` narrows each bar without moving it. Python
    // arithmetic throughout, so positions are the interpreter's numbers.
    def_method(
        vmpl, "_plot",
        [plt](py::object self, py::object tick_step, py::object group_gap, py::object bar_gap) {
            py::tuple fig_ax = plt.attr("subplots")();
            py::object ax = fig_ax[1];
            self.attr("_current_ax1") = ax;
            py::object data = self.attr("element").attr("data");
            py::object shape = data.attr("shape");

            const Py_ssize_t rows = shape[py::int_(0)].cast<Py_ssize_t>();
            py::list ticks;
            for (Py_ssize_t r = 0; r < rows; ++r) ticks.append(py::int_(r) * tick_step);
            py::object group_num = shape[py::int_(1)];
            py::object group_width = tick_step - group_gap;
            py::object bar_span = group_width / group_num;
            py::object bar_width = bar_span - bar_gap;
            py::object half = (group_width - bar_span) / py::int_(2);
            py::list baseline_x;
            for (auto t : ticks) baseline_x.append(py::reinterpret_borrow<py::object>(t) - half);

            py::object colours = self.attr("chart_color");
            py::object labels = data.attr("columns");
            py::object bar = ax.attr("bar");
            Py_ssize_t k = 0;
            for (auto col : data) {
                py::int_ pos_k(k);
                py::object shift = pos_k * bar_span;
                py::list bar_pos;
                for (auto b : baseline_x) bar_pos.append(py::reinterpret_borrow<py::object>(b) + shift);
                bar(bar_pos, data[col], bar_width, "color"_a = colours[pos_k], "label"_a = labels[pos_k]);
                ++k;
            }
        },
        py::arg("tick_step") = 1, py::arg("group_gap") = 0.2, py::arg("bar_gap") = 0);

    // ---- chart type ------------------------------------------------------------
    define_class(m, "ChartPlovek", {chart_cravel},
                 {{"name", py::str("plovek")},
                  {"desc", py::str("多组柱状图")},
                  {"num", py::str("N")},
                  {"chart_type", py::str("bar")},
                  {"vmpl_class", vmpl}});
}
