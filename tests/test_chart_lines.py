"""Single-line (unvar) and multi-line (cravel) charts: data preparation and drawing."""

import datetime as dt

import numpy as np
import pandas as pd
import pytest

from _chartkit import PALETTE, BareSerie, D, element, legend_texts, make, png_of, serie
from vexo_data_api._mychart import base
from vexo_data_api._mychart.chart.cravel import ChartCravel, VmplCravel
from vexo_data_api._mychart.chart.unvar import ChartUnvar, VmplUnvar
from vexo_data_api.util import Tool


# ----------------------------------------------------------------- single line

# rows deliberately not in date order
DATES = [D(2024, 1, 3), D(2024, 1, 1), D(2024, 1, 5)]


@pytest.mark.parametrize("param, keeps_dates", [
    (None, False), ({}, False), ({"title": "CPI"}, False),
    ({"skip_set_xtick": False}, True), ({"skip_set_xtick": 0, "title": "x"}, True),
])
def test_unvar_prepares_one_series(param, keeps_dates):
    info = {"morvik_id": "ID000001", "name": "CPI:当月同比", "unit": "%", "freq": "月", "data_source": "统计局"}
    s = BareSerie(pd.DataFrame({"date": DATES, "value": [1.0, 2.0, 3.0]}), info)
    chart = make(ChartUnvar, s, param)
    el = chart.element
    assert len(el.info) == 1 and el.info[0] is info
    assert el.index == DATES  # row order and type kept
    expected = pd.DataFrame({"value": [1.0, 2.0, 3.0]},
                            index=pd.Index(DATES, name="date") if keeps_dates else pd.RangeIndex(3))
    pd.testing.assert_frame_equal(el.data, expected)
    # the caller's frame: renamed by position to date and the plain name
    assert list(s.df.columns) == ["date", "CPI:当月同比"] and list(s.df["date"]) == DATES
    assert chart.data == Tool.df2list(s.df)
    # x limits as the drawing step leaves them (later base steps may widen them)
    r = VmplUnvar(el)
    r._plot()
    lo, hi = r._current_ax1.get_xlim()
    if keeps_dates:  # first and last row, not earliest and latest date
        assert (lo, hi) == (base.mpl.dates.date2num(DATES[0]), base.mpl.dates.date2num(DATES[-1]))
    else:
        assert (lo, hi) == (0, 2)
    ax = chart.renderer._current_ax1
    lines = ax.get_lines()
    assert len(lines) == 1 and list(lines[0].get_color()) == PALETTE[0]
    assert ax.get_legend() is None
    png_of(chart)


def test_unvar_second_chart_from_the_same_series():
    s = serie([D(2024, 1, 1), D(2024, 2, 1)], [1, 2], name="PPI")
    first = make(ChartUnvar, s).element.data
    assert list(s.df.columns) == ["date", "PPI"]
    pd.testing.assert_frame_equal(make(ChartUnvar, s).element.data, first)
    assert list(first.columns) == ["value"]


def test_unvar_asserts_one_series():
    a, b = serie([D(2024, 1, 1)], [1]), serie([D(2024, 1, 1)], [2], name="PPI")
    with pytest.raises(AssertionError) as err:
        make(ChartUnvar, [a, b])
    assert err.value.args == () and err.value.__notes__ == ["UNVAR takes exactly 1 series; 2 were given"]
    assert list(a.df.columns) == ["date", "value"] and list(b.df.columns) == ["date", "value"]


@pytest.mark.parametrize("frame, error", [
    (pd.DataFrame({"day": [D(2024, 1, 1)], "value": [1.0]}), KeyError),
    (pd.DataFrame({"date": [D(2024, 1, 1)], "value": [1.0], "more": [2.0]}), ValueError),
])
def test_unvar_bad_frames(frame, error):
    with pytest.raises(error):
        make(ChartUnvar, BareSerie(frame, {"name": "x"}))


def test_unvar_legend_step():
    chart = make(ChartUnvar, serie([D(2024, 1, 1), D(2024, 1, 2)], [1, 2]))
    r = chart.renderer
    r._current_ax1.legend(["x"])
    fig, other = base.plt.subplots()
    other.plot([0, 1], label="y")
    other.legend()
    r._set_legend_position(other)  # acts on the given axes only
    assert other.get_legend() is None and r._current_ax1.get_legend() is not None
    r._set_legend_position()
    assert r._current_ax1.get_legend() is None
    r._set_legend_position()  # no legend: nothing to do


# ------------------------------------------------------------------ multi line

def two_series():
    # different dates, gaps and ends; dates as text in one, calendar dates in the other
    a = serie(["2024-01-05", "2024-01-01", "2024-01-03"], [5, 1, 3], name="CPI", unit="%")
    b = serie([D(2024, 1, 2), D(2024, 1, 3), D(2024, 1, 4)], [20, 30, 40], name="PPI", unit="",
              morvik_id="ID000002", source="海关")
    return a, b


def test_cravel_joins_fills_and_labels():
    a, b = two_series()
    chart = make(ChartCravel, [a, b])
    el = chart.element
    days = [D(2024, 1, d) for d in range(1, 6)]
    assert el.index == days and all(type(d) is dt.date for d in el.index)
    expected = pd.DataFrame({"CPI (%)": [1.0, 1.0, 3.0, 3.0, 5.0],
                             "PPI": [np.nan, 20.0, 30.0, 40.0, np.nan]})
    pd.testing.assert_frame_equal(el.data, expected, check_index_type=False)
    assert list(el.data.index) == [0, 1, 2, 3, 4]
    assert [i["name"] for i in el.info] == ["CPI", "PPI"] and el.info[0]["unit"] == "%"
    assert chart.data == Tool.df2list(pd.concat([pd.DataFrame({"date": days}), expected], axis=1))
    # the callers' frames: calendar dates in their own row order, renamed
    assert list(a.df.columns) == ["date", "CPI (%)"] and list(b.df.columns) == ["date", "PPI"]
    assert list(a.df["date"]) == [D(2024, 1, 5), D(2024, 1, 1), D(2024, 1, 3)]
    assert list(a.df["CPI (%)"]) == [5.0, 1.0, 3.0]
    # drawing: one line per column in palette order, labelled by display name
    ax = chart.renderer._current_ax1
    assert [list(l.get_color()) for l in ax.get_lines()] == PALETTE[:2]
    assert legend_texts(ax) == ["CPI (%)", "PPI"]
    assert [t.get_text() for t in ax.get_xticklabels()][-1] == "2024-01-05"
    png_of(chart)


def test_cravel_again_gives_the_same_result():
    a, b = two_series()
    first = make(ChartCravel, [a, b]).element.data
    again = make(ChartCravel, [a, b])
    pd.testing.assert_frame_equal(again.element.data, first)
    assert list(a.df.columns) == ["date", "CPI (%)"]  # the unit is not appended twice


@pytest.mark.parametrize("info, label", [
    ({"name": "库存", "unit": "万吨"}, "库存 (万吨)"),
    ({"name": "库存", "unit": ""}, "库存"),
    ({"name": "库存", "unit": None}, "库存"),
    ({"name": "库存"}, "库存"),
])
def test_cravel_display_name(info, label):
    s = BareSerie(pd.DataFrame({"date": [D(2024, 1, 1)], "value": [1.0]}), info)
    chart = make(ChartCravel, s)
    assert list(chart.element.data.columns) == [label]
    assert chart.element.info[0] is info and set(info) <= {"name", "unit"}  # mapping unchanged


def test_cravel_dates_of_any_kind_share_rows():
    a = serie(["2024-01-01", "2024-01-02"], [1, 2], name="a")
    b = serie([D(2024, 1, 1), D(2024, 1, 2)], [3, 4], name="b")
    c = serie([pd.Timestamp("2024-01-01 15:30"), pd.Timestamp("2024-01-02")], [5, 6], name="c")
    chart = make(ChartCravel, [a, b, c])
    assert chart.element.index == [D(2024, 1, 1), D(2024, 1, 2)]
    assert chart.element.data.values.tolist() == [[1, 3, 5], [2, 4, 6]]
    assert len(chart.renderer._current_ax1.get_lines()) == 3


def test_cravel_failures():
    with pytest.raises(ValueError):  # nothing to join
        make(ChartCravel, [])
    with pytest.raises(KeyError):
        make(ChartCravel, BareSerie(pd.DataFrame({"date": [D(2024, 1, 1)], "value": [1.0]}), {"unit": "%"}))
    ok = serie([D(2024, 1, 1)], [1])
    with pytest.raises(ValueError, match="not a date"):
        make(ChartCravel, [ok, serie(["not a date"], [1])])
    assert list(ok.df.columns) == ["date", "CPI (%)"]  # series before the failure are rewritten


def test_cravel_preparation_called_on_the_class():
    """A later chart type runs the multi-line preparation on its own chart and adds a column."""

    class ChartSpread(ChartCravel):
        name = "spread"

        def prepare_data(self):
            ChartCravel.prepare_data(self)
            data = self.element.data
            data["spread"] = data.iloc[:, 0] - data.iloc[:, 1]

    a, b = two_series()
    chart = make(ChartSpread, [a, b])
    assert list(chart.element.data.columns) == ["CPI (%)", "PPI", "spread"]
    assert isinstance(chart.renderer, VmplCravel) and len(chart.renderer._current_ax1.get_lines()) == 3


def test_cravel_renderer_draws_every_column():
    data = pd.DataFrame({f"s{i}": [float(i), i + 1.0] for i in range(4)})
    r = VmplCravel(element(data))
    r._plot()
    assert [list(l.get_color()) for l in r._current_ax1.get_lines()] == PALETTE[:4]
    assert isinstance(VmplUnvar(element(data[["s0"]])), base.VMPL)
