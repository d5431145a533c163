// Seasonal chart: one series cut into calendar years, or into season years
// that begin on a given month and day, one line per year over a month-day
// axis, newest year first. Its preparation is the band chart's too, and its
// renderer the base of the weekly and band renderers.
#include "toolkit.hpp"

using namespace vx;

namespace {

py::object slice(PyObject *start, PyObject *stop, PyObject *step) {
    return steal_or_throw(PySlice_New(start, stop, step));
}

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

}  // namespace

VX_MODULE(sarvet, m) {
    py::module_ pd = import("pandas");
    py::object tool = import_from("vexo_data_api.util", "Tool");
    py::module_ base = import("vexo_data_api._mychart.base");
    py::object chart_base = base.attr("Chart");
    py::object vmpl_base = base.attr("VMPL");
    py::object(base.attr("mpl"));  // must exist: the renderers annotate their axes with it
    // A module global, looked up when used (as a name imported by a Python module).
    m.attr("strategy_xtick_label_cut") = import_from("vexo_data_api._mychart.util", "strategy_xtick_label_cut");
    py::object range = import_from("builtins", "range");

    // ---- renderer ------------------------------------------------------------
    py::object vmpl = define_class(m, "VmplSarvet", {vmpl_base});

    def_method(
        vmpl, "_set_xtick",
        [m, range](py::object self, py::object ax, py::object rotation) {
            check_int(rotation, "rotation", true);
            if (!truthy(ax)) ax = self.attr("_current_ax1");
            py::object element = self.attr("element");
            py::object rows = element.attr("data").attr("index");
            py::list lim;
            lim.append(rows[py::int_(0)]);
            lim.append(rows[py::int_(-1)]);
            ax.attr("set_xlim")(lim);
            py::object index = element.attr("index");
            py::object pos, labels;
            // Short axes label every row; long ones get a thinned set.
            if (py::len(index) < 10) {
                pos = range(py::len(index));
                labels = py::list(index);
            } else {
                std::tie(pos, labels) = unpack2(m.attr("strategy_xtick_label_cut")(index, element.attr("info")[py::int_(0)]));
            }
            ax.attr("set_xticks")(pos);
            ax.attr("set_xticklabels")(labels);
        },
        py::arg("ax") = py::none(), py::arg("rotation") = py::none());

    def_method(vmpl, "_plot", [](py::object self) {
        self.attr("_current_ax1") = self.attr("element").attr("data").attr("plot")("color"_a = self.attr("chart_color"));
    });

    // ---- chart type ------------------------------------------------------------
    py::object chart = define_class(m, "ChartSarvet", {chart_base},
                                    {{"num", py::str("1")},
                                     {"desc", py::str("季节性图")},
                                     {"name", py::str("sarvet")},
                                     {"is_season", py::bool_(true)},
                                     {"vmpl_class", vmpl}});

    py::object to_datetime = pd.attr("to_datetime");
    py::object concat = pd.attr("concat");
    py::object df2list = tool.attr("df2list");
    py::object fill_to_end = tool.attr("df_fill_to_end");
    py::module_ op = import("operator");
    py::object year_of = op.attr("attrgetter")("year");
    py::object month_day_of = op.attr("methodcaller")("strftime", "%m-%d");
    py::list dropped;
    dropped.append("year");
    dropped.append("date");
    py::object all_rows = slice(nullptr, nullptr, nullptr), reversed = slice(nullptr, nullptr, py::int_(-1).ptr());

    def_method(chart, "prepare_data", [=](py::object self) {
        py::object element = self.attr("element");
        py::object param = element.attr("param");
        py::object series = self.attr("_data_series");
        assert_that(py::len(series) == 1);
        py::object serie = series[py::int_(0)];
        py::object df = serie.attr("df");
        element.attr("info").attr("append")(serie.attr("get_info")());

        // Work on a copy: the caller's frame stays as it is.
        py::object work = df.attr("copy")();
        set_item(work, "year", work["date"].attr("apply")(year_of));
        set_item(work, "day", work["date"].attr("apply")(month_day_of));

        auto has = [&param](const char *key) { return truthy(param) && contains(param, py::str(key)); };
        auto one_column = [&dropped](py::object rows, py::object label) {
            py::object frame = rows.attr("drop")(dropped, "axis"_a = 1).attr("set_index")("day");
            py::list name;
            name.append(label);
            frame.attr("columns") = name;
            return frame;
        };

        py::list frames;
        py::object table;
        if (has("season_start_date")) {
            py::object start_text = param["season_start_date"];
            py::object years = work["year"];
            py::object y_max = years.attr("max")(), y_min = years.attr("min")();
            py::object dates = work["date"];
            py::object fmt = py::str("{}-{}").attr("format");
            py::object last_start;
            // One season more than data years: the days before the first
            // season start belong to the season that began the year before.
            for (auto y : range(y_min - py::int_(1), y_max + py::int_(1))) {
                py::object year = py::reinterpret_borrow<py::object>(y);
                py::object next = year + py::int_(1);
                py::object start = to_datetime(fmt(year, start_text)).attr("date")();
                py::object end = to_datetime(fmt(next, start_text)).attr("date")();
                last_start = start;
                py::object in_season = dates.attr("__ge__")(start).attr("__and__")(dates.attr("__lt__")(end));
                py::object label = py::str("{}/{}").format(py::str(year), py::str(next)[slice(py::int_(-2).ptr(), nullptr, nullptr)]);
                frames.append(one_column(work[in_season], label));
            }
            table = concat(frames, "axis"_a = 1);
            table = table.attr("reindex")(season_axis(last_start.attr("month").cast<int>(), last_start.attr("day").cast<int>()));
        } else {
            for (auto group : work.attr("groupby")("year")) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(group);
                frames.append(one_column(pair[1], pair[0]));
            }
            table = concat(frames, "axis"_a = 1).attr("sort_index")();
        }
        py::list text_labels;
        for (auto label : table.attr("columns")) text_labels.append(py::str(label));
        table.attr("columns") = text_labels;

        if (has("season_year")) {
            py::object chosen = param["season_year"];
            try {
                table = table[py::list(chosen.attr("replace")(" ", "").attr("split")(","))];
            } catch (py::error_already_set &e) {
                if (!is_exception(e)) throw;
                while_handling(e, [&] { raise_plain(percent("invalid year input %s", py::make_tuple(py::str(e.value())))); });
            }
        }

        table = table.attr("dropna")("how"_a = "all");
        table = table.attr("dropna")("how"_a = "all", "axis"_a = 1);
        table = table.attr("iloc")[py::make_tuple(all_rows, reversed)];
        // Past years run on level to the axis end; the newest ends at its last value.
        py::object newest = table.attr("columns").attr("max")();
        for (auto label : py::list(table.attr("columns"))) {
            if (!label.equal(newest)) set_item(table, label, table[label].attr("ffill")());
            else table = fill_to_end(table, label);
        }

        table.attr("index").attr("name") = "date";
        table = table.attr("reset_index")();
        self.attr("data") = df2list(table);
        element.attr("index") = table["date"].attr("tolist")();
        py::object data = table.attr("set_index")("date");
        if (!has("skip_set_xtick")) data.attr("index") = range(py::len(data));
        element.attr("data") = data;
    });
}
