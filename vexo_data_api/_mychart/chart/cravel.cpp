// Multi-line chart: every series one line on the union of their dates. Its
// preparation (join on calendar dates, display names, fill up to each
// series' end) is the one the bar, multi-axis and template charts build on.
#include "toolkit.hpp"

using namespace vx;

VX_MODULE(cravel, m) {
    (void)import("json");
    py::module_ pd = import("pandas");
    py::object tool = import_from("vexo_data_api.util", "Tool");
    py::module_ base = import("vexo_data_api._mychart.base");
    py::object chart_base = base.attr("Chart");
    py::object vmpl_base = base.attr("VMPL");
    // Must exist, though this module draws through the renderer base only.
    for (const char *name : {"VECHART", "mpl", "plt"}) py::object(base.attr(name));

    // The series frame's `date` column, in place, as calendar dates: text,
    // dates and time stamps of the same day compare equal afterwards.
    py::object to_datetime = pd.attr("to_datetime");
    py::object calendar_dates = def_function(
        m, "_calendar_dates",
        [to_datetime](py::object df) {
            df["date"] = to_datetime(df["date"]);
            df["date"] = df["date"].attr("dt").attr("date");
        },
        py::arg("df"), "Replace the frame's `date` column, in place, by calendar dates.");

    // ---- renderer ------------------------------------------------------------
    py::object vmpl = define_class(m, "VmplCravel", {vmpl_base});
    def_method(vmpl, "_plot", [](py::object self) {
        self.attr("_current_ax1") = self.attr("element").attr("data").attr("plot")("color"_a = self.attr("chart_color"));
    });

    // ---- chart type ------------------------------------------------------------
    py::object chart = define_class(m, "ChartCravel", {chart_base},
                                    {{"name", py::str("cravel")},
                                     {"desc", py::str("多折现图")},
                                     {"num", py::str("N")},
                                     {"vmpl_class", vmpl}});

    py::object concat = pd.attr("concat");
    py::object df2list = tool.attr("df2list");
    py::object fill_to_end = tool.attr("df_fill_to_end");
    py::object range = import_from("builtins", "range");
    py::str unit_key("unit");
    def_method(chart, "prepare_data",
               [calendar_dates, concat, df2list, fill_to_end, range, unit_key](py::object self) {
                   py::object element = self.attr("element");
                   py::object info_lst = element.attr("info");
                   py::list frames;
                   for (auto serie : self.attr("_data_series")) {
                       py::object df = serie.attr("df");
                       py::object info = serie.attr("get_info")();
                       info_lst.attr("append")(info);
                       calendar_dates(df);
                       py::object name = info["name"];
                       if (contains(info, unit_key)) {
                           py::object unit = info[unit_key];
                           if (truthy(unit)) name = name + percent(" (%s)", py::make_tuple(unit));
                       }
                       py::list columns;
                       columns.append("date");
                       columns.append(name);
                       df.attr("columns") = columns;
                       frames.append(df.attr("set_index")("date"));
                   }
                   py::object df = concat(frames, "axis"_a = 1).attr("sort_index")();
                   df.attr("index").attr("name") = "date";
                   for (auto label : py::list(df.attr("columns"))) df = fill_to_end(df, label);
                   df = df.attr("reset_index")();
                   self.attr("data") = df2list(df);
                   element.attr("index") = df["date"].attr("tolist")();
                   df = df.attr("set_index")("date");
                   df.attr("index") = range(py::len(df));
                   element.attr("data") = df;
               });
}
