// What the charts rely on of matplotlib beyond its documented use.
#pragma once

#include "seams/seam.hpp"

namespace vx::seams::matplotlib {

// The x limits for `ax.set_xlim`: the first and the last entry of `index`.
// Equal limits (a chart of one row) come back widened as set_xlim itself
// would widen them, so the picture is the same without matplotlib's warning
// about identical limits.
// Touches: how Axes.set_xlim turns limits into view limits: units taken from
// the limits when the axis has none (update_units), each limit converted by
// the axis (convert_units) and squeezed when that gives an array (3.8's
// category converter gives an array of one value), and equal limits widened
// by the axis' major locator (nonsingular).
// Checked with: 3.8.0 to 3.11.2.
// Without it: a chart of one row draws with matplotlib's warning about
// identical limits, an error where warnings are errors.
// A limit that no longer converts to one number, or a locator that no longer
// widens equal limits, raises RuntimeError naming the release.
py::list x_limits(py::handle ax, py::handle index);

}  // namespace vx::seams::matplotlib
