// Weekly seasonal chart: one series brought to one value per week (weeks end
// on Sunday), one line per calendar year over the week labels, newest first.
// Drawn by the seasonal renderer.
#include "chart_types/seasonal.hpp"

using namespace vx;

VX_MODULE(kestrin, m) {
    py::module_ pd = import("pandas");
    py::object tool = import_from("vexo_data_api.util", "Tool");
    py::object chart_base = import_from("vexo_data_api._mychart.base", "Chart");
    // The sibling module, relative to this package.
    py::object sarvet = import("importlib").attr("import_module")(".sarvet", m.attr("__spec__").attr("parent"));
    py::object vmpl_sarvet = sarvet.attr("VmplSarvet");

    py::object vmpl = define_class(m, "VmplKestrin", {vmpl_sarvet});

    py::object chart = define_class(m, "ChartKestrin", {chart_base},
                                    {{"name", py::str("kestrin")},
                                     {"desc", py::str("季节性图（周度）")},
                                     {"num", py::str("1")},
                                     {"is_season", py::bool_(true)},
                                     {"vmpl_class", vmpl}});

    py::object to_datetime = pd.attr("to_datetime");
    py::object concat = pd.attr("concat");
    py::object df2list = tool.attr("df2list");
    py::object year_of = import("operator").attr("attrgetter")("year");
    py::list dropped = list_of("year", "date");
    py::list week_axis;
    for (int w = 1; w <= 53; ++w) week_axis.append(py::str("第{}周").format(w));

    def_method(chart, "prepare_data", [=](py::object self) {
        py::object element = self.attr("element");
        py::object serie = self.attr("_data_series")[py::int_(0)];
        py::object df = serie.attr("df");
        element.attr("info").attr("append")(serie.attr("get_info")());
        // Converted in the caller's frame (it keeps the time stamps).
        set_item(df, "date", to_datetime(df["date"]));

        py::object weekly = df.attr("set_index")("date").attr("resample")("W").attr("last")().attr("sort_index")();
        weekly = weekly.attr("ffill")();
        weekly = weekly.attr("reset_index")();
        py::object sundays = weekly["date"];
        set_item(weekly, "year", sundays.attr("apply")(year_of));
        // "%W" counts Monday-to-Sunday weeks from the year's first Monday (days before it: 0).
        py::object number = sundays.attr("dt").attr("strftime")("%W").attr("astype")("int64") + py::int_(1);
        set_item(weekly, "week_no", py::str("第") + number.attr("astype")("str") + py::str("周"));

        // One column per year, in ascending order of the year. The rows are in
        // date order (sort_index above) and each year's keep it, so the frame
        // is indexed and trimmed once, then split by year.
        py::object body = weekly.attr("set_index")("week_no").attr("drop")(dropped, "axis"_a = 1);
        py::list frames;
        for (auto group : body.attr("groupby")(weekly["year"].attr("to_numpy")())) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(group);
            py::object frame = pair[1];
            frame.attr("columns") = list_of(pair[0]);
            frames.append(frame);
        }
        py::object table = concat(frames, "axis"_a = 1);

        table = charts::select_years(table, element.attr("param"));

        table = table.attr("reindex")(week_axis).attr("dropna")("how"_a = "all");
        table = table.attr("iloc")[py::make_tuple(slice(), slice({}, {}, -1))];
        table.attr("index").attr("name") = "date";
        table = table.attr("reset_index")();
        charts::store_prepared(self, table, df2list);
    });
}
