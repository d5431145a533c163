// x-label thinning of the seasonal charts.
#include "toolkit/toolkit.hpp"

using namespace vx;

VX_MODULE(util, m) {
    def_function(
        m, "strategy_xtick_label_cut",
        [](py::object index, py::object info) {
            (void)info;
            py::list labels(index);
            const Py_ssize_t n = length(labels);
            // Month-day axes ("MM-DD") are labelled at the first row of each month;
            // any other axis gets about twelve evenly spaced labels.
            py::list pos, text;
            bool month_day = n > 0;
            for (auto l : labels)
                if (!PyUnicode_Check(l.ptr()) || length(l) != 5 || !py::object(l[py::int_(2)]).equal(py::str("-"))) {
                    month_day = false;
                    break;
                }
            if (month_day) {
                // The first row of each month (weekly data rarely falls on the 1st),
                // skipping a month that starts too close to the last label kept:
                // where only some years have data the rows thin out.
                const Py_ssize_t min_gap = std::max<Py_ssize_t>(1, n / 12);
                py::object month = py::none();
                Py_ssize_t last = -n;
                for (Py_ssize_t i = 0; i < n; ++i) {
                    py::object this_month = py::object(labels[i])[slice(0, 2)];
                    if (this_month.equal(month)) continue;
                    month = this_month;
                    if (i - last < min_gap) continue;
                    last = i;
                    pos.append(i);
                    text.append(labels[i]);
                }
            }
            if (length(pos) == 0) {
                const Py_ssize_t step = std::max<Py_ssize_t>(1, (n + 11) / 12);
                for (Py_ssize_t i = 0; i < n; i += step) {
                    pos.append(i);
                    text.append(labels[i]);
                }
            }
            return py::make_tuple(pos, text);
        },
        py::arg("index"), py::arg("info"),
        "Tick positions and labels for a long x axis: (positions, labels).");
}
