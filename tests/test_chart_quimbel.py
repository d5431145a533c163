"""Histogram chart (quimbel): period and latest-value legend, percentile, legend size."""

import numpy as np
import pandas as pd
import pytest

from _chartkit import PALETTE, D, legend_texts, make, png_of, serie
from vexo_data_api._mychart.chart.quimbel import ChartQuimbel, VmplQuimbel


def days(n):
    return [D(2024, 1, 1) + pd.Timedelta(days=i) for i in range(n)]


@pytest.mark.parametrize("values, label", [
    ([1, 3, 2], "最新值:2.0,分位数:66.7%"),                  # 2 of 3 rows
    ([1, 2, 3], "最新值:3.0,分位数:100.0%"),                 # the largest
    ([5, 1, 1, 1], "最新值:1.0,分位数:75.0%"),               # equal values count
    ([7.0], "最新值:7.0,分位数:100.0%"),
    (list(range(10, 21)) + [1, 2, 3, 4, 5], "最新值:5.0,分位数:31.2%"),  # 31.25: half to even
    ([1.0, 2.675], "最新值:2.67,分位数:100.0%"),             # the double 2.675 lies below the half
    ([1, np.nan, 3, 2], "最新值:2.0,分位数:50.0%"),          # empty rows count in the denominator
    ([1, 2, np.nan], "最新值:nan,分位数:0.0%"),
])
def test_latest_value_label(values, label):
    chart = make(ChartQuimbel, serie(days(len(values)), values))
    ax = chart.renderer._current_ax1
    texts = legend_texts(ax)
    assert texts[1] == label
    (line,) = ax.get_lines()
    assert line.get_color() == "r" and line.get_alpha() == 0.6
    latest = float(values[-1])
    assert np.isnan(latest) or list(line.get_xdata()) == [latest, latest]


def test_histogram_and_period():
    dates = [D(2024, 3, 5), D(2023, 1, 3), D(2024, 12, 31), D(2024, 6, 1)]  # out of order
    chart = make(ChartQuimbel, serie(dates, [4, 2, 3, 9]))
    ax = chart.renderer._current_ax1
    # smallest and largest date; the latest value is still the last row's
    assert legend_texts(ax) == ["时间区间:20230103-20241231", "最新值:9.0,分位数:100.0%"]
    assert ax.patches and all(list(p.get_facecolor()[:3]) == PALETTE[0] for p in ax.patches)
    assert sum(p.get_height() for p in ax.patches) == 4
    assert ax.get_legend().get_frame_on() is False
    assert chart.element.index == dates
    png_of(chart)


def test_one_row():
    chart = make(ChartQuimbel, serie([D(2024, 2, 29)], [3.5]))
    assert legend_texts(chart.renderer._current_ax1) == ["时间区间:20240229-20240229",
                                                         "最新值:3.5,分位数:100.0%"]


@pytest.mark.parametrize("size, adjust, expected", [
    (10, -6, 6), (10, "2", 12), (10, 2.9, 12), (4, None, 4), (10, 0, 10), (3, 1, 6),
])
def test_legend_font_size(size, adjust, expected):
    chart = make(ChartQuimbel, serie(days(3), [1, 2, 3]))
    r = chart.renderer
    r.element.config["font_size_legend"] = size
    r.element.param = {} if adjust is None else {"legend_font_size_adjust": adjust}
    r._set_legend_position()
    assert {t.get_fontsize() for t in r._current_ax1.get_legend().get_texts()} == {expected}


def test_legend_font_size_from_the_chart_parameters():
    chart = make(ChartQuimbel, serie(days(3), [1, 2, 3]), {"legend_font_size_adjust": "-20"})
    assert chart.renderer._current_ax1.get_legend().get_texts()[0].get_fontsize() == 6


@pytest.mark.parametrize("adjust, error", [("1.5", ValueError), (None, TypeError)])
def test_legend_font_size_bad_adjustment(adjust, error):
    with pytest.raises(error):
        make(ChartQuimbel, serie(days(3), [1, 2, 3]), {"legend_font_size_adjust": adjust})


def test_xtick_step_keeps_the_histogram_ticks():
    chart = make(ChartQuimbel, serie(days(5), [1, 2, 3, 2, 1]))
    r = chart.renderer
    ticks = list(r._current_ax1.get_xticks())
    assert r._set_xtick() is None and r._set_xtick(rotation=45) is None and r._set_xtick("anything", None) is None
    assert list(r._current_ax1.get_xticks()) == ticks
    for bad, name in [(True, "bool"), (45.0, "float"), ("45", "str")]:
        with pytest.raises(TypeError) as err:
            r._set_xtick(rotation=bad)
        assert str(err.value) == f"Argument 'rotation' has incorrect type (expected int, got {name})"


def test_failures():
    with pytest.raises(ValueError):  # no rows: no smallest date
        make(ChartQuimbel, serie([], []))
    chart = make(ChartQuimbel, serie(days(2), [1, 2]))
    del chart.renderer.element.config["font_size_legend"]
    with pytest.raises(KeyError):
        chart.renderer._set_legend_position()
    assert isinstance(chart.renderer, VmplQuimbel)
