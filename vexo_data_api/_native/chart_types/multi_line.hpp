// The multi-line preparation, shared by the multi-line chart (dates made
// calendar dates) and the twin-axis chart (dates as the series hold them),
// whose modules do not import each other.
#pragma once

#include "chart_types/prepared.hpp"
#include "host/dates.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace vx::charts {

// The series frame's `date` column, in place, as calendar dates: text, dates
// and time stamps of the same day compare equal afterwards. A column of
// calendar dates only (what the data services deliver) is one already; an
// empty column still gets the converted type.
inline void calendar_dates(py::handle df) {
    if (dates::only_calendar_dates(df["date"])) return;
    set_item(df, "date", import("pandas").attr("to_datetime")(df["date"]));
    set_item(df, "date", df["date"].attr("dt").attr("date"));
}

// A series' name, with " (unit)" when its information has a true unit.
inline py::object display_name(py::handle info) {
    py::object name = info["name"];
    py::str unit_key("unit");
    if (contains(info, unit_key)) {
        py::object unit = info[unit_key];
        if (truthy(unit)) name = name + percent(" (%s)", py::make_tuple(unit));
    }
    return name;
}

// Relabels each series' own frame (date, display name), joins them on their
// dates, fills each column up to its own end, and writes element.info,
// element.index, element.data (positions 0..n-1) and the chart's `data`.
// Series of calendar dates, each date once (what the data services deliver),
// are joined on their day numbers, each column read once: pandas compares
// date objects one by one. Any other dates are joined as they are.
inline void prepare_multi_line(py::object self, bool make_calendar_dates) {
    py::module_ pd = import("pandas");
    py::object tool = import_from("vexo_data_api.util", "Tool");
    py::object element = self.attr("element");
    py::object info_lst = element.attr("info");
    py::list frames;
    std::vector<std::vector<int64_t>> days;
    bool by_days = true;
    for (auto serie : self.attr("_data_series")) {
        py::object df = serie.attr("df");
        py::object info = serie.attr("get_info")();
        info_lst.attr("append")(info);
        std::optional<std::vector<int64_t>> found;
        if (make_calendar_dates) {
            // calendar_dates, with the column read once.
            found = dates::calendar_days(df["date"]);
            if (!found || found->empty()) {
                set_item(df, "date", pd.attr("to_datetime")(df["date"]));
                set_item(df, "date", df["date"].attr("dt").attr("date"));
                found = by_days ? dates::calendar_days(df["date"]) : std::nullopt;
            }
        }
        df.attr("columns") = list_of("date", display_name(info));
        py::object frame = df.attr("set_index")("date");
        frames.append(frame);
        if (!make_calendar_dates && by_days) found = dates::calendar_days(column_at(df, 0));
        // A value column named "date" too leaves no value column: joined as it always was.
        by_days = by_days && found && length(frame.attr("columns")) == 1 && dates::all_distinct(*found);
        if (by_days) days.push_back(std::move(*found));
    }
    py::object index = pd.attr("Index");
    if (by_days)
        for (size_t i = 0; i < days.size(); ++i)
            frames[i].attr("index") = index(py::array_t<int64_t>(py::ssize_t(days[i].size()), days[i].data()));
    // sort: pandas 3 stops sorting a union of dates by default (and warns).
    py::object df = pd.attr("concat")(frames, "axis"_a = 1, "sort"_a = true).attr("sort_index")();
    if (by_days) df.attr("index") = index(dates::dates_of_days(df.attr("index").attr("to_numpy")()), "dtype"_a = "object");
    df.attr("index").attr("name") = "date";
    py::object fill_to_end = tool.attr("df_fill_to_end");
    for (auto label : py::list(df.attr("columns"))) df = fill_to_end(df, label);
    df = df.attr("reset_index")();
    store_prepared(self, df, tool.attr("df2list"));
}

}  // namespace vx::charts
