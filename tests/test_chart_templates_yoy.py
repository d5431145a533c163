"""Templates 1 (fennix, line + year-on-year area) and 4 (pondrel, bars + year-on-year line)."""

import numpy as np
import pandas as pd
import pytest

from _chartkit import PALETTE, BareSerie, D, element, import_without, legend_texts, make, png_of, run_child, serie
from vexo_data_api._mychart import base
from vexo_data_api._mychart.chart.fennix import ChartFennix, VmplFennix
from vexo_data_api._mychart.chart.pondrel import ChartPondrel, VmplPondrel
from vexo_data_api.util import Tool

YOY_TYPES = [ChartFennix, ChartPondrel]


def frame(dates, values):
    return pd.DataFrame({"date": list(dates), "value": [float(v) for v in values]})


# ----------------------------------------------------------------- preparation

@pytest.mark.parametrize("cls", YOY_TYPES)
def test_monthly_series_over_three_years(cls):
    dates = [D(y, m, 1) for y in (2021, 2022, 2023) for m in range(1, 13)]
    values = [100.0 + i for i in range(36)]
    info = {"morvik_id": "ID000001", "name": "社零", "unit": "亿元", "freq": "月", "data_source": "统计局"}
    df = frame(dates, values)
    before = df.copy()
    s = BareSerie(df, info)
    chart = make(cls, [s], {"title": "社零"})
    el = chart.element
    assert len(el.info) == 1 and el.info[0] is info
    # the first year only serves as the comparison base
    assert el.index == dates[12:]
    yoy = [(values[i] / values[i - 12] - 1) * 100 for i in range(12, 36)]
    expected = pd.DataFrame({"value": values[12:], "yoy": yoy})
    pd.testing.assert_frame_equal(el.data, expected, check_index_type=False)
    assert list(el.data.index) == list(range(24))
    assert chart.data == Tool.df2list(pd.DataFrame({"date": dates[12:], "value": values[12:], "yoy": yoy}))
    # the caller's frame is only read
    assert s.df is df
    pd.testing.assert_frame_equal(df, before)
    assert el.config["right"] == 0.9 and type(el.config["right"]) is float
    png_of(chart)


NAN = float("nan")

# dates and values of the first series -> expected dates, values and year-on-year changes
YOY_CASES = {
    # a date without a shifted point on it takes the latest one before it
    "weekly, irregular": (
        [D(2023, 1, 1), D(2023, 1, 10), D(2024, 1, 1), D(2024, 1, 5), D(2024, 1, 12)], [10, 20, 30, 33, 44],
        [D(2024, 1, 1), D(2024, 1, 5), D(2024, 1, 12)], [30, 33, 44], [200, 230, 120]),
    "exactly one year": (
        [D(2023, 3, 15), D(2023, 9, 1), D(2024, 3, 15)], [4, 5, 6],
        [D(2024, 3, 15)], [6], [50]),
    "less than a year": (
        [D(2023, 3, 15), D(2024, 3, 14)], [4, 6], [], [], []),
    # rows out of order; a missing value is left out, and bridged in last_year
    "unsorted with gaps": (
        [D(2024, 1, 1), D(2023, 1, 1), D(2023, 7, 1), D(2024, 7, 1), D(2024, 10, 1)], [12, 10, NAN, NAN, 15],
        [D(2024, 1, 1), D(2024, 10, 1)], [12, 15], [20, 50]),
    # calendar years: a stamp plus one year is the same day one year later
    "time stamps": (
        list(pd.to_datetime(["2020-02-29", "2020-06-30", "2021-02-28", "2021-06-30"])), [2, 4, 3, 5],
        list(pd.to_datetime(["2021-02-28", "2021-06-30"])), [3, 5], [50, 25]),
}


@pytest.mark.parametrize("case", YOY_CASES, ids=list(YOY_CASES))
@pytest.mark.parametrize("cls", YOY_TYPES)
def test_year_on_year_cases(cls, case):
    dates, values, out_dates, out_values, out_yoy = YOY_CASES[case]
    other = serie([D(2020, 1, 1), D(2024, 1, 1)], [1, 2], name="ignored")
    chart = make(cls, [serie(dates, values, name="x"), other])
    el = chart.element
    assert [i["name"] for i in el.info] == ["x"]  # later series are not read
    assert list(other.df.columns) == ["date", "value"]
    assert el.index == out_dates
    assert list(el.data.columns) == ["value", "yoy"] and len(el.data) == len(out_dates)
    np.testing.assert_allclose(el.data["value"].to_numpy(dtype=float), out_values)
    np.testing.assert_allclose(el.data["yoy"].to_numpy(dtype=float), out_yoy)
    assert list(el.data.index) == list(range(len(out_dates)))
    assert chart.data[0] == ["date", "value", "yoy"] and len(chart.data) == len(out_dates) + 1
    png_of(chart)


def test_leap_day_and_28_february_share_a_row_date():
    s = serie([D(2024, 2, 28), D(2024, 2, 29), D(2025, 2, 28)], [2, 4, 5])
    chart = make(ChartFennix, s)
    assert chart.element.index == [D(2025, 2, 28), D(2025, 2, 28)]
    assert sorted(chart.element.data["yoy"]) == [25.0, 150.0]
    assert list(chart.element.data["value"]) == [5.0, 5.0]


def test_last_year_zero_gives_infinite_change():
    chart = make(ChartPondrel, serie([D(2023, 1, 1), D(2023, 2, 1), D(2024, 1, 1), D(2024, 2, 1)], [0, 0, 1, 0]))
    yoy = chart.element.data["yoy"]
    assert np.isinf(yoy[0]) and np.isnan(yoy[1])
    png_of(chart)


@pytest.mark.parametrize("cls", YOY_TYPES)
def test_preparation_failures(cls):
    with pytest.raises(IndexError):
        make(cls, [])
    for df, error in [
        (pd.DataFrame({"day": [D(2024, 1, 1)], "value": [1.0]}), KeyError),
        (pd.DataFrame({"date": [D(2023, 1, 1), D(2024, 1, 1)], "v": [1.0, 2.0]}), KeyError),
        (pd.DataFrame({"date": ["2023-01-01", "2024-01-01"], "value": [1.0, 2.0]}), TypeError),
    ]:
        info = {"name": "x"}
        chart = cls.__new__(cls)
        chart.element = base.ChartElement({}, dict(base.DEFAULT_CONFIG), None, [])
        chart._data_series = [BareSerie(df, info)]
        with pytest.raises(error):
            chart.prepare_data()
        assert chart.element.info == [info]  # written before the failure
        assert chart.element.data is None


# ----------------------------------------------------------------- drawing

def yoy_data(n=4):
    return pd.DataFrame({"value": [10.0 + i for i in range(n)], "yoy": [(-1.0) ** i * (i + 1) for i in range(n)]})


def test_fennix_draws_line_and_area():
    chart = make(ChartFennix, serie([D(y, m, 1) for y in (2022, 2023) for m in (1, 4, 7, 10)],
                                    [1, 2, 3, 4, 2, 2, 2, 8], name="产量"))
    r = chart.renderer
    ax1, ax2 = r._current_ax1, r._current_ax2
    assert ax2 is not ax1 and ax2.get_shared_x_axes().joined(ax1, ax2)
    (line,) = ax1.get_lines()
    assert list(line.get_xdata()) == [0, 1, 2, 3] and list(line.get_ydata()) == [2, 2, 2, 8]
    assert list(line.get_color()) == PALETTE[0] and line.get_label().startswith("_")
    (area,) = ax2.collections
    np.testing.assert_allclose(area.get_facecolor()[0], PALETTE[0] + [0.3])
    assert area.get_label() == "yoy %:右轴"
    # the area spans the change curve and zero
    ys = area.get_paths()[0].vertices[:, 1]
    assert min(ys) == pytest.approx(-100 / 3) and max(ys) == pytest.approx(100) and 0 in ys
    assert not ax2.spines["top"].get_visible()
    # the base's legend step, on the right-hand axes
    assert legend_texts(ax2) == ["yoy %:右轴"] and ax1.get_legend() is None
    assert PALETTE[0] == base.CHART_COLOR[0] == r.chart_color[0][:3]  # palette entry not extended
    png_of(chart)


def test_pondrel_draws_bars_and_line():
    chart = make(ChartPondrel, serie([D(y, m, 1) for y in (2022, 2023) for m in (1, 4, 7, 10)],
                                     [1, 2, 3, 4, 2, 2, 2, 8], name="产量"))
    r = chart.renderer
    ax1, ax2 = r._current_ax1, r._current_ax2
    assert [(p.get_x() + p.get_width() / 2, p.get_height(), p.get_width()) for p in ax1.patches] == [
        (0, 2, 0.8), (1, 2, 0.8), (2, 2, 0.8), (3, 8, 0.8)]
    assert all(list(p.get_facecolor()) == PALETTE[0] + [1.0] for p in ax1.patches)
    (line,) = ax2.get_lines()
    assert list(line.get_ydata()) == [100, 0, -100 / 3, 100] and list(line.get_color()) == PALETTE[1]
    assert legend_texts(ax2) == ["yoy %:右轴"] and ax1.get_legend() is None  # bars never listed
    assert not ax2.spines["top"].get_visible()
    png_of(chart)


@pytest.mark.parametrize("vmpl", [VmplFennix, VmplPondrel])
def test_renderer_construction_and_legend_step(vmpl):
    el = element(yoy_data(), config={"font_size_legend": 7, "right": 1, "left": 0.1, "top": 0.9, "bottom": 0.1})
    r = vmpl(el)
    assert el.config["right"] == 0.9 and r.element is el and r.chart_color == PALETTE
    r._plot()
    assert r._current_ax2 is not r._current_ax1
    fig, other = base.plt.subplots()
    other.plot([0, 1], label="外部")
    r._set_legend_position(other)  # the given axes
    assert legend_texts(other) == ["外部"] and r._current_ax2.get_legend() is None
    r._set_legend_position(ax=None)  # none: the right-hand axes
    legend = r._current_ax2.get_legend()
    assert legend_texts(r._current_ax2) == ["yoy %:右轴"] and legend.get_texts()[0].get_fontsize() == 7
    assert r._set_legend_position() is None


@pytest.mark.parametrize("vmpl", [VmplFennix, VmplPondrel])
def test_renderer_on_empty_data(vmpl):
    r = vmpl(element(pd.DataFrame({"value": [], "yoy": []}), index=[]))
    r._plot()
    assert r._current_ax1 is not None and r._current_ax2 is not None
    assert len(r._current_ax1.patches) == 0
    r._set_legend_position()


@pytest.mark.parametrize("vmpl, drawn_before", [(VmplFennix, "lines"), (VmplPondrel, "patches")])
def test_bad_palette_fails_after_the_first_item(vmpl, drawn_before):
    r = vmpl(element(yoy_data()))
    # a tuple colour cannot take an alpha value; one colour is not enough for two items
    r.chart_color = [(0.1, 0.2, 0.3)] if vmpl is VmplFennix else [[0.1, 0.2, 0.3]]
    with pytest.raises((TypeError, IndexError)):
        r._plot()
    assert len(getattr(base.plt.gcf().axes[0], drawn_before)) > 0
    assert r._current_ax1 is None and r._current_ax2 is None


def test_registered_and_drawn_from_the_entry_point():
    from vexo_data_api.chart import CHART_DICT, chart_with_data

    for key, cls in [("FENNIX", ChartFennix), ("PONDREL", ChartPondrel)]:
        assert CHART_DICT[key]["chart"] is cls and CHART_DICT[key]["desc"] == cls.desc
        chart = chart_with_data(key, serie([D(2023, 1, 1), D(2023, 6, 1), D(2024, 1, 1)], [1, 2, 3]), None)
        assert chart.element.index == [D(2024, 1, 1)] and list(chart.element.data["yoy"]) == [200.0]
        png_of(chart)


# ----------------------------------------------------------------- imports

MODULES = {  # key -> (a base name it needs, the chart type modules it loads)
    "fennix": ("mpl", set()),
    "pondrel": ("plt", {"unvar"}),
    "wenlor": ("mpl", {"cravel"}),
    "tessova": ("mpl", {"cravel", "wenlor"}),
    "marlix": ("VMPL", {"cravel"}),
}


@pytest.mark.parametrize("key", MODULES)
def test_module_imports(key):
    """Each template loads only the chart types it builds on, and needs its base names."""
    missing, loads = MODULES[key]
    pkg = "vexo_data_api._mychart.chart"
    code = (f"import sys, importlib\nimport {pkg}.{key}\n"
            f"print(sorted(m.rsplit('.', 1)[1] for m in sys.modules if m.startswith('{pkg}.') and m != '{pkg}.{key}'))\n"
            f"for m in [m for m in sys.modules if m.startswith('vexo_data_api._mychart')]: del sys.modules[m]\n"
            + import_without(missing, f"{pkg}.{key}"))
    assert run_child(code) == [str(sorted(loads)), "failed True"]
