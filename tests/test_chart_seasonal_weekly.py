"""Weekly seasonal chart (kestrin): weeks ending on Sunday, one column per year."""

import datetime as dt

import numpy as np
import pandas as pd
import pytest

from _chartkit import PALETTE, BareSerie, D, daily, make, png_of
from vexo_data_api._mychart.chart.kestrin import ChartKestrin, VmplKestrin
from vexo_data_api._mychart.chart.sarvet import VmplSarvet
from vexo_data_api.util import Tool

INFO = {"morvik_id": "ID000001", "name": "开工率", "unit": "%", "freq": "日", "data_source": "钢联"}


def o(y, m, d):
    return float(dt.date(y, m, d).toordinal())


def cell(el, week, year):
    return el.data[year].iloc[el.index.index(f"第{week}周")]


def test_three_years_of_days():
    s = daily("2020-01-01", "2022-12-31", INFO)
    chart = make(ChartKestrin, s)
    el = chart.element
    assert list(el.data.columns) == [2023, 2022, 2021, 2020]
    assert el.index == [f"第{i}周" for i in range(1, 53)]  # no shown year has a 53rd week
    assert list(el.data.index) == list(range(52))
    assert cell(el, 1, 2020) == o(2020, 1, 5)  # the week ending Sunday 5 January
    assert cell(el, 1, 2023) == o(2022, 12, 31) and el.data[2023].iloc[1:].isna().all()
    assert cell(el, 1, 2021) == o(2021, 1, 3)  # 28-31 December 2020 count for 2021
    assert el.data[[2022, 2021, 2020]].notna().all().all()
    assert el.info == [INFO]
    table = el.data.copy()
    table.insert(0, "date", el.index)
    assert chart.data == Tool.df2list(table)
    # the caller's frame now holds time stamps
    assert str(s.df["date"].dtype).startswith("datetime64") and s.df["date"].iloc[0] == pd.Timestamp("2020-01-01")
    ax = chart.renderer._current_ax1
    assert [list(line.get_color()) for line in ax.get_lines()] == PALETTE[:4]
    assert ax.get_xlim() == (0, 51)
    assert isinstance(chart.renderer, VmplSarvet) and "_plot" not in vars(VmplKestrin)
    png_of(chart)


@pytest.mark.parametrize("year, first, last", [
    (2018, 2, 53),  # begins on a Monday: 1-7 January form week 2
    (2024, 2, 53),
    (2023, 1, 53),  # begins and ends on a Sunday
    (2021, 1, 52),
])
def test_week_labels_of_a_year(year, first, last):
    el = make(ChartKestrin, daily(f"{year}-01-01", f"{year}-12-31", INFO), {"season_year": str(year)}).element
    assert el.index[0] == f"第{first}周" and el.index[-1] == f"第{last}周"
    assert list(el.data.columns) == [year]


def test_week_values():
    # gaps over a year end, several observations in one week (the latest non-empty wins)
    dates = [D(2020, 12, 14), D(2020, 12, 15), D(2020, 12, 16), D(2021, 1, 20), D(2021, 1, 27)]
    s = BareSerie(pd.DataFrame({"date": dates, "value": [1.0, 2.0, np.nan, 5.0, 6.0]}), INFO)
    el = make(ChartKestrin, s).element
    assert list(el.data.columns) == [2021, 2020]
    w2020, w2021 = el.data[2020], el.data[2021]
    assert w2020.dropna().tolist() == [2.0, 2.0]  # weeks 51 and 52, the empty one carried
    assert el.index[w2020.first_valid_index()] == "第51周"
    assert w2021.dropna().tolist() == [2.0, 2.0, 2.0, 5.0, 6.0]  # weeks 1 to 5, the gap carried
    # a last date on a Wednesday stands on its Sunday
    el = make(ChartKestrin, BareSerie(pd.DataFrame({"date": ["2021-01-03", "2021-01-06"], "value": [6.0, 7.0]}), INFO)).element
    assert el.index == ["第1周", "第2周"] and el.data[2021].tolist() == [6.0, 7.0]


@pytest.mark.parametrize("param, columns", [
    ({"season_year": "2021, 2020"}, [2020, 2021]),
    ({"season_year": "2022"}, [2022]),
    ({"season_start_date": "07-01", "skip_set_xtick": True}, [2022, 2021, 2020]),
])
def test_selection(param, columns):
    el = make(ChartKestrin, daily("2020-01-01", "2022-06-30", INFO), param).element
    assert list(el.data.columns) == columns
    assert list(el.data.index) == list(range(len(el.index)))
    if columns == [2022]:
        assert el.index[-1] == "第27周"  # Sunday 3 July; rows: the weeks that year has a value for


def test_first_series_only_and_failures():
    a, b = daily("2020-01-01", "2020-03-01", INFO), daily("2021-01-01", "2021-03-01", INFO)
    assert list(make(ChartKestrin, [a, b]).element.data.columns) == [2020]
    with pytest.raises(IndexError):
        make(ChartKestrin, [])
    with pytest.raises(ValueError):  # nothing to join
        make(ChartKestrin, BareSerie(pd.DataFrame({"date": [], "value": []}), INFO))
    with pytest.raises(KeyError):
        make(ChartKestrin, BareSerie(pd.DataFrame({"day": [D(2020, 1, 1)], "value": [1.0]}), INFO))
    with pytest.raises(ValueError):
        make(ChartKestrin, BareSerie(pd.DataFrame({"date": [D(2020, 1, 1)], "value": [1.0], "x": [2.0]}), INFO))


def test_short_table_labels_every_week():
    chart = make(ChartKestrin, daily("2021-01-04", "2021-02-28", INFO))
    ax = chart.renderer._current_ax1
    assert [t.get_text() for t in ax.get_xticklabels()] == [f"第{i}周" for i in range(2, 10)]
