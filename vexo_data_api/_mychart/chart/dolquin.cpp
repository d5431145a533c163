// Summary-table chart: one row per series with its latest value and its
// change against one week, one month and one year before, drawn as a table.
#include "toolkit/toolkit.hpp"

using namespace vx;

namespace {

// Value of the last row of `df` (sorted by date, its `known` first rows dated)
// dated on or before `date`, or None: a binary search, the rows being in date
// order. The value is the frame's second column: other charts may have renamed it.
py::object value_as_of(py::object df, Py_ssize_t known, py::object date) {
    py::object dates = df["date"].attr("to_numpy")()[slice({}, known)];
    const Py_ssize_t rows = dates.attr("searchsorted")(date, "side"_a = "right").cast<Py_ssize_t>();
    if (rows == 0) return py::none();
    return column_at(df, 1).attr("iloc")[py::int_(rows - 1)];
}

}  // namespace

VX_MODULE(dolquin, m) {
    py::module_ pd = import("pandas");
    py::object relativedelta = import_from("dateutil.relativedelta", "relativedelta");
    py::module_ base = import("vexo_data_api._mychart.base");
    py::object vmpl_base = base.attr("VMPL");
    py::object plt = base.attr("plt");
    require_names(base, {"mpl"});  // the renderers annotate their axes with it
    py::module_ cravel = import("vexo_data_api._mychart.chart.cravel");
    py::object chart_cravel = cravel.attr("ChartCravel");

    // ---- renderer ------------------------------------------------------------
    py::object vmpl = define_class(m, "VmplDolquin", {vmpl_base});

    def_method(
        vmpl, "_set_general",
        [plt](py::object self, py::object ax) {
            ax = axes_or_current(self, ax);
            py::object cfg = self.attr("element").attr("config");
            plt.attr("subplots_adjust")("left"_a = cfg["left"], "right"_a = cfg["right"], "top"_a = cfg["top"],
                                        "bottom"_a = cfg["bottom"]);
            self.attr("_set_datasource")(ax);
        },
        py::arg("ax") = py::none());

    def_method(vmpl, "_plot", [plt](py::object self) {
        py::object element = self.attr("element");
        py::object data = element.attr("data");
        py::tuple fig_ax = plt.attr("subplots")();
        py::object columns = data.attr("columns");
        py::object table = plt.attr("table")(
            "cellText"_a = data.attr("values").attr("tolist")(), "colLabels"_a = columns,
            "rowLabels"_a = element.attr("index"), "loc"_a = "center", "cellLoc"_a = "center", "rowLoc"_a = "center");
        table.attr("auto_set_font_size")(false);
        table.attr("set_fontsize")(10);
        // The table sizes columns by position: the row labels (-1) and every
        // heading, so that names and headings fit their cells.
        py::list positions = list_of(-1);
        for (Py_ssize_t i = 0, n = length(columns); i < n; ++i) positions.append(i);
        table.attr("auto_set_column_width")(positions);
        table.attr("scale")(1, 2);
        plt.attr("suptitle")(element.attr("title"), "y"_a = 0.9);
        plt.attr("axis")("off");
        self.attr("_current_ax1") = fig_ax[1];
    });

    // Every figure is closed afterwards, whether drawing succeeded or not.
    def_method(vmpl, "plot", [plt](py::object self) {
        seams::on_failure(
            [&] {
                self.attr("_plot")();
                self.attr("_set_general")();
                self.attr("_save_base64")();
            },
            [&] { plt.attr("close")("all"); });
        plt.attr("close")("all");
    });

    // ---- chart type ------------------------------------------------------------
    py::object chart = define_class(m, "ChartDolquin", {chart_cravel},
                                    {{"name", py::str("dolquin")},
                                     {"desc", py::str("多数据表格")},
                                     {"num", py::str("N")},
                                     {"vmpl_class", vmpl}});

    py::object calendar_dates = cravel.attr("_calendar_dates");
    py::object frame = pd.attr("DataFrame");
    py::object week = relativedelta("weeks"_a = 1), month = relativedelta("months"_a = 1),
               year = relativedelta("years"_a = 1);
    py::object fmt_value = py::str("%.1f").attr("__mod__");
    py::object fmt_whole = py::str("%.f%%").attr("__mod__");
    py::object fmt_tenth = py::str("%.1f%%").attr("__mod__");
    def_method(chart, "prepare_data",
               [calendar_dates, frame, week, month, year, fmt_value, fmt_whole, fmt_tenth](py::object self) {
                   py::object element = self.attr("element");
                   py::object info_lst = element.attr("info");
                   py::list rows;
                   for (auto serie : self.attr("_data_series")) {
                       py::object df = serie.attr("df");
                       py::object info = serie.attr("get_info")();
                       info_lst.attr("append")(info);
                       calendar_dates(df);
                       // Rows already in date order (as the data services deliver them)
                       // are what the stable sort would give.
                       py::object sorted = truthy(df["date"].attr("is_monotonic_increasing"))
                                               ? df
                                               : df.attr("sort_values")("date");
                       // Missing dates sort last and match no date.
                       const Py_ssize_t known = py::int_(sorted["date"].attr("count")()).cast<Py_ssize_t>();
                       py::object date_latest = sorted["date"].attr("max")();
                       py::object latest = value_as_of(sorted, known, date_latest);
                       // "-" when there is nothing to compare with, a zero included.
                       auto change = [&](py::object step, const py::object &fmt) -> py::object {
                           py::object before = value_as_of(sorted, known, date_latest - step);
                           if (before.is_none() || before.equal(py::int_(0))) return py::str("-");
                           return fmt((latest / before - py::int_(1)) * py::int_(100));
                       };
                       py::dict row;
                       row["name"] = info["name"];
                       row["最新值"] = fmt_value(latest);
                       row["周同比"] = change(week, fmt_whole);
                       row["月同比"] = change(month, fmt_tenth);
                       row["年同比"] = change(year, fmt_whole);
                       rows.append(row);
                   }
                   py::object summary = frame(rows);
                   py::print(summary);
                   summary = summary.attr("set_index")("name");
                   element.attr("index") = summary.attr("index").attr("tolist")();
                   element.attr("data") = summary;
               });
}
