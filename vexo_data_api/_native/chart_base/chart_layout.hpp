// Layout numbers and the legend rule the renderers share.
#pragma once

#include "seams/matplotlib.hpp"
#include "toolkit/toolkit.hpp"

namespace vx::layout {

// The legend's headroom: the y range grows by this share of itself per entry.
constexpr double LEGEND_HEADROOM_PER_ENTRY = 0.1;
// The most labels a date axis gets (dates then fit side by side).
constexpr Py_ssize_t MAX_X_LABELS = 6;
// Where the plotting area ends (figure fraction) when a right-hand axis needs
// room for its tick labels.
constexpr double PLOT_END_WITH_RIGHT_AXIS = 0.9;
// From the third series on, each axis of its own stands this far (axes
// fraction) outside the previous one.
constexpr double EXTRA_AXIS_OFFSET = 0.1;

// The spine position of the axis of series `i` (0-based, i > 1).
inline py::tuple extra_axis_position(Py_ssize_t i) {
    return py::make_tuple("axes", 1 + EXTRA_AXIS_OFFSET * static_cast<double>(i - 1));
}

// The x limits for `ax.set_xlim`: the first and the last entry of an index,
// equal ones widened as set_xlim would widen them (a chart of one row draws
// without matplotlib's warning about identical limits).
using seams::matplotlib::x_limits;

// pandas' `legend` keyword for a drawing step of `renderer` that plots the
// columns `labels`: false when the renderer's class runs the flow `plot` of
// `vmpl_base` with the legend step `step`, which replaces or removes pandas'
// legend, so it would be built for nothing. A label that is empty or starts
// with "_" shows in no laid legend, and the base step lays none when every
// label is such: pandas' legend then stays, and is drawn.
inline py::bool_ pandas_legend(py::handle renderer, py::handle vmpl_base, py::handle step, py::handle labels) {
    py::object cls = py::type::of(renderer);
    if (!cls.attr("plot").is(vmpl_base.attr("plot")) || !py::object(cls.attr("_set_legend_position")).is(step))
        return py::bool_(true);
    for (auto label : labels) {
        // Read as Python text: a label may hold what UTF-8 cannot (a lone surrogate).
        py::str text(label);
        if (PyUnicode_GetLength(text.ptr()) > 0 && PyUnicode_ReadChar(text.ptr(), 0) != '_') return py::bool_(false);
    }
    return py::bool_(true);
}

// The drawing step of the renderer base and of the multi-line and seasonal
// renderers: every column of element.data one line over its index, in the
// palette's colours by position; the axes becomes `_current_ax1`.
inline void plot_columns(py::handle self, py::handle vmpl_base) {
    py::object data = self.attr("element").attr("data");
    py::bool_ legend = pandas_legend(self, vmpl_base, vmpl_base.attr("_set_legend_position"), data.attr("columns"));
    self.attr("_current_ax1") = data.attr("plot")("color"_a = self.attr("chart_color"), "legend"_a = legend);
}

}  // namespace vx::layout
