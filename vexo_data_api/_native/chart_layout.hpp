// Layout numbers the renderers share.
#pragma once

#include "toolkit.hpp"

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

}  // namespace vx::layout
