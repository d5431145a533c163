// Multi-x-axis line chart: one shared y axis, every series against its own
// dates on an x axis of its own (the first at the bottom, the others along
// the top), each x axis in the colour of its line. The preparation is the
// multi-line chart's; the drawing reads the series frames, not the joined table.
#include "chart_base/chart_layout.hpp"
#include "chart_types/multi_line.hpp"

using namespace vx;

VX_MODULE(halvoc, m) {
    py::module_ base = import("vexo_data_api._mychart.base");
    py::object vmpl_base = base.attr("VMPL");
    py::object plt = base.attr("plt");
    // Must exist, though the drawing needs none of them.
    require_names(base, {"Chart", "VECHART", "mpl"});
    py::object chart_cravel = import_from("vexo_data_api._mychart.chart.cravel", "ChartCravel");
    // Steps this renderer shares with others, defined once where they first appear.
    py::object no_legend_step =
        import_from("vexo_data_api._mychart.chart.zorvane", "VmplZorvane").attr("__dict__")["_set_legend_position"];
    py::object no_xtick_step =
        import_from("vexo_data_api._mychart.chart.quimbel", "VmplQuimbel").attr("__dict__")["_set_xtick"];

    // ---- renderer ------------------------------------------------------------
    py::object vmpl = define_class(m, "VmplHalvoc", {vmpl_base});

    def_method(
        vmpl, "_set_general",
        [plt](py::object self, py::object ax) {
            ax = axes_or_current(self, ax);
            py::object config = self.attr("element").attr("config");
            plt.attr("subplots_adjust")("left"_a = config["left"], "right"_a = config["right"],
                                        "top"_a = config["top"], "bottom"_a = config["bottom"]);
            ax.attr("set_xlabel")(py::none());
            self.attr("_set_datasource")(ax);
        },
        py::arg("ax") = py::none());

    // The legend is built while drawing; every x axis keeps its own ticks.
    vmpl.attr("_set_legend_position") = no_legend_step;
    vmpl.attr("_set_xtick") = no_xtick_step;

    py::object to_datetime = import("pandas").attr("to_datetime");
    def_method(vmpl, "_plot", [plt, to_datetime](py::object self) {
        py::object element = self.attr("element");
        py::object series = element.attr("serie_lst");
        py::tuple fig_ax = plt.attr("subplots")();
        py::object main_ax = fig_ax[1];
        self.attr("_current_ax1") = main_ax;
        py::object colours = self.attr("chart_color");

        py::list handles;
        Py_ssize_t i = 0;
        for (auto serie : series) {
            py::object df = serie.attr("df").attr("set_index")("date");
            py::object ax = i == 0 ? main_ax : main_ax.attr("twiny")();
            py::object colour = colours[py::int_(i)];
            py::object label = df.attr("columns")[py::int_(0)];
            // Calendar dates as day numbers: matplotlib converts date objects one
            // by one; the days are the same and compare equal to the dates.
            py::object x = df.attr("index");
            if (dates::only_calendar_dates(x))
                x = to_datetime(x).attr("to_numpy")().attr("astype")("datetime64[D]");
            handles.append(unpack1(ax.attr("plot")(x, df, "color"_a = colour, "label"_a = label)));
            ax.attr("tick_params")("axis"_a = "x", "colors"_a = colour);
            // From the third series on, each x axis sits above the previous one.
            if (i > 1) ax.attr("spines")["top"].attr("set_position")(layout::extra_axis_position(i));
            ++i;
        }

        py::object loc = element.attr("param").attr("get")("legend_loc", py::none());
        plt.attr("legend")("handles"_a = handles, "loc"_a = truthy(loc) ? loc : py::str("best"), "frameon"_a = false,
                           "fontsize"_a = element.attr("config")["font_size_legend"]);
    });

    // ---- chart type ------------------------------------------------------------
    define_class(m, "ChartHalvoc", {chart_cravel},
                 {{"name", py::str("halvoc")},
                  {"desc", py::str("多X轴折线图")},
                  {"num", py::str("N")},
                  {"vmpl_class", vmpl}});
}
