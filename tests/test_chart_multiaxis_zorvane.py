"""Twin-axis line chart (zorvane): data preparation and drawing."""

import numpy as np
import pandas as pd
import pytest

from _chartkit import PALETTE, BareSerie, D, element, legend_texts, make, png_of, serie
from vexo_data_api._mychart import base
from vexo_data_api._mychart.chart.zorvane import ChartZorvane, VmplZorvane
from vexo_data_api.util import Tool


def three_series(day):
    """Different starts, ends and gaps; `day` makes the dates (kept as they are)."""
    a = serie([day(5), day(1), day(3)], [5, 1, 3], name="CPI", unit="%")
    b = serie([day(2), day(3)], [20, 30], name="PPI", unit="", morvik_id="ID000002")
    c = serie([day(1), day(4)], [100, 400], name="库存", unit="万吨", morvik_id="ID000003")
    return [a, b, c]


DAYS = {
    "date": lambda d: D(2024, 1, d),
    "text": lambda d: f"2024-01-0{d}",
    "timestamp": lambda d: pd.Timestamp(2024, 1, d),
}


@pytest.mark.parametrize("kind", list(DAYS))
def test_prepares_union_of_dates_without_converting(kind):
    day = DAYS[kind]
    series = three_series(day)
    before = [s.df.copy() for s in series]
    chart = make(ChartZorvane, series)
    el = chart.element
    days = [day(d) for d in range(1, 6)]
    assert el.index == days and [type(d) for d in el.index] == [type(d) for d in days]
    expected = pd.DataFrame({"CPI (%)": [1.0, 1.0, 3.0, 3.0, 5.0],
                             "PPI": [np.nan, 20.0, 30.0, np.nan, np.nan],
                             "库存 (万吨)": [100.0, 100.0, 100.0, 400.0, np.nan]})
    pd.testing.assert_frame_equal(el.data, expected, check_index_type=False)
    assert list(el.data.index) == [0, 1, 2, 3, 4]
    with_dates = pd.concat([pd.DataFrame({"date": days}), expected], axis=1)
    assert chart.data == Tool.df2list(with_dates)
    assert [i["morvik_id"] for i in el.info] == ["ID000001", "ID000002", "ID000003"]
    # the callers' frames: relabelled in place, rows and date values untouched
    for s, old, label in zip(series, before, ["CPI (%)", "PPI", "库存 (万吨)"]):
        assert list(s.df.columns) == ["date", label]
        assert s.df["date"].tolist() == old["date"].tolist() and s.df[label].tolist() == old["value"].tolist()


def test_info_entries_are_the_mappings_themselves():
    infos = [{"name": "a", "unit": "吨"}, {"name": "b"}]
    series = [BareSerie(pd.DataFrame({"date": [D(2024, 1, i)], "value": [float(i)]}), info)
              for i, info in zip((1, 2), infos)]
    el = make(ChartZorvane, series).element
    assert len(el.info) == 2 and all(got is want for got, want in zip(el.info, infos))


@pytest.mark.parametrize("info, label", [
    ({"name": "库存", "unit": "万吨"}, "库存 (万吨)"),
    ({"name": "库存", "unit": ""}, "库存"),
    ({"name": "库存", "unit": None}, "库存"),
    ({"name": "库存"}, "库存"),
    ({"name": "比率", "unit": "%s%%"}, "比率 (%s%%)"),  # the unit is data, not a format
])
def test_display_name(info, label):
    other = BareSerie(pd.DataFrame({"date": [D(2024, 1, 1)], "value": [1.0]}), {"name": "右"})
    s = BareSerie(pd.DataFrame({"date": [D(2024, 1, 1)], "value": [1.0]}), info)
    chart = make(ChartZorvane, [s, other])
    assert list(chart.element.data.columns) == [label, "右"] and list(s.df.columns) == ["date", label]


@pytest.mark.parametrize("title, loc, anchor", [
    (None, 9, (0.5, 1.12)),  # upper center
    ("", 0, (0.5, 1.05)),  # best: any title, even an empty one
    ("CPI与库存", 0, (0.5, 1.05)),
])
def test_draws_last_series_on_right_axis(title, loc, anchor):
    param = None if title is None else {"title": title}
    chart = make(ChartZorvane, three_series(DAYS["date"]), param)
    r = chart.renderer
    ax1, ax2 = r._current_ax1, r._current_ax2
    assert ax2 is not None and ax2 is not ax1 and ax2.get_shared_x_axes().joined(ax1, ax2)
    assert [list(l.get_color()) for l in ax1.get_lines()] == PALETTE[:2]
    assert [list(l.get_color()) for l in ax2.get_lines()] == [PALETTE[2]]
    assert [l.get_label() for l in ax2.get_lines()] == ["库存 (万吨)"]  # no marker of the plotting library
    np.testing.assert_array_equal(ax2.get_lines()[0].get_ydata(), [100, 100, 100, 400, np.nan])
    assert not ax2.spines["top"].get_visible()
    legend = ax1.get_legend()
    assert legend_texts(ax1) == ["CPI (%)", "PPI", "库存 (万吨):右轴"]
    assert [h.get_color() for h in legend.legend_handles] == [l.get_color() for l in ax1.get_lines() + ax2.get_lines()]
    assert ax2.get_legend() is None
    assert legend._loc == loc and not legend.get_frame_on() and legend.get_texts()[0].get_fontsize() == 9
    box = legend.get_bbox_to_anchor().transformed(ax1.transAxes.inverted())
    assert (box.x0, box.y0) == pytest.approx(anchor)
    png_of(chart)


def test_renderer_sets_right_margin_on_construction():
    el = element(pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]}), config={"font_size_legend": 12, "right": 0.5})
    r = VmplZorvane(el)
    assert r.element is el and el.config["right"] == 1 and type(el.config["right"]) is int
    assert r.chart_color == PALETTE
    r = VmplZorvane(element=el)
    r._plot()
    assert r._current_ax1.get_legend().get_texts()[0].get_fontsize() == 12
    chart = make(ChartZorvane, three_series(DAYS["date"]))
    assert chart.element.config["right"] == 1


def test_legend_step_leaves_the_legend():
    chart = make(ChartZorvane, three_series(DAYS["date"]))
    r = chart.renderer
    legend = r._current_ax1.get_legend()
    fig, other = base.plt.subplots()
    other.plot([0, 1], label="x")
    other.legend()
    for call in (lambda: r._set_legend_position(), lambda: r._set_legend_position(other),
                 lambda: r._set_legend_position(ax=r._current_ax1), lambda: VmplZorvane._set_legend_position(r, None)):
        assert call() is None
    assert r._current_ax1.get_legend() is legend and legend_texts(other) == ["x"]


def test_failures():
    # nothing to join: pandas refuses, no information recorded
    with pytest.raises(ValueError):
        make(ChartZorvane, [])
    # a frame with three columns: the earlier series are already rewritten
    ok = serie([D(2024, 1, 1)], [1], name="ok")
    bad_info = {"name": "bad"}
    bad = BareSerie(pd.DataFrame({"date": [D(2024, 1, 1)], "value": [1.0], "more": [2.0]}), bad_info)
    with pytest.raises(ValueError):
        make(ChartZorvane, [ok, bad])
    assert list(ok.df.columns) == ["date", "ok (%)"]
    assert list(bad.df.columns) == ["date", "value", "more"]
    # an information mapping without name
    with pytest.raises(KeyError):
        make(ChartZorvane, [ok, BareSerie(pd.DataFrame({"date": [D(2024, 1, 1)], "value": [1.0]}), {"unit": "%"})])
    # one series: nothing for the left axis
    with pytest.raises(TypeError):
        make(ChartZorvane, [serie([D(2024, 1, 1), D(2024, 1, 2)], [1, 2])])


def test_missing_legend_font_size_stops_before_axes_are_kept():
    r = VmplZorvane(element(pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]}), config={}))
    with pytest.raises(KeyError):
        r._plot()
    assert r._current_ax1 is None and r._current_ax2 is None
