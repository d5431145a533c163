// What the weekly and the lunar seasonal charts share (their modules only
// import the seasonal chart module, which selects its years as text).
#pragma once

#include "toolkit.hpp"

namespace vx::charts {

// The columns of `table` chosen by the chart parameter `season_year` (years as
// integers, "2023,2024"), when the parameters hold it; a selection that cannot
// be applied raises "invalid year input %s" with the error's text.
inline py::object select_years(py::object table, py::handle param) {
    if (!(truthy(param) && contains(param, py::str("season_year")))) return table;
    py::object chosen = param[py::str("season_year")];
    try {
        py::list years;
        for (auto piece : chosen.attr("replace")(" ", "").attr("split")(","))
            years.append(steal_or_throw(PyNumber_Long(piece.ptr())));
        return table[years];
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        while_handling(e, [&] { raise_plain(percent("invalid year input %s", py::make_tuple(py::str(e.value())))); });
    }
    return table;  // unreachable
}

}  // namespace vx::charts
