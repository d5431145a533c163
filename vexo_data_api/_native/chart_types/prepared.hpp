// Steps the preparations share: the one-series check first, the table stored last.
#pragma once

#include "toolkit/toolkit.hpp"

namespace vx::charts {

// `assert len(series) == 1` of the one-series preparations: callers test for
// the bare AssertionError, so the chart type and the counts go in a note.
inline void assert_one_series(py::handle self, py::handle series) {
    const Py_ssize_t given = length(series);
    assert_that(given == 1, [&] {
        return percent("%s takes exactly 1 series; %d were given",
                       py::make_tuple(py::str(self.attr("name")).attr("upper")(), given));
    });
}

// `table` (dates in its `date` column) becomes the chart's `data` (df2list's
// rows), element.index (the dates) and element.data (the table indexed by
// row positions 0..n-1, or by the dates when `positions` is false).
inline void store_prepared(py::handle self, py::object table, py::handle df2list, bool positions = true) {
    py::object element = self.attr("element");
    self.attr("data") = df2list(table);
    element.attr("index") = table["date"].attr("tolist")();
    py::object data = table.attr("set_index")("date");
    if (positions) data.attr("index") = type_object(&PyRange_Type)(length(data));
    element.attr("data") = data;
}

}  // namespace vx::charts
