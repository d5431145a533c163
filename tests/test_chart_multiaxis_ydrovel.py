"""Multi-y-axis line chart (ydrovel): one y axis per series, `inverty`, its own
drawing flow."""

import pandas as pd
import pytest

from _chartkit import PALETTE, D, element, legend_texts, make, png_of, serie
from vexo_data_api._mychart import base
from vexo_data_api._mychart.chart.ydrovel import ChartYdrovel, VmplYdrovel

LABELS = ["CPI (%)", "PMI", "库存 (万吨)", "价格 (元/吨)"]


def four_series():
    """Very different scales, gaps and ends."""
    return [
        serie([D(2024, 1, 1), D(2024, 1, 3), D(2024, 1, 5)], [1, 3, 5], name="CPI", unit="%"),
        serie([D(2024, 1, 2), D(2024, 1, 3)], [49, 51], name="PMI", unit=""),
        serie([D(2024, 1, 1), D(2024, 1, 4)], [100, 400], name="库存", unit="万吨"),
        serie([D(2024, 1, 1), D(2024, 1, 5)], [3500, 3900], name="价格", unit="元/吨"),
    ]


def lines_of(fig):
    return [ax.get_lines()[0] for ax in fig.axes]


@pytest.mark.parametrize("count", [1, 2, 4])
def test_one_y_axis_per_series(count):
    chart = make(ChartYdrovel, four_series()[:count], {"title": "不读"})
    r = chart.renderer
    main = r._current_ax1
    fig = main.figure
    assert len(fig.axes) == count and fig.axes[0] is main and r._current_ax2 is None
    data = chart.element.data
    for i, ax in enumerate(fig.axes):
        (line,) = ax.get_lines()
        assert list(line.get_xdata()) == list(range(len(data)))  # row positions
        pd.testing.assert_series_equal(pd.Series(line.get_ydata()), data.iloc[:, i].reset_index(drop=True),
                                       check_names=False)
        assert list(line.get_color()) == PALETTE[i] and line.get_label() == LABELS[i]
        params = ax.yaxis.get_tick_params()
        assert params["color"] == params["labelcolor"] == line.get_color()
        assert not ax.spines["top"].get_visible() and not ax.yaxis_inverted()
        if i:
            assert ax.get_shared_x_axes().joined(ax, main) and ax.yaxis.get_ticks_position() == "right"
        expected = ("axes", 1 + 0.1 * (i - 1)) if i > 1 else ("outward", 0.0)
        assert ax.spines["right"].get_position() == expected
    # one legend, on the axes made last: fixed size and place, whatever the title and configuration
    legend = fig.axes[-1].get_legend()
    assert legend_texts(fig.axes[-1]) == LABELS[:count]
    assert all(ax.get_legend() is None for ax in fig.axes[:-1])
    assert legend._loc == 9 and not legend.get_frame_on() and legend.get_texts()[0].get_fontsize() == 9
    box = legend.get_bbox_to_anchor().transformed(fig.axes[-1].transAxes.inverted())
    assert (box.x0, box.y0) == pytest.approx((0.5, 1.12))
    assert main.get_title() == ""
    # the base's x labels on the main axes, the margins of the configuration
    assert [t.get_text() for t in main.get_xticklabels()][-1] == "2024-01-05"
    pars = fig.subplotpars
    assert (pars.left, pars.right, pars.top, pars.bottom) == (0.1, 0.92, 0.9, 0.12)
    assert [t.get_text() for t in fig.texts] == ["数据来源：国家统计局"]
    png_of(chart)


@pytest.mark.parametrize("inverty, count, inverted", [
    ("1", 1, [0]),
    ("2", 2, [1]),
    (" 2 , 3", 3, [1, 2]),
    ("1, 3", 4, [0, 2]),
    ("2,2", 3, [1]),  # once, not twice
    ("0,2", 3, [1]),  # out of range: no effect
    ("4", 3, []),
    ("-1", 3, []),
    ("+2", 3, [1]),
    ("1,,2", 3, []),  # one bad piece drops all
    ("1,2,", 3, []),
    ("", 3, []),
    ("a", 3, []),
    ("1.5", 3, []),
    ("1，2", 3, []),  # full-width comma: not split
    (2, 3, []),  # not text
    (["1", "2"], 3, []),
    (None, 3, []),
])
def test_inverty(inverty, count, inverted):
    chart = make(ChartYdrovel, four_series()[:count], {"inverty": inverty})
    fig = chart.renderer._current_ax1.figure
    assert [ax.yaxis_inverted() for ax in fig.axes] == [i in inverted for i in range(count)]
    expected = [label + "(倒序)" if i in inverted else label for i, label in enumerate(LABELS[:count])]
    assert [l.get_label() for l in lines_of(fig)] == expected
    assert legend_texts(fig.axes[-1]) == expected


@pytest.mark.parametrize("param", [None, {}, {"title": "x"}])
def test_nothing_inverted_without_inverty(param):
    chart = make(ChartYdrovel, four_series()[:2], param)
    assert not any(ax.yaxis_inverted() for ax in chart.renderer._current_ax1.figure.axes)


class Recorder(VmplYdrovel):
    """Records the base steps the drawing calls, then runs them."""

    def _record(self, name, *args):
        self.calls = getattr(self, "calls", []) + [(name, args)]

    def _set_datasource(self, ax):
        self._record("_set_datasource", ax)
        return super()._set_datasource(ax)

    def _set_xtick(self, ax=None, rotation=None):
        self._record("_set_xtick", ax)
        return super()._set_xtick(ax)

    def _set_hline_area(self, ax):
        self._record("_set_hline_area", ax)
        return super()._set_hline_area(ax)

    def _save_base64(self):
        self._record("_save_base64")
        return super()._save_base64()

    def _plot(self):
        raise AssertionError("not part of this flow")

    _set_legend_position = _set_general = _plot


def test_base_steps_in_order_on_the_main_axes():
    chart = make(ChartYdrovel, four_series()[:3])
    r = Recorder(chart.element)
    assert r.plot() is None
    main = r._current_ax1
    assert r.calls == [("_set_datasource", (main,)), ("_set_xtick", (main,)), ("_set_hline_area", (main,)),
                       ("_save_base64", ())]
    png_of(r)
    with pytest.raises(TypeError):
        r.plot(1)


def test_failures():
    el = make(ChartYdrovel, four_series()[:3]).element
    r = VmplYdrovel(el)
    r.chart_color = PALETTE[:2]
    with pytest.raises(IndexError):
        r.plot()
    assert len(r._current_ax1.figure.axes) == 3 and len(r._current_ax1.figure.axes[2].get_lines()) == 0
    # margins are read after the lines and the legend; the base steps are not run
    r = Recorder(element(el.data, el.index, config={"font_size_legend": 9, "left": 0.1}))
    with pytest.raises(KeyError):
        r.plot()
    assert r._current_ax1.figure.axes[-1].get_legend() is not None and not hasattr(r, "calls")
    assert r.base64_str is None
    # an inverted column whose label is not text
    data = pd.DataFrame({0: [1.0, 2.0], 1: [3.0, 4.0]})
    r = VmplYdrovel(element(data, param={"inverty": "2"}))
    with pytest.raises(TypeError):
        r.plot()
    VmplYdrovel(element(data)).plot()  # not inverted: the label is used as it is
    with pytest.raises(ValueError):  # no series
        make(ChartYdrovel, [])


def test_palette_and_title_do_not_matter_beyond_their_entries():
    chart = make(ChartYdrovel, four_series()[:2], {"title": "标题"})
    r = VmplYdrovel(chart.element)
    r.chart_color = [[1.0, 0.0, 0.0], [0.0, 0.5, 0.0]]
    r.plot()
    assert [list(l.get_color()) for l in lines_of(r._current_ax1.figure)] == r.chart_color
    assert base.plt.gcf() is r._current_ax1.figure  # drawn on a new, current figure
