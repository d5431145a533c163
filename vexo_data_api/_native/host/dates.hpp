// Calendar dates as day numbers: the day count of a date, the check that a
// column holds calendar dates only, and dates made back from day numbers;
// shared by the series arithmetic and the charts.
#pragma once

#include "toolkit/toolkit.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vx::dates {

// Days from 1970-01-01 of a date of the proleptic Gregorian calendar (as
// numpy's datetime64[D] counts them).
constexpr int64_t days_from_civil(int year, int month, int day) {
    const int y = year - (month <= 2);  // years from 1 March: the leap day ends a year
    const int day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    return int64_t(y) * 365 + y / 4 - y / 100 + y / 400 + day_of_year - 719468;
}

// The day numbers of `values` (a column or an index) when they hold
// datetime.date objects and nothing else (no datetime.datetime, no gaps) in
// a column of dtype object, an empty one included; nothing for any other.
std::optional<std::vector<int64_t>> calendar_days(py::handle values);

// True when `values` hold calendar dates only and at least one.
inline bool only_calendar_dates(py::handle values) {
    auto days = calendar_days(values);
    return days && !days->empty();
}

// Each day number once, in any order.
bool all_distinct(const std::vector<int64_t> &days);

// An object array of the datetime.date of each day number.
py::object dates_of_days(py::handle days);

}  // namespace vx::dates
