// Multi-line chart: every series one line on the union of their dates. Its
// preparation (join on calendar dates, display names, fill up to each
// series' end) is the one the bar, multi-axis and template charts build on.
#include "chart_base/chart_layout.hpp"
#include "chart_types/multi_line.hpp"

using namespace vx;

VX_MODULE(cravel, m) {
    (void)import("json");
    // The module's imports; the preparation itself looks them up when it runs.
    import("pandas");
    import_from("vexo_data_api.util", "Tool");
    py::module_ base = import("vexo_data_api._mychart.base");
    py::object chart_base = base.attr("Chart");
    py::object vmpl_base = base.attr("VMPL");
    // Must exist, though this module draws through the renderer base only.
    require_names(base, {"VECHART", "mpl", "plt"});

    def_function(
        m, "_calendar_dates", [](py::object df) { charts::calendar_dates(df); }, py::arg("df"),
        "Replace the frame's `date` column, in place, by calendar dates.");

    // ---- renderer ------------------------------------------------------------
    py::object vmpl = define_class(m, "VmplCravel", {vmpl_base});
    def_method(vmpl, "_plot", [vmpl_base](py::object self) { layout::plot_columns(self, vmpl_base); });

    // ---- chart type ------------------------------------------------------------
    py::object chart = define_class(m, "ChartCravel", {chart_base},
                                    {{"name", py::str("cravel")},
                                     {"desc", py::str("多折现图")},
                                     {"num", py::str("N")},
                                     {"vmpl_class", vmpl}});

    def_method(chart, "prepare_data", [](py::object self) { charts::prepare_multi_line(self, true); });
}
