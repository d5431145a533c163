// The solar-to-lunar table of the lunar seasonal chart: built from the
// compiled months on first use, kept once, handed out as copies.
#pragma once

#include "host/dates.hpp"
#include "lunar_months.hpp"
#include "toolkit/toolkit.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

namespace vx::lunar {

// Days from 1970-01-01 of a YYYYMMDD date.
inline int64_t epoch_day(int ymd) { return dates::days_from_civil(ymd / 10000, ymd / 100 % 100, ymd % 100); }

// Solar-to-lunar mapping, one row per solar day: solar_date, lunar_year,
// lunar_month, lunar_day ("1月1日", "闰4月2日"); lunar_day is the fourth column.
// Expanded from the months' first days in lunar_months.hpp, which
// scripts/lunar_table.py takes from a calendar computed astronomically, as the
// published calendar is (a month starts on the day of the new moon, Beijing time).
inline py::object build_solar_lunar_mapping() {
    struct Month {
        int year, month;
        bool leap;
        int64_t first;
    };
    std::vector<Month> months;
    for (const Year &y : YEARS)
        for (int i = 0, count = y.leap ? 13 : 12; i < count; ++i)  // a leap month follows the one it repeats
            months.push_back({y.year, y.leap && i >= y.leap ? i : i + 1, y.leap && i == y.leap,
                              epoch_day(y.first_days[i])});
    const int64_t start = months.front().first, end = epoch_day(END);

    const auto rows = static_cast<py::ssize_t>(end - start);
    py::array_t<int64_t> years(rows), month_numbers(rows);
    int64_t *year_at = years.mutable_data(), *month_at = month_numbers.mutable_data();
    py::list labels(rows);
    py::object label_of[2][12][30];  // [leap][month - 1][day - 1], each text made once
    for (size_t k = 0; k < months.size(); ++k) {
        const Month &mo = months[k];
        const int64_t next = k + 1 < months.size() ? months[k + 1].first : end;
        for (int64_t day = 1; mo.first + day - 1 < next; ++day) {
            const auto row = static_cast<py::ssize_t>(mo.first + day - 1 - start);
            year_at[row] = mo.year;
            month_at[row] = mo.month;
            py::object &label = label_of[mo.leap][mo.month - 1][day - 1];
            if (!label) label = py::str("{}{}月{}日").format(mo.leap ? "闰" : "", mo.month, day);
            PyList_SET_ITEM(labels.ptr(), row, label.inc_ref().ptr());
        }
    }
    py::dict cols;
    cols["solar_date"] = import_from("numpy", "arange")(start, end).attr("astype")("datetime64[D]").attr("tolist")();
    cols["lunar_year"] = years;
    cols["lunar_month"] = month_numbers;
    cols["lunar_day"] = labels;
    return import_from("pandas", "DataFrame")(cols);
}

// `solar_lunar_mapping()`: the table is built on first use and kept in the
// module; every caller, a chart's configuration included, gets a copy of its
// own, so that changing one (a column converted in place) breaks no later chart.
inline void register_lunar_table(py::module_ m) {
    def_function(
        m, "solar_lunar_mapping",
        [m]() {
            if (!has_attr(m, "_SOLAR_LUNAR_MAPPING")) m.attr("_SOLAR_LUNAR_MAPPING") = build_solar_lunar_mapping();
            return m.attr("_SOLAR_LUNAR_MAPPING").attr("copy")();
        },
        "A copy of the solar-to-lunar mapping frame (solar_date, lunar_year, lunar_month, lunar_day), 1900-2099.");
}

}  // namespace vx::lunar
