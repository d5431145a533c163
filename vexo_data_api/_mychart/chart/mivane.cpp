// Lunar seasonal chart: one series filled to every calendar day, split into
// lunar years at each lunar new year's day, one line per lunar year over a
// lunar-day axis with festival ticks.
#include "chart_base/chart_layout.hpp"
#include "chart_types/seasonal.hpp"

#include <algorithm>
#include <vector>

using namespace vx;

namespace {

struct Festival {
    const char *day, *name;
    bool line;
};
// Ticks in this order; three of them also get a dashed vertical line.
const Festival FESTIVALS[] = {
    {"1月15日", "正月十五", true}, {"4月1日", "四月初一", false}, {"5月5日", "端午", true},
    {"7月1日", "七月初一", false}, {"8月15日", "中秋", true},     {"9月9日", "重阳", false},
    {"12月8日", "腊八", false},
};

// Every month's 30 days, each month followed by its leap month: 720 labels.
py::list lunar_axis() {
    py::object month_day = py::str("{}月{}日").attr("format");
    py::object leap_day = py::str("闰{}月{}日").attr("format");
    py::list axis;
    for (int month = 1; month <= 12; ++month) {
        for (int day = 1; day <= 30; ++day) axis.append(month_day(month, day));
        for (int day = 1; day <= 30; ++day) axis.append(leap_day(month, day));
    }
    return axis;
}

}  // namespace

VX_MODULE(mivane, m) {
    py::module_ pd = import("pandas");
    py::object tool = import_from("vexo_data_api.util", "Tool");
    py::module_ base = import("vexo_data_api._mychart.base");
    py::object vmpl_base = base.attr("VMPL");
    require_names(base, {"mpl"});  // the renderers annotate their axes with it
    py::object chart_sarvet = import_from("vexo_data_api._mychart.chart.sarvet", "ChartSarvet");

    // ---- renderer ------------------------------------------------------------
    py::object vmpl = define_class(m, "VmplMivane", {vmpl_base});

    def_method(
        vmpl, "_set_xtick",
        [](py::object self, py::object ax) {
            ax = axes_or_current(self, ax);
            py::object element = self.attr("element");
            py::object rows = element.attr("data").attr("index");
            ax.attr("set_xlim")(layout::x_limits(ax, rows));
            // Only the festival days on the axis get a tick, in axis order.
            py::list pos, names;
            Py_ssize_t i = 0;
            for (auto label : element.attr("index")) {
                for (const Festival &f : FESTIVALS)
                    if (label.equal(py::str(f.day))) {
                        pos.append(i);
                        names.append(py::str(f.name));
                        break;
                    }
                ++i;
            }
            ax.attr("set_xticks")(pos);
            ax.attr("set_xticklabels")(names);
        },
        py::arg("ax") = py::none());

    def_method(
        vmpl, "_set_hline",
        [](py::object self, py::object ax) {
            ax = axes_or_current(self, ax);
            Py_ssize_t i = 0;
            for (auto label : self.attr("element").attr("index")) {
                for (const Festival &f : FESTIVALS)
                    if (f.line && label.equal(py::str(f.day))) {
                        ax.attr("axvline")(i, "c"_a = "k", "ls"_a = "--");
                        break;
                    }
                ++i;
            }
        },
        py::arg("ax") = py::none());

    def_method(vmpl, "_plot", [vmpl_base](py::object self) {
        layout::plot_columns(self, vmpl_base);
        self.attr("_set_hline")();
    });

    // ---- chart type ------------------------------------------------------------
    py::object chart = define_class(m, "ChartMivane", {chart_sarvet},
                                    {{"name", py::str("mivane")},
                                     {"desc", py::str("农历季节性图")},
                                     {"num", py::str("1")},
                                     {"vmpl_class", vmpl}});

    py::object date_range = pd.attr("date_range");
    py::object merge = pd.attr("merge");
    py::object concat = pd.attr("concat");
    py::object df2list = tool.attr("df2list");
    py::object fill_to_end = tool.attr("df_fill_to_end");
    py::object flatnonzero = import_from("numpy", "flatnonzero");
    py::object value_and_day = py::make_tuple(1, 5);

    def_method(chart, "prepare_data", [=](py::object self) {
        py::object element = self.attr("element");
        py::object mapping = element.attr("config")["solar_lunar_mapping"];
        py::object serie = self.attr("_data_series")[py::int_(0)];
        py::object df = serie.attr("df");
        element.attr("info").attr("append")(serie.attr("get_info")());
        py::object param = element.attr("param");

        // One value per calendar day: weekends and holidays carry the day before.
        py::object daily = df.attr("copy")().attr("set_index")("date");
        // As time stamps: pandas 3 stops matching calendar dates to the days of the range.
        daily.attr("index") = pd.attr("to_datetime")(daily.attr("index"));
        py::object days = daily.attr("index");
        daily = daily.attr("reindex")(date_range("start"_a = days.attr("min")(), "end"_a = days.attr("max")()));
        daily = daily.attr("ffill")();
        daily.attr("index").attr("name") = "date";
        daily = daily.attr("reset_index")();
        set_item(daily, "date", daily["date"].attr("dt").attr("date"));

        py::object merged = merge(daily, mapping, "how"_a = "left", "left_on"_a = "date", "right_on"_a = "solar_date");

        // A segment per lunar year: cut at every lunar new year's day.
        const Py_ssize_t n = length(merged);
        std::vector<Py_ssize_t> cuts{0, n};
        for (auto p : flatnonzero(merged["lunar_day"].attr("eq")("1月1日").attr("to_numpy")()))
            cuts.push_back(p.cast<Py_ssize_t>());
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

        py::list axis = lunar_axis();
        py::object columns = merged.attr("iloc")[py::make_tuple(slice(), py::list(value_and_day))];
        py::list frames;
        for (size_t k = 0; k + 1 < cuts.size(); ++k) {
            py::object year = merged["lunar_year"].attr("iloc")[py::int_(cuts[k])];
            py::object frame = columns.attr("iloc")[slice(cuts[k], cuts[k + 1])].attr("set_index")("lunar_day");
            frame.attr("columns") = list_of(year);
            frames.append(frame.attr("reindex")(axis));
        }
        py::object table = concat(frames, "axis"_a = 1);

        table = charts::select_years(table, param);

        table = table.attr("dropna")("how"_a = "all");
        table = charts::fill_years(table, fill_to_end);
        table.attr("index").attr("name") = "date";
        py::list text = charts::labels_to_text(table);
        table = table.attr("reset_index")();

        // date first, then the years newest first (by name, stable: a year
        // listed twice keeps its own values).
        std::vector<std::pair<std::string, Py_ssize_t>> order;
        for (Py_ssize_t i = 0, k = length(text); i < k; ++i) order.emplace_back(str_of(text[i]), i + 1);
        std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        py::list positions = list_of(0);
        for (auto &o : order) positions.append(o.second);
        table = table.attr("iloc")[py::make_tuple(slice(), positions)];

        charts::store_prepared(self, table, df2list);
    });
}
