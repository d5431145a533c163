// Multi-y-axis line chart: one shared x axis, every series on a y axis of its
// own (the first on the left, the others on the right, pushed outward from the
// third on), each y axis in the colour of its line; `inverty` turns chosen y
// axes upside down. The preparation is the multi-line chart's.
#include "chart_base/chart_layout.hpp"

using namespace vx;

namespace {

// 0-based positions from `inverty` ("1, 3"); any bad piece drops them all.
py::list inverted_positions(py::object param) {
    py::list positions;
    py::str key("inverty");
    if (!truthy(param) || !contains(param, key)) return positions;
    try {
        py::list parsed;
        for (auto piece : param[key].attr("split")(",")) {
            py::object text = piece.attr("strip")();
            parsed.append(steal_or_throw(PyNumber_Long(text.ptr())) - py::int_(1));
        }
        positions = parsed;
    } catch (py::error_already_set &e) {
        if (!reading_error(e)) throw;  // a piece that is no integer, a value that is no text
    }
    return positions;
}

}  // namespace

VX_MODULE(ydrovel, m) {
    py::module_ base = import("vexo_data_api._mychart.base");
    py::object vmpl_base = base.attr("VMPL");
    py::object plt = base.attr("plt");
    py::object chart_cravel = import_from("vexo_data_api._mychart.chart.cravel", "ChartCravel");

    // ---- renderer ------------------------------------------------------------
    py::object vmpl = define_class(m, "VmplYdrovel", {vmpl_base});

    def_method(vmpl, "plot", [plt](py::object self) {
        py::object element = self.attr("element");
        py::object data = element.attr("data");
        py::tuple fig_ax = plt.attr("subplots")();
        py::object main_ax = fig_ax[1];
        self.attr("_current_ax1") = main_ax;
        py::list inverted = inverted_positions(element.attr("param"));

        py::object colours = self.attr("chart_color");
        py::object columns = data.attr("columns");
        const Py_ssize_t n = py::tuple(data.attr("shape"))[1].cast<Py_ssize_t>();
        py::list handles;
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object ax = i == 0 ? main_ax : main_ax.attr("twinx")();
            py::int_ pos(i);
            const bool flipped = contains(inverted, pos);
            py::object label = columns[pos];
            if (flipped) label = label + py::str("(倒序)");
            py::object line = unpack1(ax.attr("plot")(column_at(data, i), "color"_a = colours[pos], "label"_a = label));
            handles.append(line);
            ax.attr("tick_params")("axis"_a = "y", "color"_a = line.attr("get_color")(),
                                   "labelcolor"_a = line.attr("get_color")());
            ax.attr("spines")["top"].attr("set_visible")(false);
            // From the third series on, each y axis stands outside the previous one.
            if (i > 1) ax.attr("spines")["right"].attr("set_position")(layout::extra_axis_position(i));
            if (flipped) ax.attr("invert_yaxis")();
        }

        plt.attr("legend")("handles"_a = handles, "loc"_a = "upper center", "frameon"_a = false,
                           "bbox_to_anchor"_a = py::make_tuple(0.5, 1.12), "fontsize"_a = 9);
        py::object config = element.attr("config");
        plt.attr("subplots_adjust")("left"_a = config["left"], "right"_a = config["right"], "top"_a = config["top"],
                                    "bottom"_a = config["bottom"]);
        self.attr("_set_datasource")(main_ax);
        self.attr("_set_xtick")(main_ax);
        self.attr("_set_hline_area")(main_ax);
        self.attr("_save_base64")();
    });

    // ---- chart type ------------------------------------------------------------
    define_class(m, "ChartYdrovel", {chart_cravel},
                 {{"name", py::str("ydrovel")},
                  {"desc", py::str("多Y轴折线图")},
                  {"num", py::str("N")},
                  {"vmpl_class", vmpl}});
}
