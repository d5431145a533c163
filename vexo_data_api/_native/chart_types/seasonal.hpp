// Preparation steps the seasonal charts share: the calendar, weekly and lunar
// ones each prepare their data their own way, and choose and fill years alike.
#pragma once

#include "chart_types/prepared.hpp"

namespace vx::charts {

// The note on a selection of years that cannot be applied: the years of the
// series (the columns of `table` that hold a value).
inline py::str years_note(py::handle table) {
    py::object held = table.attr("columns")[table.attr("notna")().attr("any")().attr("to_numpy")()];
    py::object years = py::str(", ").attr("join")(builtin("map")(builtin("str"), held));
    return py::str("season_year lists years of the series, separated by commas; its years are {}").format(years);
}

// The columns of `table` named in `chosen` ("2023, 2024"), as integers when
// `as_numbers` is true, else as text; a selection that cannot be applied
// raises "invalid year input %s" with the error's text, noting the years the
// series has.
inline py::object chosen_years(py::object table, py::object chosen, bool as_numbers) {
    try {
        py::list years;
        for (auto piece : chosen.attr("replace")(" ", "").attr("split")(",")) {
            if (as_numbers) years.append(steal_or_throw(PyNumber_Long(piece.ptr())));
            else years.append(piece);
        }
        return table[years];
    } catch (py::error_already_set &e) {
        if (!reading_error(e)) throw;  // a year the table lacks, a piece that is no integer, a value that is no text
        py::str text = percent("invalid year input %s", py::make_tuple(py::str(e.value())));
        py::object note = py::none();
        compose_note(e.value(), [&] { note = years_note(table); });
        while_handling(e, [&] {
            if (note.is_none()) raise_plain(text);
            raise_noted(PyExc_Exception, py::make_tuple(text), note);
        });
    }
    return table;  // unreachable
}

// The columns of `table` chosen by the chart parameter `season_year` (years as
// integers), when the parameters hold it.
inline py::object select_years(py::object table, py::handle param) {
    if (!(truthy(param) && contains(param, py::str("season_year")))) return table;
    return chosen_years(table, param[py::str("season_year")], true);
}

// The seasonal step after the years are chosen: past years run on level to
// the axis end, the newest one ends at its last value.
inline py::object fill_years(py::object table, py::handle fill_to_end) {
    py::object newest = table.attr("columns").attr("max")();
    for (auto label : py::list(table.attr("columns"))) {
        if (!label.equal(newest)) set_item(table, label, table[label].attr("ffill")());
        else table = fill_to_end(table, label);
    }
    return table;
}

// The year labels as text; returns them.
inline py::list labels_to_text(py::handle table) {
    py::list text;
    for (auto label : table.attr("columns")) text.append(py::str(label));
    table.attr("columns") = text;
    return text;
}

}  // namespace vx::charts
