// Steps that several template charts share without importing each other:
// the year-on-year table (templates 1 and 4), the renderer set-up and legend
// step that goes with it, and the merged two-axis legend (templates 2, 3, 5).
#pragma once

#include "chart_base/chart_layout.hpp"
#include "chart_types/prepared.hpp"

namespace vx {
namespace templates {

// Everything the year-on-year preparation calls, looked up once at import.
struct YoyDeps {
    py::object merge, df2list, relativedelta;

    // In the modules' import order: pandas, Tool, relativedelta.
    static YoyDeps load() {
        return {import("pandas").attr("merge"), import_from("vexo_data_api.util", "Tool").attr("df2list"),
                import_from("dateutil.relativedelta", "relativedelta")};
    }
};

// The first series' values and their change in percent against the latest
// value dated one calendar year (or more) earlier. The series frame is only read.
inline void prepare_yoy(py::object self, const YoyDeps &d) {
    py::object element = self.attr("element");
    py::object serie = self.attr("_data_series")[py::int_(0)];
    py::object df = serie.attr("df");
    element.attr("info").attr("append")(serie.attr("get_info")());

    py::object last_year = df.attr("copy")();
    py::object one_year = d.relativedelta("years"_a = 1);
    py::object shift = py::cpp_function([one_year](py::object day) { return day + one_year; });
    set_item(last_year, "ndate", last_year["date"].attr("apply")(shift));
    last_year = last_year[last_year["ndate"].attr("le")(df["date"].attr("max")())];
    last_year = last_year[list_of("ndate", "value")];
    last_year.attr("columns") = list_of("date", "last_year");

    py::object data = df[df["date"].attr("ge")(last_year["date"].attr("min")())];
    data = data.attr("set_index")("date");
    last_year = last_year.attr("set_index")("date");

    py::object result = d.merge(data, last_year, "how"_a = "outer", "left_index"_a = true, "right_index"_a = true)
                            .attr("sort_index")();
    set_item(result, "last_year", result["last_year"].attr("ffill")());
    result = result[result["value"].attr("notnull")()];
    py::object yoy = (result["value"] / result["last_year"] - py::int_(1)) * py::int_(100);
    result = result.attr("assign")("yoy"_a = yoy);
    result = result[list_of("value", "yoy")];
    result.attr("index").attr("name") = "date";
    result = result.attr("reset_index")();

    charts::store_prepared(self, result, d.df2list);
}

// Renderer constructor of templates 1 and 4: the base's, then room on the
// right for the right-hand axis.
inline void define_yoy_renderer_init(py::object vmpl, py::object vmpl_base) {
    def_method(
        vmpl, "__init__",
        [vmpl_base](py::object self, py::object element) {
            vmpl_base.attr("__init__")(self, element);
            self.attr("element").attr("config")["right"] = py::float_(layout::PLOT_END_WITH_RIGHT_AXIS);
        },
        py::arg("element"));
}

// Legend step of templates 1 and 4: the base's own step, on the right-hand
// axes unless an axes is given.
inline void define_yoy_legend_step(py::object vmpl, py::object vmpl_base) {
    def_method(
        vmpl, "_set_legend_position",
        [vmpl_base](py::object self, py::object ax) {
            vmpl_base.attr("_set_legend_position")(self, axes_or_current(self, ax, "_current_ax2"));
        },
        py::arg("ax") = py::none());
}

// The legend step of renderers whose drawing step builds the legend itself.
inline void define_empty_legend_step(py::object vmpl) {
    def_method(
        vmpl, "_set_legend_position", [](py::object, py::object) {}, py::arg("ax") = py::none());
}

// One legend on `ax1` for the entries of both axes, those of `ax2` marked ":右轴".
inline void merged_legend(py::object ax1, py::object ax2, py::dict kwargs) {
    py::tuple hl1 = ax1.attr("get_legend_handles_labels")();
    py::tuple hl2 = ax2.attr("get_legend_handles_labels")();
    py::list labels2;
    for (auto label : hl2[1]) labels2.append(label + py::str(":右轴"));
    py::object handles = py::object(hl1[0]) + py::object(hl2[0]);
    py::object labels = py::object(hl1[1]) + labels2;
    call_kw(ax1.attr("legend"), py::make_tuple(handles, labels), kwargs);
}

// Palette entry with an alpha value: a new RGBA list (the palette is kept).
inline py::object with_alpha(py::object colour, double alpha) { return colour + list_of(alpha); }

// Drawing step of templates 2 and 3: the first two series as lines, their
// spread on a right-hand axes drawn by `spread`, one merged legend.
template <typename DrawSpread>
void plot_lines_and_spread(py::object self, DrawSpread spread) {
    py::object element = self.attr("element");
    py::object data = element.attr("data");
    py::object palette = self.attr("chart_color");
    // By position: two series may share a display name.
    py::object lines = data.attr("iloc")[py::make_tuple(slice(), slice({}, 2))];
    // The merged legend below replaces pandas' one: none is drawn.
    py::object ax1 = lines.attr("plot")("color"_a = palette, "legend"_a = false);
    py::object ax2 = ax1.attr("twinx")();
    spread(ax2, data, palette);
    ax2.attr("spines")["top"].attr("set_visible")(false);
    merged_legend(ax1, ax2,
                  py::dict("loc"_a = "best", "frameon"_a = false,
                           "fontsize"_a = element.attr("config")["font_size_legend"]));
    self.attr("_current_ax1") = ax1;
}

}  // namespace templates
}  // namespace vx
