"""Multi-x-axis line chart (halvoc): every series against its own dates on an
x axis of its own, one shared y axis."""

import pandas as pd
import pytest

from _chartkit import PALETTE, D, element, legend_texts, make, png_of, serie
from vexo_data_api._mychart import base
from vexo_data_api._mychart.chart.cravel import ChartCravel
from vexo_data_api._mychart.chart.halvoc import ChartHalvoc, VmplHalvoc

mdates = base.mpl.dates


def five_series():
    """Disjoint ranges and different frequencies; dates of several kinds."""
    return [
        serie(["2024-01-03", "2024-01-01", "2024-01-05"], [3, 1, 5], name="CPI", unit="%"),
        serie([D(2023, 1, 1), D(2023, 3, 1)], [20, 30], name="PPI", unit=""),
        serie([D(2022, 1, 7), D(2022, 1, 14), D(2022, 1, 21)], [100, 90, 95], name="库存", unit="万吨"),
        serie([pd.Timestamp(2021, 6, 30)], [-4], name="D", unit=None),
        serie([D(2020, 1, 1), D(2020, 12, 31)], [7, 8], name="E", unit="元"),
    ]


@pytest.mark.parametrize("count", [1, 2, 5])
def test_one_x_axis_per_series(count):
    series = five_series()[:count]
    chart = make(ChartHalvoc, series)
    r = chart.renderer
    main = r._current_ax1
    axes = main.figure.axes
    assert len(axes) == count and axes[0] is main and r._current_ax2 is None
    labels = ["CPI (%)", "PPI", "库存 (万吨)", "D", "E (元)"][:count]
    for i, ax in enumerate(axes):
        (line,) = ax.get_lines()
        # each line over its own dates, in its frame's row order, without gaps filled
        s = series[i]
        assert list(line.get_xdata()) == list(s.df["date"])
        assert list(line.get_ydata()) == list(s.df.iloc[:, 1])
        assert list(line.get_color()) == PALETTE[i] and line.get_label() == labels[i]
        assert ax.xaxis.get_tick_params()["color"] == PALETTE[i]
        assert ax.xaxis.get_tick_params()["labelcolor"] == PALETTE[i]
        if i:
            # a twin of the main axes: own x axis along the top, the main y axis
            assert ax.get_shared_y_axes().joined(ax, main) and not ax.get_shared_x_axes().joined(ax, main)
            assert ax.xaxis.get_ticks_position() == "top"
        expected = ("axes", 1 + 0.1 * (i - 1)) if i > 1 else ("outward", 0.0)
        assert ax.spines["top"].get_position() == expected
    # the legend: on the axes made last, every series in order, no frame
    assert [legend_texts(ax) for ax in axes[:-1]] == [None] * (count - 1)
    legend = axes[-1].get_legend()
    assert legend_texts(axes[-1]) == labels and not legend.get_frame_on()
    assert legend._loc == 0 and legend.get_texts()[0].get_fontsize() == 9
    # the y axis covers every line
    lo, hi = main.get_ylim()
    assert lo <= min(min(s.df.iloc[:, 1]) for s in series) and hi >= max(max(s.df.iloc[:, 1]) for s in series)
    # the drawing does not touch the frames the preparation left
    assert all(list(s.df.columns) == ["date", label] for s, label in zip(series, labels))
    png_of(chart)


def test_preparation_is_the_multi_line_one():
    series = five_series()[:2]
    chart = make(ChartHalvoc, series)
    again = make(ChartCravel, five_series()[:2])
    pd.testing.assert_frame_equal(chart.element.data, again.element.data)
    assert chart.element.index == again.element.index and chart.data == again.data
    assert list(series[0].df["date"]) == [D(2024, 1, 3), D(2024, 1, 1), D(2024, 1, 5)]  # converted in place


@pytest.mark.parametrize("param, loc", [
    (None, 0), ({}, 0), ({"legend_loc": None}, 0), ({"legend_loc": ""}, 0),
    ({"legend_loc": "upper left"}, 2), ({"legend_loc": 3}, 3),
])
def test_legend_location(param, loc):
    chart = make(ChartHalvoc, five_series()[:2], param)
    assert chart.renderer._current_ax1.figure.axes[-1].get_legend()._loc == loc


def test_general_step_sets_margins_label_and_source():
    config = {"font_size_legend": 11, "left": 0.2, "right": 0.7, "top": 0.6, "bottom": 0.3}
    chart = make(ChartHalvoc, five_series()[:3], {"title": "不画"})
    el = chart.element
    r = VmplHalvoc(element(el.data, el.index, config=config))
    r.element.serie_lst = el.serie_lst
    r.element.info = el.info
    r._plot()
    assert r._current_ax1.figure.axes[-1].get_legend().get_texts()[0].get_fontsize() == 11
    main, twin = r._current_ax1, r._current_ax1.figure.axes[1]
    for ax in (main, twin):
        ax.set_xlabel("x")
    assert r._set_general(twin) is None
    pars = main.figure.subplotpars
    assert (pars.left, pars.right, pars.top, pars.bottom) == (0.2, 0.7, 0.6, 0.3)
    assert twin.get_xlabel() == "" and main.get_xlabel() == "x"
    sources = [t.get_text() for t in main.figure.texts]
    assert sources == ["数据来源：国家统计局"]
    for given in (None, 0):  # anything false: the main axes
        r._set_general(given)
        assert main.get_xlabel() == ""
    # no title and no x tick labels of ours in the whole chart
    assert all(ax.get_title() == "" for ax in chart.renderer._current_ax1.figure.axes)


@pytest.mark.parametrize("rotation, ok", [(None, True), (0, True), (45, True), (1.5, False), (True, False),
                                          ("45", False)])
def test_xtick_step_only_checks_rotation(rotation, ok):
    chart = make(ChartHalvoc, five_series()[:2])
    r = chart.renderer
    before = [[t.get_text() for t in ax.get_xticklabels()] for ax in r._current_ax1.figure.axes]
    if ok:
        assert r._set_xtick(None, rotation) is None and r._set_xtick(ax=r._current_ax1, rotation=rotation) is None
    else:
        with pytest.raises(TypeError, match=r"^Argument 'rotation' has incorrect type \(expected int, got "):
            r._set_xtick(rotation=rotation)
    assert [[t.get_text() for t in ax.get_xticklabels()] for ax in r._current_ax1.figure.axes] == before


def test_failures():
    with pytest.raises(ValueError):  # no series: the multi-line preparation refuses
        make(ChartHalvoc, [])
    series = five_series()[:3]
    chart = make(ChartHalvoc, series)
    el = chart.element
    r = VmplHalvoc(el)
    r.chart_color = PALETTE[:2]
    with pytest.raises(IndexError):
        r._plot()
    assert len(r._current_ax1.figure.axes[1].get_lines()) == 1  # the first two were drawn
    el.config = {"left": 0.1}
    r = VmplHalvoc(el)
    with pytest.raises(KeyError):
        r._plot()
    r = VmplHalvoc(el)
    el.config = {"font_size_legend": 9, "left": 0.1, "right": 0.9, "top": 0.9}
    r._plot()
    with pytest.raises(KeyError):
        r._set_general()
    # a frame with a second value column gives more than one line
    el.serie_lst[0].df["more"] = 1.0
    with pytest.raises(ValueError, match="too many values to unpack"):
        VmplHalvoc(el)._plot()


def test_dates_of_the_first_series_on_the_bottom_axis():
    a = serie([D(2024, 1, 1), D(2024, 6, 1)], [1, 2], name="a")
    b = serie([D(2020, 1, 1), D(2020, 6, 1)], [3, 4], name="b")
    chart = make(ChartHalvoc, [a, b])
    main, twin = chart.renderer._current_ax1.figure.axes
    assert [mdates.num2date(sum(ax.get_xlim()) / 2).year for ax in (main, twin)] == [2024, 2020]
