// Histogram chart: the distribution of one series' values, a red line at the
// latest value and a legend with the period and the latest value's
// percentile; the data preparation is the single-line chart's.
#include "toolkit/toolkit.hpp"

using namespace vx;

namespace {

// A plain float of the value: a float subclass (numpy's) rounds by its own rules.
py::float_ plain_float(py::handle v) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) rethrow();
    return py::float_(d);
}

}  // namespace

VX_MODULE(quimbel, m) {
    py::module_ base = import("vexo_data_api._mychart.base");
    py::object vmpl_base = base.attr("VMPL");
    py::object plt = base.attr("plt");
    require_names(base, {"mpl"});  // the renderers annotate their axes with it
    py::object chart_unvar = import_from("vexo_data_api._mychart.chart.unvar", "ChartUnvar");

    py::object min = builtin("min"), max = builtin("max"), round = builtin("round"), int_ = builtin("int");

    // ---- renderer ------------------------------------------------------------
    py::object vmpl = define_class(m, "VmplQuimbel", {vmpl_base});

    // The histogram keeps the ticks the plotting library chose.
    def_method(
        vmpl, "_set_xtick",
        [](py::object, py::object, py::object rotation) { check_int(rotation, "rotation", true); },
        py::arg("ax") = py::none(), py::arg("rotation") = py::none());

    def_method(
        vmpl, "_set_legend_position",
        [int_](py::object self, py::object ax) {
            ax = axes_or_current(self, ax);
            py::object element = self.attr("element");
            py::object param = element.attr("param");
            py::object size = element.attr("config")["font_size_legend"];
            py::str adjust_key("legend_font_size_adjust");
            if (contains(param, adjust_key)) {
                size = size + int_(param[adjust_key]);
                if (size < py::int_(6)) size = py::int_(6);
            }
            ax.attr("legend")("loc"_a = "best", "frameon"_a = false, "fontsize"_a = size);
        },
        py::arg("ax") = py::none());

    def_method(vmpl, "_plot", [plt, min, max, round](py::object self) {
        py::object element = self.attr("element");
        py::object data = element.attr("data");
        py::object values = data[data.attr("columns")[py::int_(0)]];
        py::object index = element.attr("index");
        py::object start = min(index).attr("strftime")("%Y%m%d");
        py::object end = max(index).attr("strftime")("%Y%m%d");

        // A figure of its own: a series plot would draw on any open axes.
        py::tuple fig_ax = plt.attr("subplots")();
        py::object ax = values.attr("plot")("kind"_a = "hist", "bins"_a = "fd", "color"_a = self.attr("chart_color"),
                                            "label"_a = py::str("时间区间:") + start + py::str("-") + end,
                                            "ax"_a = fig_ax[1]);

        // Shares counted over every row, empty rows included; the numbers
        // are written by the interpreter (half-even rounding, repr).
        py::object latest = values.attr("iloc")[py::int_(-1)];
        const double rows = static_cast<double>(length(values));
        const double below = py::int_(values.attr("le")(latest).attr("sum")()).cast<double>();
        py::object pct = round(py::float_(below / rows * 100), 1);
        py::object shown = round(plain_float(latest), 2);
        py::str label = py::str("最新值:") + py::str(shown) + py::str(",分位数:") + py::str(pct) + py::str("%");
        ax.attr("axvline")(latest, "c"_a = "r", "alpha"_a = 0.6, "label"_a = label);
        self.attr("_current_ax1") = ax;
    });

    // ---- chart type ------------------------------------------------------------
    define_class(m, "ChartQuimbel", {chart_unvar},
                 {{"name", py::str("quimbel")},
                  {"desc", py::str("直方图")},
                  {"num", py::str("1")},
                  {"vmpl_class", vmpl}});
}
