// The last step every table-building preparation shares.
#pragma once

#include "toolkit.hpp"

namespace vx::charts {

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
