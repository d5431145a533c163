// The multi-line preparation, shared by the multi-line chart (dates made
// calendar dates) and the twin-axis chart (dates as the series hold them),
// whose modules do not import each other.
#pragma once

#include "chart_types/prepared.hpp"

namespace vx::charts {

// True when `values` (a column or an index) hold datetime.date objects and
// nothing else: not empty, of dtype object, no time stamps, no gaps.
inline bool only_calendar_dates(py::handle values) {
    static PyObject *date_type = import_from("datetime", "date").release().ptr();  // outlives teardown
    py::list items = values.attr("tolist")();
    if (length(items) == 0 || !py::str(values.attr("dtype")).equal(py::str("object"))) return false;
    for (auto v : items)
        if (Py_TYPE(v.ptr()) != reinterpret_cast<PyTypeObject *>(date_type)) return false;
    return true;
}

// The series frame's `date` column, in place, as calendar dates: text, dates
// and time stamps of the same day compare equal afterwards. A column of
// calendar dates only (what the data services deliver) is one already; an
// empty column still gets the converted type.
inline void calendar_dates(py::handle df) {
    if (only_calendar_dates(df["date"])) return;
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
inline void prepare_multi_line(py::object self, bool make_calendar_dates) {
    py::object tool = import_from("vexo_data_api.util", "Tool");
    py::object element = self.attr("element");
    py::object info_lst = element.attr("info");
    py::list frames;
    for (auto serie : self.attr("_data_series")) {
        py::object df = serie.attr("df");
        py::object info = serie.attr("get_info")();
        info_lst.attr("append")(info);
        if (make_calendar_dates) calendar_dates(df);
        df.attr("columns") = list_of("date", display_name(info));
        frames.append(df.attr("set_index")("date"));
    }
    // sort: pandas 3 stops sorting a union of dates by default (and warns).
    py::object df = import("pandas").attr("concat")(frames, "axis"_a = 1, "sort"_a = true).attr("sort_index")();
    df.attr("index").attr("name") = "date";
    py::object fill_to_end = tool.attr("df_fill_to_end");
    for (auto label : py::list(df.attr("columns"))) df = fill_to_end(df, label);
    df = df.attr("reset_index")();
    store_prepared(self, df, tool.attr("df2list"));
}

}  // namespace vx::charts
