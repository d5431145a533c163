// The figures a chart opened: found when its drawing ends, closed by close() or when it fails.
#pragma once

#include "toolkit/toolkit.hpp"

namespace vx::chart_base {

// The figures open now that were not when pyplot had the figure numbers
// `before`: those the chart drawn in between opened (the chart lock kept
// every other chart out). Objects, not numbers: pyplot gives a closed
// figure's number to the next one. The current figure stays current.
inline py::list figures_opened_since(py::handle plt, py::handle before) {
    py::list opened;
    py::list nums = plt.attr("get_fignums")();
    if (length(nums) == 0) return opened;
    py::object current = plt.attr("gcf")();
    for (auto num : nums)
        if (!contains(before, num)) opened.append(plt.attr("figure")(num));
    plt.attr("figure")(current);
    return opened;
}

// Closes `figures`; closing a closed figure does nothing.
inline void close_figures(py::handle plt, py::handle figures) {
    for (auto fig : figures) plt.attr("close")(fig);
}

// The same for a chart that failed: the figures it opened since `before`.
inline void close_figures_of_failed(py::handle plt, py::handle before) {
    close_figures(plt, figures_opened_since(plt, before));
}

}  // namespace vx::chart_base
