// The package's series type and the chart base class.
#include "host/dates.hpp"
#include "toolkit/toolkit.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

using namespace vx;

namespace {

const char *const INFO_FIELDS[] = {"morvik_id", "name", "unit", "freq", "data_source"};

py::dict info_of(py::handle self) {
    py::dict d;
    for (const char *f : INFO_FIELDS) d[f] = self.attr(f);
    return d;
}

// Frame of a series for arithmetic: an empty list (no rows from the data
// interface) counts as an empty frame.
py::object frame_of(py::handle serie, py::module_ pd) {
    py::object df = serie.attr("df");
    if (PyList_Check(df.ptr()) && PyList_GET_SIZE(df.ptr()) == 0)
        return pd.attr("DataFrame")("columns"_a = py::make_tuple("date", "value"));
    return df;
}

// Day numbers of a column of calendar dates only in strictly ascending order
// (what the data services deliver); nothing for any other column.
std::optional<std::vector<int64_t>> ascending_days(py::handle column) {
    auto days = dates::calendar_days(column);
    if (days && std::adjacent_find(days->begin(), days->end(), std::greater_equal<int64_t>()) != days->end())
        return std::nullopt;
    return days;
}

// The dates both operands have, ascending, as calendar dates, and each side's
// values at them.
struct Joined {
    py::object dates, left, right;
};

py::object float_values(py::handle df) { return column_at(df, 1).attr("to_numpy")("dtype"_a = "float64"); }

// Both date columns hold calendar dates in ascending order (what the data
// services deliver): the positions of the common dates are found here, and
// the left operand's own dates kept; no conversion, no join of frames.
std::optional<Joined> join_ascending_dates(py::handle da, py::handle db) {
    py::object lcol = column_at(da, 0), rcol = column_at(db, 0);
    auto ldays = ascending_days(lcol);
    if (!ldays) return std::nullopt;
    auto rdays = ascending_days(rcol);
    if (!rdays) return std::nullopt;
    Joined out{lcol.attr("to_numpy")(), float_values(da), float_values(db)};
    if (*ldays == *rdays) return out;
    std::vector<Py_ssize_t> lpos, rpos;
    for (size_t i = 0, j = 0; i < ldays->size() && j < rdays->size();) {
        if ((*ldays)[i] < (*rdays)[j]) {
            ++i;
        } else if ((*rdays)[j] < (*ldays)[i]) {
            ++j;
        } else {
            lpos.push_back(Py_ssize_t(i++));
            rpos.push_back(Py_ssize_t(j++));
        }
    }
    py::array_t<Py_ssize_t> left_at(py::ssize_t(lpos.size()), lpos.data()), right_at(py::ssize_t(rpos.size()), rpos.data());
    out.dates = out.dates[left_at];
    out.left = out.left[left_at];
    out.right = out.right[right_at];
    return out;
}

// The same for any dates pandas reads: converted, joined when they differ,
// converted back to calendar dates.
Joined join_converted_dates(py::module_ pd, py::module_ np, py::handle da, py::handle db) {
    py::object to_dt = pd.attr("to_datetime");
    py::object lcol = column_at(da, 0), rcol = column_at(db, 0);
    py::object ldates = to_dt(lcol).attr("to_numpy")();
    // A number made into a series holds the other's very dates: convert once.
    py::object rdates = truthy(np.attr("array_equal")(lcol.attr("to_numpy")(), rcol.attr("to_numpy")()))
                            ? ldates
                            : to_dt(rcol).attr("to_numpy")();
    Joined values{py::none(), float_values(da), float_values(db)};
    py::object dates;
    // Same ascending dates on both sides (a number made into a series, series of
    // one table): the join is the identity, skip it. Dates are compared with
    // dates: numpy 1.26 cannot compare a time difference with the number 0.
    const Py_ssize_t n = length(ldates);
    bool aligned = truthy(np.attr("array_equal")(ldates, rdates)) &&
                   (n < 2 || truthy(np.attr("all")(ldates[slice(1, n)].attr("__gt__")(ldates[slice(0, n - 1)]))));
    if (aligned) {
        dates = ldates;
    } else {
        py::object left = pd.attr("DataFrame")(py::dict("date"_a = ldates, "l"_a = values.left));
        py::object right = pd.attr("DataFrame")(py::dict("date"_a = rdates, "r"_a = values.right));
        py::object j = left.attr("merge")(right, "on"_a = "date", "how"_a = "inner", "sort"_a = true);
        dates = j["date"].attr("to_numpy")();
        values.left = j["l"].attr("to_numpy")();
        values.right = j["r"].attr("to_numpy")();
    }
    // Calendar dates, as the data service delivers them.
    values.dates = dates.attr("astype")("datetime64[D]").attr("astype")("object");
    return values;
}

// a <op> b, date by date: the dates both have, ascending.
py::object combine(py::object a, py::object b, const char *op, py::object cls) {
    if (!py::isinstance(b, cls)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    py::module_ pd = import("pandas"), np = import("numpy");
    // Columns by position: chart types relabel the frames they draw.
    py::object da = frame_of(a, pd), db = frame_of(b, pd);
    std::optional<Joined> fast = join_ascending_dates(da, db);
    Joined joined = fast ? *fast : join_converted_dates(pd, np, da, db);
    py::object lvalues = joined.left, rvalues = joined.right;
    // Quiet as pandas' own operators, which run under errstate(all="ignore"): a
    // division by zero gives inf or NaN, an overflow inf, without a RuntimeWarning.
    py::object v = with_context(np.attr("errstate")("all"_a = "ignore"), [&](py::object) -> py::object {
        switch (op[0]) {
            case '+': return lvalues + rvalues;
            case '-': return lvalues - rvalues;
            case '*': return lvalues * rvalues;
            default: return lvalues / rvalues;
        }
    });
    py::object out = pd.attr("DataFrame")(py::dict("date"_a = joined.dates, "value"_a = v));
    auto same = [&](const char *f) { return a.attr(f).equal(b.attr(f)) ? a.attr(f) : py::object(py::str("")); };
    py::str name = py::str("{}{}{}").format(a.attr("name"), op, b.attr("name"));
    return cls(out, "morvik_id"_a = "", "name"_a = name, "data_source"_a = same("data_source"),
               "unit"_a = same("unit"), "freq"_a = same("freq"));
}

}  // namespace

VX_MODULE(base, m) {
    m.attr("Chart") = import_from("vexo_data_api._mychart.base", "Chart");

    py::object serie = define_class(
        m, "Serie", {}, {},
        "One indicator series: its frame `df` (columns date, value) and the information fields\n"
        "morvik_id, name, unit, freq, data_source.\n\n"
        "Serie(df, **info), Serie(df, morvik_id, name, data_source, unit, freq) or\n"
        "Serie(df, morvik_id=..., name=...). The operators + - * / combine two series on the dates\n"
        "both have.");
    py::object cls = serie;

    def_method(
        serie, "__init__",
        [](py::object self, py::object df, py::object morvik_id, py::object name, py::object data_source,
           py::object unit, py::object freq) {
            self.attr("df") = df;
            self.attr("morvik_id") = morvik_id;
            self.attr("name") = name;
            self.attr("data_source") = data_source;
            self.attr("unit") = unit;
            self.attr("freq") = freq;
        },
        py::arg("df"), py::arg("morvik_id") = py::none(), py::arg("name") = py::none(),
        py::arg("data_source") = "", py::arg("unit") = "", py::arg("freq") = "");

    def_method(serie, "get_info", [](py::object self) { return info_of(self); },
               "The current information fields as a new dictionary.");
    def_method(serie, "info_2_dict", [](py::object self) { return info_of(self); },
               "The information fields as a new dictionary.");

    def_static(
        serie, "create_from_num",
        [cls](py::object number, py::object other) {
            py::object df = frame_of(other, import("pandas"));
            py::object dates = column_at(df, 0);
            py::object frame = import("pandas").attr("DataFrame")(
                py::dict("date"_a = dates.attr("to_numpy")(),
                         "value"_a = py::float_(py::reinterpret_borrow<py::object>(number))));
            py::object num_name = py::repr(number);
            return cls(
                frame, "morvik_id"_a = "", "name"_a = num_name, "data_source"_a = other.attr("data_source"),
                "unit"_a = other.attr("unit"), "freq"_a = other.attr("freq"));
        },
        py::arg("number"), py::arg("serie"), "A series holding `number` at each date of `serie`.");

    static const char *const OPS[][2] = {{"__add__", "+"}, {"__sub__", "-"}, {"__mul__", "*"}, {"__truediv__", "/"}};
    for (auto &op : OPS) {
        const char *sym = op[1];
        def_method(serie, op[0], [cls, sym](py::object self, py::object other) {
            return combine(self, other, sym, cls);
        }, py::arg("other"));
    }

    def_method(serie, "__repr__", [](py::object self) -> py::object {
        // A series whose __init__ failed still has a repr (error messages show it).
        if (!has_attr(self, "df")) return object_repr(self);
        for (const char *f : INFO_FIELDS)
            if (!has_attr(self, f)) return object_repr(self);
        py::object df = self.attr("df");
        return py::str("Serie(morvik_id={!r}, name={!r}, unit={!r}, freq={!r}, data_source={!r}, rows={})")
            .format(self.attr("morvik_id"), self.attr("name"), self.attr("unit"), self.attr("freq"),
                    self.attr("data_source"), length(df));
    });
}
