"""Seasonal chart by calendar or season year (sarvet), its renderer, and the band chart (selvarn)."""

import datetime as dt

import numpy as np
import pandas as pd
import pytest

from _chartkit import PALETTE, BareSerie, D, daily, element, legend_texts, make, png_of
from vexo_data_api._mychart import base
from vexo_data_api._mychart import util as chart_util
from vexo_data_api._mychart.chart import sarvet
from vexo_data_api._mychart.chart.kestrin import ChartKestrin
from vexo_data_api._mychart.chart.mivane import ChartMivane
from vexo_data_api._mychart.chart.sarvet import ChartSarvet, VmplSarvet
from vexo_data_api._mychart.chart.selvarn import ChartSelvarn, VmplSelvarn
from vexo_data_api.util import Tool

INFO = {"morvik_id": "ID000001", "name": "螺纹钢:库存", "unit": "万吨", "freq": "日", "data_source": "钢联"}


def o(y, m, d):
    return float(dt.date(y, m, d).toordinal())


def cell(el, label, column):
    return el.data[column].iloc[el.index.index(label)]


def test_calendar_years():
    s = daily("2019-01-01", "2021-06-30", INFO)
    before = s.df.copy()
    chart = make(ChartSarvet, s)
    el = chart.element
    assert list(el.data.columns) == ["2021", "2020", "2019"]
    assert len(el.index) == 366 and el.index[0] == "01-01" and el.index[-1] == "12-31"
    assert el.index[59] == "02-29" and el.index[58] == "02-28"
    assert list(el.data.index) == list(range(366))
    assert cell(el, "06-30", "2021") == o(2021, 6, 30) and el.data["2021"].iloc[182:].isna().all()
    assert cell(el, "02-29", "2019") == o(2019, 2, 28)  # carried from the day above
    assert cell(el, "02-29", "2021") == o(2021, 2, 28)  # newest: gaps filled up to its end
    assert cell(el, "12-31", "2019") == o(2019, 12, 31) and cell(el, "12-31", "2020") == o(2020, 12, 31)
    assert el.info == [INFO] and el.info[0] is s.info
    table = el.data.copy()
    table.insert(0, "date", el.index)
    assert chart.data == Tool.df2list(table.reset_index(drop=True))
    pd.testing.assert_frame_equal(s.df, before)  # the caller's frame is untouched
    ax = chart.renderer._current_ax1
    assert [list(line.get_color()) for line in ax.get_lines()] == PALETTE[:3]
    assert legend_texts(ax) == ["2021", "2020", "2019"]
    assert ax.get_xlim() == (0, 365)
    ticks = [t.get_text() for t in ax.get_xticklabels()]
    assert ticks == chart_util.strategy_xtick_label_cut(el.index, el.info[0])[1]
    png_of(chart)


def test_season_years_from_july():
    s = daily("2019-01-01", "2021-06-30", INFO)
    el = make(ChartSarvet, s, {"season_start_date": "07-01"}).element
    # 2021/22 has no data and vanishes
    assert list(el.data.columns) == ["2020/21", "2019/20", "2018/19"]
    assert el.index[:2] == ["07-01", "07-02"] and el.index[-1] == "06-30"
    assert el.index[183:186] == ["12-31", "01-01", "01-02"] and "02-29" in el.index
    assert len(el.index) == 366
    assert cell(el, "07-01", "2020/21") == o(2020, 7, 1)  # only in the season it starts
    assert cell(el, "06-30", "2019/20") == o(2020, 6, 30)
    assert el.data["2018/19"].iloc[:184].isna().all() and cell(el, "01-01", "2018/19") == o(2019, 1, 1)
    assert not el.data["2020/21"].isna().any()


def test_newest_season_stops_at_its_last_value():
    """The newest season runs through the turn of the year: its rows before the
    last value are filled, the rows after it stay empty, in axis order."""
    el = make(ChartSarvet, daily("2019-07-01", "2021-03-15", INFO), {"season_start_date": "07-01"}).element
    newest = el.data["2020/21"]
    last = el.index.index("03-15")
    assert newest.iloc[0] == o(2020, 7, 1) and newest.iloc[last] == o(2021, 3, 15)
    assert not newest.iloc[:last + 1].isna().any() and newest.iloc[last + 1:].isna().all()
    assert el.data["2019/20"].iloc[-1] == o(2020, 6, 30)


@pytest.mark.parametrize("start, first, last, labels", [
    ("03-15", "03-15", "03-14", ["2020/21", "2019/20"]),
    ("01-01", "01-01", "12-31", ["2021/22", "2020/21", "2019/20"]),  # calendar years under season labels
])
def test_season_axis(start, first, last, labels):
    el = make(ChartSarvet, daily("2019-03-15", "2021-03-14", INFO), {"season_start_date": start}).element
    assert list(el.data.columns) == labels
    assert el.index[0] == first and el.index[-1] == last
    assert len(set(el.index)) == len(el.index)
    assert not any(lab in el.index for lab in ["02-30", "02-31", "04-31", "06-31", "09-31", "11-31"])


def test_season_label_of_a_century_turn():
    el = make(ChartSarvet, daily("2099-08-01", "2099-08-10", INFO), {"season_start_date": "07-01"}).element
    assert list(el.data.columns) == ["2099/00"]


@pytest.mark.parametrize("param, columns", [
    ({"season_year": "2019, 2021"}, ["2021", "2019"]),
    ({"season_year": "2021,2019,2020"}, ["2020", "2019", "2021"]),
    ({"season_year": "2020/21, 2018/19", "season_start_date": "07-01"}, ["2018/19", "2020/21"]),
])
def test_season_year_selection(param, columns):
    el = make(ChartSarvet, daily("2019-01-01", "2021-03-31", INFO), param).element
    assert list(el.data.columns) == columns
    newest = max(columns)  # filled only up to its last value, wherever it stands
    assert el.data[newest].isna().iloc[-1]
    assert el.data[[c for c in columns if c != newest]].iloc[-1].notna().all()


def test_selection_keeps_rows_where_any_year_has_a_value():
    dates = [D(2019, 3, 1), D(2021, 5, 1), D(2020, 7, 1)]
    s = BareSerie(pd.DataFrame({"date": dates, "value": [1.0, 2.0, 3.0]}), INFO)
    el = make(ChartSarvet, s, {"season_year": "2019,2021"}).element
    assert el.index == ["03-01", "05-01"] and list(el.data.columns) == ["2021", "2019"]
    np.testing.assert_array_equal(el.data.to_numpy(), [[np.nan, 1.0], [2.0, 1.0]])


# each seasonal type: its series span, the years the note lists, then the selections it refuses
BAD_YEARS = [
    (ChartSarvet, "2019-01-01", "2020-03-31", "2018/19, 2019/20",
     [{"season_year": "2020", "season_start_date": "07-01"}]),  # plain year among season labels
    (ChartSarvet, "2019-01-01", "2020-03-31", "2019, 2020", [
        {"season_year": "2019,"},
        {"season_year": ""},
        {"season_year": "2018"},  # a year without data
        {"season_year": 2019},  # not text
    ]),
    (ChartMivane, "2021-06-01", "2022-03-01", "2021, 2022",
     [{"season_year": y} for y in ["2021,2019", "", "2021,", "2021，2022", 2021]]),
    (ChartKestrin, "2020-01-01", "2021-06-30", "2020, 2021",
     [{"season_year": y} for y in ["2021,2019", "", "2021,", "2021，2020", 2021]]),
]


@pytest.mark.parametrize("cls, start, end, years, param", [
    (cls, start, end, years, param) for cls, start, end, years, params in BAD_YEARS for param in params])
def test_year_selection_that_cannot_be_applied(cls, start, end, years, param):
    with pytest.raises(Exception) as err:
        make(cls, daily(start, end, INFO), param)
    assert type(err.value) is Exception and err.value.__context__ is not None
    assert str(err.value) == "invalid year input %s" % err.value.__context__
    assert err.value.__notes__ == [f"season_year lists years of the series, separated by commas; its years are {years}"]


@pytest.mark.parametrize("param, keeps_labels", [
    (None, False), ({}, False), ({"title": "库存"}, False),
    ({"skip_set_xtick": False}, True), ({"skip_set_xtick": ""}, True),
])
def test_skip_set_xtick(param, keeps_labels):
    class Prepared(ChartSarvet):
        vmpl_class = base.VMPL  # the label index is not drawable; only the preparation matters

        def __init__(self, **kw):
            try:
                super().__init__(**kw)
            except Exception:
                pass

    el = make(Prepared, daily("2020-12-30", "2021-01-02", INFO), param).element
    if keeps_labels:
        assert list(el.data.index) == ["01-01", "01-02", "12-30", "12-31"] and el.data.index.name == "date"
    else:
        assert list(el.data.index) == [0, 1, 2, 3] and el.data.index.name is None


def test_one_series_only():
    a, b = daily("2020-01-01", "2020-01-05", INFO), daily("2020-01-01", "2020-01-05", INFO)
    with pytest.raises(AssertionError) as err:
        make(ChartSarvet, [a, b])
    assert err.value.args == () and err.value.__notes__ == ["SARVET takes exactly 1 series; 2 were given"]
    with pytest.raises(AssertionError):
        make(ChartSarvet, [])


@pytest.mark.parametrize("frame, param, error", [
    (pd.DataFrame({"date": [], "value": []}), {"season_start_date": "07-01"}, TypeError),
    (pd.DataFrame({"date": [], "value": []}), None, ValueError),
    (pd.DataFrame({"day": [D(2020, 1, 1)], "value": [1.0]}), None, KeyError),
    (pd.DataFrame({"date": [D(2020, 1, 1)], "value": [1.0], "more": [2.0]}), None, ValueError),
    (pd.DataFrame({"date": [D(2020, 1, 1)], "value": [1.0]}), {"season_start_date": "02-29"}, ValueError),
    # time stamps do not compare with the calendar dates of the season split
    (pd.DataFrame({"date": pd.to_datetime(["2020-01-01"]), "value": [1.0]}), {"season_start_date": "07-01"},
     TypeError),
])
def test_bad_input(frame, param, error):
    s = BareSerie(frame, INFO)
    chart_cls = type("Probe", (ChartSarvet,), {})
    with pytest.raises(error):
        make(chart_cls, s, param)


def test_single_year():
    el = make(ChartSarvet, daily("2020-03-01", "2020-03-05", INFO)).element
    assert list(el.data.columns) == ["2020"] and el.index == ["03-01", "03-02", "03-03", "03-04", "03-05"]


# ------------------------------------------------------------------ renderer

def frame_of(rows, columns=("2021", "2020")):
    return pd.DataFrame({c: [float(i + k) for i in range(rows)] for k, c in enumerate(columns)})


@pytest.mark.parametrize("rows", [9, 10, 40])
def test_xticks(rows, monkeypatch):
    labels = [f"第{i + 1}周" for i in range(rows)]
    calls = []
    real = sarvet.strategy_xtick_label_cut

    def spy(index, info):
        calls.append((list(index), info))
        return real(index, info)

    monkeypatch.setattr(sarvet, "strategy_xtick_label_cut", spy)
    el = element(frame_of(rows), labels)
    el.info = [INFO]
    r = VmplSarvet(el)
    r._plot()
    r._set_xtick()
    ax = r._current_ax1
    if rows < 10:
        assert calls == [] and list(ax.get_xticks()) == list(range(rows))
        assert [t.get_text() for t in ax.get_xticklabels()] == labels
    else:
        assert calls == [(labels, INFO)]
        pos, text = real(labels, INFO)
        assert list(ax.get_xticks()) == list(pos) and [t.get_text() for t in ax.get_xticklabels()] == text
    assert ax.get_xlim() == (0, rows - 1)
    assert [list(line.get_color()) for line in ax.get_lines()] == PALETTE[:2]


def test_xtick_on_another_axes_and_rotation():
    el = element(frame_of(5), ["a", "b", "c", "d", "e"])
    el.info = [INFO]
    r = VmplSarvet(el)
    r._plot()
    own = r._current_ax1
    own_ticks = list(own.get_xticks())
    fig, other = base.plt.subplots()
    r._set_xtick(other, 45)
    assert [t.get_text() for t in other.get_xticklabels()] == ["a", "b", "c", "d", "e"]
    assert other.get_xlim() == (0, 4) and list(own.get_xticks()) == own_ticks
    for bad, name in [(45.0, "float"), (True, "bool"), ("45", "str")]:
        with pytest.raises(TypeError) as err:
            r._set_xtick(rotation=bad)
        assert str(err.value) == f"Argument 'rotation' has incorrect type (expected int, got {name})"
    with pytest.raises(TypeError):
        r._set_xtick(None, None, None)


@pytest.mark.parametrize("result, error", [((1, 2, 3), ValueError), (([0],), ValueError), (5, TypeError)])
def test_xtick_needs_two_results(result, error, monkeypatch):
    monkeypatch.setattr(sarvet, "strategy_xtick_label_cut", lambda index, info: result)
    el = element(frame_of(12), [str(i) for i in range(12)])
    el.info = [INFO]
    r = VmplSarvet(el)
    r._plot()
    with pytest.raises(error):
        r._set_xtick()
    assert r._current_ax1.get_xlim() == (0, 11)  # limits were set before


# ------------------------------------------------------------------ band chart

def band_points(ax):
    (coll,) = ax.collections
    return {tuple(v) for v in coll.get_paths()[0].vertices}


def years(k, rows=4):
    cols = [str(2024 - i) for i in range(k)]
    return pd.DataFrame({c: [float(10 * i + r) for r in range(rows)] for i, c in enumerate(cols)})


@pytest.mark.parametrize("param, lines", [
    (None, 5), ({}, 5), ({"title": "x"}, 5), ({"season_line_num": "3"}, 3), ({"season_line_num": 2.7}, 2),
    ({"season_line_num": -2}, 8), ({"season_line_num": 20}, 10),
])
def test_band_lines_and_band(param, lines):
    data = years(10)
    r = VmplSelvarn(element(data, param=param))
    r._plot()
    ax = r._current_ax1
    assert [line.get_label() for line in ax.get_lines()] == list(data.columns[:lines])
    assert [list(line.get_color()) for line in ax.get_lines()] == PALETTE[:lines]
    (coll,) = ax.collections
    assert coll.get_label() == "2015-2023" and coll.get_alpha() == 0.2
    assert list(coll.get_facecolor()[0][:3]) == pytest.approx(PALETTE[1])
    points = band_points(ax)
    for row in range(4):  # edges over every column but the first
        assert (row, 90.0 + row) in points and (row, 10.0 + row) in points
    assert ax.get_xlim() == (0, 3)


def test_band_of_two_columns_and_failures():
    r = VmplSelvarn(element(years(2)))
    r._plot()
    assert r._current_ax1.collections[0].get_label() == "2023-2023"
    assert {y for _, y in band_points(r._current_ax1)} == {10.0, 11.0, 12.0, 13.0}
    one = VmplSelvarn(element(years(1)))
    with pytest.raises(IndexError):
        one._plot()
    assert one._current_ax1 is None
    for param, error in [({"season_line_num": 0}, TypeError), ({"season_line_num": "2.5"}, ValueError),
                         ({"season_line_num": None}, TypeError)]:
        r = VmplSelvarn(element(years(3), param=param))
        with pytest.raises(error):
            r._plot()
        assert r._current_ax1 is None


def test_band_chart_of_season_years():
    chart = make(ChartSelvarn, daily("2016-07-01", "2020-03-31", INFO),
                 {"season_start_date": "07-01", "season_line_num": 2, "title": "库存"})
    ax = chart.renderer._current_ax1
    assert legend_texts(ax) == ["2019/20", "2018/19", "2016/17-2018/19"]
    assert ax.get_xlim() == (0, len(chart.element.index) - 1)
    assert [t.get_text() for t in ax.get_xticklabels()][:2] == ["07-01", "08-01"]
    png_of(chart)
