// Template 5: every series but the last as lines, the last as half-transparent
// bars on a right-hand axis, one legend centred above the plot; the data are
// the multi-line chart's.
#include "chart_types/chart_templates.hpp"

using namespace vx;

VX_MODULE(marlix, m) {
    py::object vmpl_base = import_from("vexo_data_api._mychart.base", "VMPL");
    py::object chart_cravel = import_from("vexo_data_api._mychart.chart.cravel", "ChartCravel");

    // ---- renderer ------------------------------------------------------------
    py::object vmpl = define_class(m, "VmplMarlix", {vmpl_base});

    // Its own flow: the legend is built here, then the base's closing steps.
    def_method(vmpl, "plot", [](py::object self) {
        py::object element = self.attr("element");
        py::object data = element.attr("data");
        py::object palette = self.attr("chart_color");
        // By position: two series may share a display name. The merged legend
        // below replaces pandas' one: none is drawn.
        py::object ax1 = data.attr("iloc")[py::make_tuple(slice(), slice({}, -1))].attr("plot")("color"_a = palette,
                                                                                                "legend"_a = false);
        self.attr("_current_ax1") = ax1;
        py::object ax2 = ax1.attr("twinx")();
        ax2.attr("bar")(data.attr("index"), column_at(data, -1), "color"_a = palette[py::int_(-1)],
                        "label"_a = data.attr("columns")[py::int_(-1)], "align"_a = "center", "alpha"_a = 0.5);
        ax2.attr("spines")["top"].attr("set_visible")(false);
        templates::merged_legend(ax1, ax2,
                                 py::dict("loc"_a = "upper center", "frameon"_a = false,
                                          "bbox_to_anchor"_a = py::make_tuple(0.5, 1.12),
                                          "fontsize"_a = element.attr("config")["font_size_legend"]));
        self.attr("_set_general")();
        self.attr("_set_xtick")();
        self.attr("_save_base64")();
    });

    // ---- chart type ------------------------------------------------------------
    define_class(m, "ChartMarlix", {chart_cravel},
                 {{"name", py::str("marlix")},
                  {"desc", py::str("模板5:折线图+右轴柱状")},
                  {"num", py::str("N")},
                  {"vmpl_class", vmpl}});
}
