// The dashboard's row layout: elements placed row by row, image sizes relative
// to the default, every write undone when the layout fails, and the place of
// the element it could not read. Part of the module `vexo_data_api.auto`:
// included by auto.cpp only.
#pragma once

#include "toolkit/toolkit.hpp"

#include <memory>
#include <tuple>
#include <vector>

namespace vx {
namespace {

// Width of both element kinds and height of an image, in layout units.
constexpr long WIDTH = 500;
constexpr long HEIGHT = 340;
constexpr long TITLE_HEIGHT = 30;

// Writes into the caller's element mappings, undone when the layout fails, so
// that bad input leaves every element as it was.
class UndoLog {
public:
    void set(py::handle mapping, const char *key, py::handle value) {
        py::str k(key);
        py::object old;
        if (PyDict_CheckExact(mapping.ptr())) {
            PyObject *found = PyDict_GetItemWithError(mapping.ptr(), k.ptr());
            if (!found && PyErr_Occurred()) rethrow();
            old = py::reinterpret_borrow<py::object>(found);
        } else if (contains(mapping, k)) {
            old = mapping[k];
        }
        if (PyObject_SetItem(mapping.ptr(), k.ptr(), value.ptr()) < 0) rethrow();
        entries_.emplace_back(py::reinterpret_borrow<py::object>(mapping), k, old);
    }

    // Every write is undone, whatever fails: a mapping that refuses to take
    // its value back (reading_error) is left so; any other error is raised
    // once the rest is undone, the first one.
    void undo() {
        py::error_scope keep;  // the error being reported, if set, stays set
        std::unique_ptr<py::error_already_set> first;
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            auto &[mapping, key, old] = *it;
            int rc = old ? PyObject_SetItem(mapping.ptr(), key.ptr(), old.ptr())
                         : PyObject_DelItem(mapping.ptr(), key.ptr());
            if (rc < 0) {
                py::error_already_set e;
                if (!reading_error(e) && !first) first = std::make_unique<py::error_already_set>(std::move(e));
            }
        }
        entries_.clear();
        if (first) throw std::move(*first);
    }

private:
    std::vector<std::tuple<py::object, py::object, py::object>> entries_;
};

// The element being read, by its place in `element_lst`, for the note on an
// element the layout cannot read; `row` -1: none (the JSON text is being made).
struct Place {
    Py_ssize_t row = -1, index = -1;

    py::str note() const {
        if (index < 0)
            return percent("the row that failed: element_lst[%d] (row %d), a row being a list of elements; "
                           "nothing was sent and every element is left as it was",
                           py::make_tuple(row, row + 1));
        return percent("the element that failed: element_lst[%d][%d] (row %d, element %d); nothing was sent and "
                       "every element is left as it was",
                       py::make_tuple(row, index, row + 1, index + 1));
    }
};

// Rows packed from the left edge; a row's elements share its top, the next row
// starts below the tallest element. Returns the placed `value` mappings
// themselves, in layout order, their places in `places`.
py::list layout(py::list element_lst, UndoLog &log, Place &at, std::vector<Place> &places) {
    py::list result;
    py::object start_top = py::int_(0), next_top = py::int_(0);
    for (Py_ssize_t r = 0; r < PyList_GET_SIZE(element_lst.ptr()); ++r) {
        py::object row = element_lst[py::int_(r)];
        at = {r, -1};
        Py_ssize_t n = PyObject_Length(row.ptr());
        if (n < 0) rethrow();
        for (Py_ssize_t i = 0; i < n; ++i) {
            at = {r, i};
            py::object value = py::object(row[py::int_(i)]).attr("value");
            log.set(value, "top", start_top);
            py::object left = py::int_(0);
            if (i > 0) {
                at = {r, i - 1};  // the width read is the previous element's
                py::object prev = py::object(row[py::int_(i - 1)]).attr("value");
                left = py::object(prev["left"]) + py::object(prev["width"]);
                at = {r, i};
            }
            log.set(value, "left", left);
            result.append(value);
            places.push_back(at);
            py::object bottom = start_top + py::object(value["height"]);
            if (bottom > next_top) next_top = bottom;
        }
        start_top = next_top;
    }
    return result;
}

py::object true_div(py::handle a, long b) {
    return steal_or_throw(PyNumber_TrueDivide(a.ptr(), py::int_(b).ptr()));
}

// Display parameters of the image elements: sizes relative to the default.
void add_param(py::list placed, UndoLog &log, Place &at, const std::vector<Place> &places) {
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(placed.ptr()); ++k) {
        at = places[static_cast<size_t>(k)];
        py::object value = placed[py::int_(k)];
        if (!py::object(value["name"]).equal(py::str("Img1"))) continue;
        py::dict param;
        param["background"] = "T";
        param["height"] = true_div(value["height"], HEIGHT);
        param["width"] = true_div(value["width"], WIDTH);
        log.set(value, "param", param);
    }
}

}  // namespace
}  // namespace vx
