// Single-line chart: one series, one line, no legend. Its preparation is the
// one-series preparation of the bar and histogram charts too.
#include "chart_base/chart_layout.hpp"
#include "chart_types/prepared.hpp"

using namespace vx;

VX_MODULE(unvar, m) {
    py::object tool = import_from("vexo_data_api.util", "Tool");
    py::module_ base = import("vexo_data_api._mychart.base");
    py::object vmpl_base = base.attr("VMPL");
    py::object chart_base = base.attr("Chart");
    require_names(base, {"mpl"});  // the renderers annotate their axes with it

    // ---- renderer ------------------------------------------------------------
    py::object vmpl = define_class(m, "VmplUnvar", {vmpl_base});

    // One line needs no legend: drop the one the plotting library drew.
    def_method(
        vmpl, "_set_legend_position",
        [](py::object self, py::object ax) {
            ax = axes_or_current(self, ax);
            py::object legend = ax.attr("legend_");
            if (truthy(legend)) legend.attr("remove")();
        },
        py::arg("ax") = py::none());

    py::object no_legend_step = vmpl.attr("_set_legend_position");
    def_method(vmpl, "_plot", [vmpl_base, no_legend_step](py::object self) {
        py::object data = self.attr("element").attr("data");
        py::bool_ legend = layout::pandas_legend(self, vmpl_base, no_legend_step, data.attr("columns"));
        py::object ax = data.attr("plot")("color"_a = self.attr("chart_color"), "legend"_a = legend);
        py::object index = data.attr("index");
        ax.attr("set_xlim")(layout::x_limits(ax, index));
        self.attr("_current_ax1") = ax;
    });

    // ---- chart type ------------------------------------------------------------
    py::object chart = define_class(m, "ChartUnvar", {chart_base},
                                    {{"name", py::str("unvar")},
                                     {"desc", py::str("单折线图")},
                                     {"num", py::str("1")},
                                     {"vmpl_class", vmpl}});

    py::object df2list = tool.attr("df2list");
    py::object range = builtin("range");
    def_method(chart, "prepare_data", [df2list, range](py::object self) {
        py::object series = self.attr("_data_series");
        charts::assert_one_series(self, series);
        py::object element = self.attr("element");
        py::object param = element.attr("param");
        py::object serie = series[py::int_(0)];
        py::object df = serie.attr("df");

        element.attr("info") = list_of(serie.attr("get_info")());
        element.attr("index") = df["date"].attr("tolist")();

        // Renamed by position: the caller's frame keeps these names.
        py::object name = self.attr("info")[py::int_(0)]["name"];
        df.attr("columns") = list_of("date", name);
        self.attr("data") = df2list(df);

        py::object data;
        if (truthy(param) && contains(param, py::str("skip_set_xtick"))) {
            data = df.attr("set_index")("date");
        } else {
            // The value column on row positions: an index of the dates would be
            // built only to be replaced. A frame of its own (a shallow copy of
            // the selection, no data copied): pandas 2 warns at a caller's write
            // into a selection (SettingWithCopyWarning).
            data = df.attr("iloc")[py::make_tuple(slice(), list_of(1))].attr("copy")("deep"_a = false);
            data.attr("index") = range(length(data));
        }
        data.attr("columns") = py::make_tuple("value");
        element.attr("data") = data;
    });
}
