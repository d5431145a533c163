// Chart and renderer bases: a chart keeps its series and its chart element,
// prepares the element's data once and draws it with its renderer at
// construction; the renderer draws on its own pyplot figure and keeps the PNG
// as base64 text.
#include "chart_base/chart_layout.hpp"
#include "base_faults.hpp"
#include "chart_figures.hpp"
#include "chart_lock.hpp"
#include "lunar_table.hpp"

#include <algorithm>

using namespace vx;

namespace {

// Palette, one RGB list per series position (a formula carries up to 15 series).
const double PALETTE[][3] = {
    {0.122, 0.306, 0.592}, {0.851, 0.325, 0.098}, {0.929, 0.694, 0.125}, {0.247, 0.600, 0.341},
    {0.494, 0.184, 0.556}, {0.302, 0.745, 0.933}, {0.635, 0.078, 0.184}, {0.498, 0.498, 0.498},
    {0.737, 0.741, 0.133}, {0.090, 0.745, 0.812}, {0.580, 0.404, 0.741}, {0.549, 0.337, 0.294},
    {0.890, 0.467, 0.761}, {0.173, 0.627, 0.173}, {1.000, 0.498, 0.055}, {0.400, 0.400, 0.800},
    {0.800, 0.400, 0.400}, {0.200, 0.500, 0.500}, {0.600, 0.600, 0.200}, {0.300, 0.300, 0.300},
};

// Families tried for Chinese text, first installed one wins.
const char *const CJK_FAMILIES[] = {"Noto Sans CJK JP", "Noto Sans CJK SC", "Source Han Sans SC",
                                    "WenQuanYi Zen Hei", "WenQuanYi Micro Hei", "SimHei",
                                    "Microsoft YaHei", "AR PL UMing CN"};

void use_cjk_font(py::module_ mpl) {
    py::object rc = mpl.attr("rcParams");
    rc["axes.unicode_minus"] = false;
    py::object fm = import("matplotlib.font_manager");
    py::set installed;
    for (auto f : fm.attr("fontManager").attr("ttflist")) installed.add(f.attr("name"));
    for (const char *family : CJK_FAMILIES) {
        if (!installed.contains(family)) continue;
        py::list sans = list_of(family);
        for (auto f : rc["font.sans-serif"]) sans.append(f);
        rc["font.sans-serif"] = sans;
        rc["font.family"] = "sans-serif";
        return;
    }
}

// Date-like labels as "YYYY-MM-DD", anything else as its text.
py::str label_text(py::handle v) {
    if (has_attr(v, "strftime")) return v.attr("strftime")("%Y-%m-%d");
    return py::str(v);
}

// Chart configuration: the mapping table is computed only when a chart reads it.
py::object register_config(py::module_ m) {
    py::object config_cls = define_class(m, "ChartConfig", {type_object(&PyDict_Type)});
    def_method(config_cls, "__missing__", [m](py::object self, py::object key) -> py::object {
        if (!key.equal(py::str("solar_lunar_mapping"))) raise_with(PyExc_KeyError, key);
        py::object table = m.attr("solar_lunar_mapping")();
        self[key] = table;
        return table;
    }, py::arg("key"));
    return config_cls;
}

py::object register_element(py::module_ m) {
    py::object element = define_class(m, "ChartElement", {}, {},
                                      "What a chart and its renderer share: param, config, title, serie_lst, "
                                      "info, index, data.");
    def_method(
        element, "__init__",
        [](py::object self, py::object param, py::object config, py::object title, py::object serie_lst) {
            self.attr("param") = param;
            self.attr("config") = config;
            self.attr("title") = title;
            self.attr("serie_lst") = serie_lst;
            self.attr("info") = py::list();
            self.attr("index") = py::list();
            self.attr("data") = py::none();
        },
        py::arg("param"), py::arg("config"), py::arg("title"), py::arg("serie_lst"));
    return element;
}

// The steps of VMPL.plot after the drawing: legend, x labels, title and frame,
// data source.
void def_finishing_steps(py::object vmpl) {
    def_method(
        vmpl, "_set_legend_position",
        [](py::object self, py::object ax) {
            ax = axes_or_current(self, ax);
            py::tuple hl = ax.attr("get_legend_handles_labels")();
            const Py_ssize_t entries = length(hl[0]);
            if (entries == 0) return;
            // Headroom above the data, so that the legend has a free place to go.
            py::tuple lim = ax.attr("get_ylim")();
            double lo = py::float_(py::object(lim[0])).cast<double>(), hi = py::float_(py::object(lim[1])).cast<double>();
            ax.attr("set_ylim")(lo, hi + (hi - lo) * layout::LEGEND_HEADROOM_PER_ENTRY * static_cast<double>(entries));
            ax.attr("legend")("loc"_a = "best", "frameon"_a = false,
                              "fontsize"_a = self.attr("element").attr("config")["font_size_legend"]);
        },
        py::arg("ax") = py::none());

    def_method(
        vmpl, "_set_xtick",
        [](py::object self, py::object ax, py::object rotation) {
            ax = axes_or_current(self, ax);
            // The chart keeps its own x labels (the data are indexed by them).
            py::object param = self.attr("element").attr("param");
            if (truthy(param) && contains(param, py::str("skip_set_xtick"))) return;
            py::object given = self.attr("element").attr("index");
            // A list is read in place: only a few of its labels are drawn.
            py::list index = PyList_CheckExact(given.ptr()) ? py::reinterpret_borrow<py::list>(given) : py::list(given);
            const Py_ssize_t n = length(index);
            if (n == 0) return;
            // A few labels, the last row always labelled.
            constexpr Py_ssize_t most = layout::MAX_X_LABELS;
            const Py_ssize_t step = std::max<Py_ssize_t>(1, (n + most - 1) / most);
            py::list pos, labels;
            for (Py_ssize_t i = (n - 1) % step; i < n; i += step) {
                pos.append(i);
                labels.append(label_text(index[i]));
            }
            ax.attr("set_xticks")(pos);
            ax.attr("set_xticklabels")(labels, "rotation"_a = rotation.is_none() ? py::object(py::int_(0)) : rotation);
        },
        py::arg("ax") = py::none(), py::arg("rotation") = py::none());

    def_method(
        vmpl, "_set_general",
        [](py::object self, py::object ax) {
            ax = axes_or_current(self, ax);
            py::object element = self.attr("element");
            py::object title = element.attr("title");
            if (truthy(title)) ax.attr("set_title")(title);
            ax.attr("spines")["top"].attr("set_visible")(false);
            if (self.attr("_current_ax2").is_none()) ax.attr("spines")["right"].attr("set_visible")(false);
            self.attr("_set_hline_area")(ax);
            self.attr("_set_datasource")(ax);
            // `right` is where the plotting area ends; a right-hand axis keeps
            // room for its tick labels.
            py::object cfg = element.attr("config");
            double right = py::float_(py::object(cfg["right"])).cast<double>();
            if (!self.attr("_current_ax2").is_none()) right = std::min(right, layout::PLOT_END_WITH_RIGHT_AXIS);
            ax.attr("figure").attr("subplots_adjust")("left"_a = cfg["left"], "right"_a = right,
                                                      "top"_a = cfg["top"], "bottom"_a = cfg["bottom"]);
        },
        py::arg("ax") = py::none());

    def_method(
        vmpl, "_set_datasource",
        [](py::object self, py::object ax) {
            py::list sources;
            for (auto info : self.attr("element").attr("info")) {
                if (!PyMapping_Check(info.ptr()) || !contains(info, py::str("data_source"))) continue;
                py::object s = info["data_source"];
                if (truthy(s) && !contains(sources, s)) sources.append(s);
            }
            if (length(sources) == 0) return;
            py::str text = py::str("数据来源：") + py::str("、").attr("join")(sources);
            ax.attr("figure").attr("text")(0.01, 0.01, text, "fontsize"_a = 8, "color"_a = "#666666");
        },
        py::arg("ax"));

    // Horizontal reference areas: none are configured by this package; the
    // hook stays for renderers that call it.
    def_method(vmpl, "_set_hline_area", [](py::object, py::object) {}, py::arg("ax"));
}

// The matplotlib renderer base.
py::object register_vmpl(py::module_ m, py::module_ plt) {
    py::list palette;
    for (auto &c : PALETTE) palette.append(list_of(c[0], c[1], c[2]));
    m.attr("CHART_COLOR") = palette;

    py::object vmpl = define_class(m, "VMPL", {}, {}, "Renderer base for matplotlib: VMPL(element).plot().");
    def_method(
        vmpl, "__init__",
        [m](py::object self, py::object element) {
            self.attr("element") = element;
            py::list colours;
            for (auto c : m.attr("CHART_COLOR")) colours.append(steal_or_throw(PySequence_List(c.ptr())));
            self.attr("chart_color") = colours;
            self.attr("_current_ax1") = py::none();
            self.attr("_current_ax2") = py::none();
            self.attr("base64_str") = py::none();
        },
        py::arg("element"));

    def_method(vmpl, "plot", [](py::object self) {
        self.attr("_plot")();
        self.attr("_set_legend_position")();
        self.attr("_set_xtick")();
        self.attr("_set_general")();
        self.attr("_save_base64")();
    });

    def_method(vmpl, "_plot", [vmpl](py::object self) { layout::plot_columns(self, vmpl); });

    def_method(vmpl, "_save_base64", [plt](py::object self) {
        py::object ax = self.attr("_current_ax1");
        py::object fig = ax.is_none() ? plt.attr("gcf")() : ax.attr("figure");
        py::object buf = import("io").attr("BytesIO")();
        // The figure's texts are looked through only when the chart's own are undrawable.
        if (chart_base::element_has_undrawable_text(self.attr("element"))) chart_base::make_texts_drawable(fig);
        fig.attr("savefig")(buf, "format"_a = "png");
        self.attr("base64_str") = import("base64").attr("b64encode")(buf.attr("getvalue")()).attr("decode")("ascii");
    });

    def_finishing_steps(vmpl);
    return vmpl;
}

// Renderer base of the web front end's charts; this package draws with matplotlib only.
void register_vechart(py::module_ m) {
    py::object vechart = define_class(m, "VECHART", {}, {}, "Renderer base for the web front end.");
    def_method(vechart, "__init__", [](py::object self, py::object element) { self.attr("element") = element; },
               py::arg("element"));
}

void register_chart(py::module_ m, py::module_ plt, py::object vmpl, py::object element_cls, py::object config_cls) {
    py::object plt_lock = m.attr("PLT_LOCK");
    py::dict defaults("font_size_legend"_a = 9, "left"_a = 0.1, "right"_a = 0.92, "top"_a = 0.9, "bottom"_a = 0.12);
    m.attr("DEFAULT_CONFIG") = defaults;

    py::object chart = define_class(
        m, "Chart", {},
        {{"name", py::none()}, {"desc", py::none()}, {"num", py::none()}, {"chart_type", py::str("line")},
         {"is_season", py::bool_(false)}, {"vmpl_class", vmpl}},
        "Chart base: Chart(grammar=..., type_name=..., serie_lst=..., param=..., var=...) prepares its data\n"
        "and draws it at once; the renderer is kept in `renderer`, its PNG in `renderer.base64_str`.");
    def_method(
        chart, "__init__",
        [m, plt, element_cls, config_cls, plt_lock](py::object self, py::object grammar, py::object type_name,
                                                    py::object serie_lst, py::object param, py::object var) {
            self.attr("grammar") = grammar;
            self.attr("type_name") = type_name;
            self.attr("var") = var;
            py::list series;
            if (PyList_Check(serie_lst.ptr())) series = serie_lst;
            else if (!serie_lst.is_none()) series.append(serie_lst);
            self.attr("_data_series") = series;
            if (param.is_none()) param = py::dict();
            py::object title = py::none();
            if (PyDict_Check(param.ptr()) && param.contains("title")) title = param["title"];
            py::object config = config_cls(m.attr("DEFAULT_CONFIG"));
            self.attr("element") = element_cls(param, config, title, series);
            self.attr("data") = py::none();
            // pyplot acts on one current figure for the whole process: a chart
            // is prepared, drawn and saved while no other chart is.
            with_context(plt_lock, [&](py::object) {
                py::set open_before(plt.attr("get_fignums")());
                seams::on_failure(
                    [&] {
                        try {
                            self.attr("prepare_data")();
                            py::object renderer = self.attr("vmpl_class")(self.attr("element"));
                            self.attr("renderer") = renderer;
                            renderer.attr("plot")();
                        } catch (py::error_already_set &e) {
                            // A wrong series count has its own note.
                            if (is_exception(e) && !e.matches(PyExc_AssertionError))
                                compose_note(e.value(), [&] {
                                    chart_base::note_series_faults(self, serie_lst, series, e.value());
                                });
                            throw;
                        }
                    },
                    // What closing raises comes after the chart's error, as in a finally block.
                    [&] { chart_base::close_figures_of_failed(plt, open_before); });
                self.attr("_figures") = chart_base::figures_opened_since(plt, open_before);
                return py::none();
            });
        },
        py::kw_only(), py::arg("grammar") = py::none(), py::arg("type_name") = py::none(),
        py::arg("serie_lst") = py::none(), py::arg("param") = py::none(), py::arg("var") = py::none());

    def_method(
        chart, "close",
        [plt, plt_lock](py::object self) {
            with_context(plt_lock, [&](py::object) {
                py::object figures = getattr_or(self, "_figures", py::none());
                if (figures.is_none()) return py::none();
                self.attr("_figures") = py::list();
                chart_base::close_figures(plt, figures);
                return py::none();
            });
        },
        "Closes the figures this chart opened; once closed, a second call does nothing.");

    chart.attr("info") = builtin("property")(
        py::cpp_function([](py::object self) { return self.attr("element").attr("info"); }),
        py::none(), py::none(), "The chart element's information list.");

    def_method(chart, "prepare_data", [](py::object self) {
        raise_with(PyExc_NotImplementedError,
                   py::str("{} does not prepare data").format(py::type::of(self).attr("__name__")));
    });
}

}  // namespace

VX_MODULE(base, m) {
    py::module_ mpl = import("matplotlib");
    py::module_ plt = import("matplotlib.pyplot");
    m.attr("mpl") = mpl;
    m.attr("plt") = plt;
    // Held while a chart is made and while the current figure is saved; a
    // caller's own pyplot code can take it too (re-entrant). A fork takes it
    // too, so that no chart is half drawn in the child (and matplotlib's
    // render lock is free there): see chart_lock.hpp.
    m.attr("PLT_LOCK") = chart_lock::register_chart_lock(m);
    use_cjk_font(mpl);

    lunar::register_lunar_table(m);
    py::object config_cls = register_config(m);
    py::object element_cls = register_element(m);
    py::object vmpl = register_vmpl(m, plt);
    register_vechart(m);
    register_chart(m, plt, vmpl, element_cls, config_cls);
}
