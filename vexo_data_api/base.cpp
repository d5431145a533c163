// The package's series type and the chart base class.
#include "toolkit/toolkit.hpp"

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

// a <op> b, date by date: the dates both operands have, ascending.
py::object combine(py::object a, py::object b, const char *op, py::object cls) {
    if (!py::isinstance(b, cls)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    py::module_ pd = import("pandas"), np = import("numpy");
    py::object to_dt = pd.attr("to_datetime");
    py::object da = frame_of(a, pd), db = frame_of(b, pd);
    // By position: chart types relabel the value column of the frames they draw.
    py::object lcol = column_at(da, 0), rcol = column_at(db, 0);
    py::object ldates = to_dt(lcol).attr("to_numpy")();
    // A number made into a series holds the other's very dates: convert once.
    py::object rdates = truthy(np.attr("array_equal")(lcol.attr("to_numpy")(), rcol.attr("to_numpy")()))
                            ? ldates
                            : to_dt(rcol).attr("to_numpy")();
    py::object lvalues = column_at(da, 1).attr("to_numpy")("dtype"_a = "float64");
    py::object rvalues = column_at(db, 1).attr("to_numpy")("dtype"_a = "float64");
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
        py::object left = pd.attr("DataFrame")(py::dict("date"_a = ldates, "l"_a = lvalues));
        py::object right = pd.attr("DataFrame")(py::dict("date"_a = rdates, "r"_a = rvalues));
        py::object j = left.attr("merge")(right, "on"_a = "date", "how"_a = "inner", "sort"_a = true);
        dates = j["date"].attr("to_numpy")();
        lvalues = j["l"].attr("to_numpy")();
        rvalues = j["r"].attr("to_numpy")();
    }
    py::object v;
    switch (op[0]) {
        case '+': v = lvalues + rvalues; break;
        case '-': v = lvalues - rvalues; break;
        case '*': v = lvalues * rvalues; break;
        default: v = lvalues / rvalues; break;
    }
    // Calendar dates, as the data service delivers them.
    py::object calendar = dates.attr("astype")("datetime64[D]").attr("astype")("object");
    py::object out = pd.attr("DataFrame")(py::dict("date"_a = calendar, "value"_a = v));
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
        if (!py::hasattr(self, "df")) return object_repr(self);
        for (const char *f : INFO_FIELDS)
            if (!py::hasattr(self, f)) return object_repr(self);
        py::object df = self.attr("df");
        return py::str("Serie(morvik_id={!r}, name={!r}, unit={!r}, freq={!r}, data_source={!r}, rows={})")
            .format(self.attr("morvik_id"), self.attr("name"), self.attr("unit"), self.attr("freq"),
                    self.attr("data_source"), length(df));
    });
}
