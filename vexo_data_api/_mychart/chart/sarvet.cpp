// Seasonal chart: one series cut into calendar years, or into season years
// that begin on a given month and day, one line per year over a month-day
// axis, newest year first. Its preparation is the band chart's too, and its
// renderer the base of the weekly and band renderers.
#include "chart_base/chart_layout.hpp"
#include "chart_types/seasonal.hpp"

using namespace vx;

namespace {

// Month-day labels of one season from month m, day d: 12 x 31 slots, from the
// season's first day to the day before it a year later (impossible days
// included; their rows stay empty and are dropped later).
py::list season_axis(int m, int d) {
    py::list axis;
    for (int k = 0; k < 13; ++k) {
        const int month = (m - 1 + k) % 12 + 1;
        const int first = k == 0 ? d : 1;
        const int last = k == 12 ? d - 1 : 31;
        for (int day = first; day <= last; ++day)
            axis.append(percent("%02d-%02d", py::make_tuple(month, day)));
    }
    return axis;
}

// What the preparation calls, looked up once at import.
struct Deps {
    py::object to_datetime, concat, df2list, fill_to_end, range, year_of, month_day_of;
};

// A year's rows as one column named `label` over the month-day axis.
py::object one_column(py::object rows, py::object label) {
    py::object frame = rows.attr("drop")(list_of("year", "date"), "axis"_a = 1).attr("set_index")("day");
    frame.attr("columns") = list_of(label);
    return frame;
}

// One column per calendar year of `work` (its rows with their year and day).
py::object calendar_years(py::object work, const Deps &d) {
    py::list frames;
    for (auto group : work.attr("groupby")("year")) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(group);
        frames.append(one_column(pair[1], pair[0]));
    }
    return d.concat(frames, "axis"_a = 1).attr("sort_index")();
}

// One column per season year beginning on `start_text` ("MM-DD"), named
// "2023/24", over the axis of the last season. One season more than data
// years: the days before the first season start belong to the season that
// began the year before.
py::object season_years(py::object work, py::object start_text, const Deps &d) {
    py::object years = work["year"];
    py::object dates = work["date"];
    py::object fmt = py::str("{}-{}").attr("format");
    py::list frames;
    py::object last_start;
    for (auto y : d.range(years.attr("min")() - py::int_(1), years.attr("max")() + py::int_(1))) {
        py::object year = py::reinterpret_borrow<py::object>(y);
        py::object next = year + py::int_(1);
        py::object start = d.to_datetime(fmt(year, start_text)).attr("date")();
        py::object end = d.to_datetime(fmt(next, start_text)).attr("date")();
        last_start = start;
        py::object in_season = dates.attr("__ge__")(start).attr("__and__")(dates.attr("__lt__")(end));
        py::object label = py::str("{}/{}").format(py::str(year), py::str(next)[slice(-2)]);
        frames.append(one_column(work[in_season], label));
    }
    py::object table = d.concat(frames, "axis"_a = 1);
    return table.attr("reindex")(
        season_axis(last_start.attr("month").cast<int>(), last_start.attr("day").cast<int>()));
}

}  // namespace

VX_MODULE(sarvet, m) {
    py::module_ pd = import("pandas");
    py::object tool = import_from("vexo_data_api.util", "Tool");
    py::module_ base = import("vexo_data_api._mychart.base");
    py::object chart_base = base.attr("Chart");
    py::object vmpl_base = base.attr("VMPL");
    require_names(base, {"mpl"});  // the renderers annotate their axes with it
    // A module global, looked up when used (as a name imported by a Python module).
    m.attr("strategy_xtick_label_cut") = import_from("vexo_data_api._mychart.util", "strategy_xtick_label_cut");
    py::object range = builtin("range");

    // ---- renderer ------------------------------------------------------------
    py::object vmpl = define_class(m, "VmplSarvet", {vmpl_base});

    def_method(
        vmpl, "_set_xtick",
        [m, range](py::object self, py::object ax, py::object rotation) {
            check_int(rotation, "rotation", true);
            ax = axes_or_current(self, ax);
            py::object element = self.attr("element");
            py::object rows = element.attr("data").attr("index");
            ax.attr("set_xlim")(layout::x_limits(ax, rows));
            py::object index = element.attr("index");
            py::object pos, labels;
            // Short axes label every row; long ones get a thinned set.
            if (length(index) < 10) {
                pos = range(length(index));
                labels = py::list(index);
            } else {
                std::tie(pos, labels) = unpack2(m.attr("strategy_xtick_label_cut")(index, element.attr("info")[py::int_(0)]));
            }
            ax.attr("set_xticks")(pos);
            ax.attr("set_xticklabels")(labels);
        },
        py::arg("ax") = py::none(), py::arg("rotation") = py::none());

    def_method(vmpl, "_plot", [vmpl_base](py::object self) { layout::plot_columns(self, vmpl_base); });

    // ---- chart type ------------------------------------------------------------
    py::object chart = define_class(m, "ChartSarvet", {chart_base},
                                    {{"num", py::str("1")},
                                     {"desc", py::str("季节性图")},
                                     {"name", py::str("sarvet")},
                                     {"is_season", py::bool_(true)},
                                     {"vmpl_class", vmpl}});

    py::module_ op = import("operator");
    const Deps deps{pd.attr("to_datetime"),
                    pd.attr("concat"),
                    tool.attr("df2list"),
                    tool.attr("df_fill_to_end"),
                    range,
                    op.attr("attrgetter")("year"),
                    op.attr("methodcaller")("strftime", "%m-%d")};

    def_method(chart, "prepare_data", [deps](py::object self) {
        py::object element = self.attr("element");
        py::object param = element.attr("param");
        py::object series = self.attr("_data_series");
        charts::assert_one_series(self, series);
        py::object serie = series[py::int_(0)];
        py::object df = serie.attr("df");
        element.attr("info").attr("append")(serie.attr("get_info")());
        auto has = [&param](const char *key) { return truthy(param) && contains(param, py::str(key)); };

        // Work on a copy: the caller's frame stays as it is.
        py::object work = df.attr("copy")();
        set_item(work, "year", work["date"].attr("apply")(deps.year_of));
        set_item(work, "day", work["date"].attr("apply")(deps.month_day_of));
        py::object table = has("season_start_date") ? season_years(work, param["season_start_date"], deps)
                                                    : calendar_years(work, deps);
        charts::labels_to_text(table);
        // Chosen by their text: "2023" or a season such as "2022/23".
        if (has("season_year")) table = charts::chosen_years(table, param["season_year"], false);

        table = table.attr("dropna")("how"_a = "all");
        table = table.attr("dropna")("how"_a = "all", "axis"_a = 1);
        table = table.attr("iloc")[py::make_tuple(slice(), slice({}, {}, -1))];
        table = charts::fill_years(table, deps.fill_to_end);

        table.attr("index").attr("name") = "date";
        table = table.attr("reset_index")();
        charts::store_prepared(self, table, deps.df2list, !has("skip_set_xtick"));
    });
}
