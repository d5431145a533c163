"""Lunar seasonal chart (mivane): daily fill, lunar-year split, festival ticks and lines."""


import numpy as np
import pandas as pd
import pytest

from _chartkit import PALETTE, BareSerie, D, daily, dated, element, make, png_of
from vexo_data_api._mychart import base
from vexo_data_api._mychart.chart.mivane import ChartMivane, VmplMivane
from vexo_data_api.util import Tool

INFO = {"morvik_id": "ID000001", "name": "猪肉:平均批发价", "unit": "元/公斤", "freq": "日", "data_source": "农业农村部"}
FESTIVALS = ["正月十五", "四月初一", "端午", "七月初一", "中秋", "重阳", "腊八"]


@pytest.fixture(scope="module")
def lunar():
    """solar date -> (lunar year, lunar day) from the chart base's table."""
    table = base.solar_lunar_mapping()
    return dict(zip(table["solar_date"], zip(table["lunar_year"], table["lunar_day"])))


def o(d):
    return float(d.toordinal())


def cell(el, label, year):
    return el.data[year].iloc[el.index.index(label)]


def test_three_lunar_years(lunar):
    first, last = D(2021, 6, 1), D(2023, 5, 1)
    s = daily(first, last, INFO)
    before = s.df.copy()
    chart = make(ChartMivane, s)
    el = chart.element
    assert list(el.data.columns) == ["2023", "2022", "2021"]
    assert el.index[:2] == ["1月1日", "1月2日"] and list(el.data.index) == list(range(len(el.index)))
    assert "闰2月1日" in el.index and "闰4月1日" not in el.index  # 2023 has a leap second month, no year a fourth
    y, day = lunar[first]
    assert y == 2021 and cell(el, day, "2021") == o(first)
    assert el.data["2021"].iloc[:el.index.index(day)].isna().all()
    y, day = lunar[last]
    assert y == 2023 and cell(el, day, "2023") == o(last)
    assert el.data["2023"].iloc[el.index.index(day) + 1:].isna().all()
    assert el.data["2023"].iloc[:el.index.index(day) + 1].notna().all()
    assert el.data["2022"].notna().all()
    # 2022 had no leap month: it carries its last second-month value through 2023's leap rows
    leap = [i for i, lab in enumerate(el.index) if lab.startswith("闰2月")]
    assert el.data["2022"].iloc[leap].nunique() == 1 and el.data["2022"].iloc[leap[0]] == el.data["2022"].iloc[leap[0] - 1]
    assert cell(el, "闰2月1日", "2023") == o(D(2023, 3, 22))
    assert cell(el, "1月1日", "2022") == o(D(2022, 2, 1)) and cell(el, "1月1日", "2023") == o(D(2023, 1, 22))
    table = el.data.copy()
    table.insert(0, "date", el.index)
    assert chart.data == Tool.df2list(table)
    pd.testing.assert_frame_equal(s.df, before)
    assert el.info == [INFO]
    ax = chart.renderer._current_ax1
    assert [list(line.get_color()) for line in ax.get_lines()[:3]] == PALETTE[:3]
    assert [t.get_text() for t in ax.get_xticklabels()] == FESTIVALS
    assert ax.get_xlim() == (0, len(el.index) - 1)
    png_of(chart)


def test_newest_year_filled_to_its_last_value_in_axis_order(lunar):
    """The newest year ends late in its year (tenth month): every row above its
    last value is filled, whatever the labels' text order."""
    last = D(2022, 11, 30)
    el = make(ChartMivane, daily("2021-06-01", last, INFO)).element
    y, day = lunar[last]
    assert y == 2022 and day.startswith("11月")
    newest = el.data["2022"]
    end = el.index.index(day)
    assert newest.iloc[:end + 1].notna().all() and newest.iloc[end + 1:].isna().all()
    assert newest.iloc[end] == o(last)


def test_series_starting_on_new_year_and_working_days():
    el = make(ChartMivane, daily("2022-02-01", "2022-06-30", INFO)).element  # 1月1日 of 2022
    assert list(el.data.columns) == ["2022"] and el.index[0] == "1月1日"
    assert cell(el, "1月1日", "2022") == o(D(2022, 2, 1))
    # working days only: Saturday 5 and Sunday 6 March 2022 carry Friday's value
    days = [d for d in pd.date_range("2022-03-01", "2022-03-21").date if d.weekday() < 5]
    el = make(ChartMivane, dated(days, INFO)).element
    values = el.data["2022"].dropna().tolist()
    assert len(values) == 21 and values[3:6] == [o(D(2022, 3, 4))] * 3


def test_month_of_29_days_beside_one_of_30(lunar):
    # 2021's twelfth month has 29 days, 2022's 30: day 30 carries day 29 in 2021
    el = make(ChartMivane, daily("2021-12-01", "2023-01-21", INFO)).element
    assert "12月30日" in el.index
    assert cell(el, "12月30日", "2021") == cell(el, "12月29日", "2021") == o(D(2022, 1, 31))
    assert cell(el, "12月30日", "2022") == o(D(2023, 1, 21))


@pytest.mark.parametrize("chosen", ["2023,2021", "2021, 2023"])
def test_year_selection(chosen):
    el = make(ChartMivane, daily("2021-06-01", "2023-03-01", INFO), {"season_year": chosen, "skip_set_xtick": 1,
                                                   "season_start_date": "07-01"}).element
    assert list(el.data.columns) == ["2023", "2021"]
    assert cell(el, "1月1日", "2023") == o(D(2023, 1, 22))
    assert list(el.data.index) == list(range(len(el.index)))


def test_first_series_only_and_failures():
    a, b = daily("2022-03-01", "2022-03-20", INFO), daily("2020-03-01", "2020-03-20", INFO)
    assert list(make(ChartMivane, [a, b]).element.data.columns) == ["2022"]
    with pytest.raises(IndexError):
        make(ChartMivane, [])
    for frame, error in [
        (pd.DataFrame({"date": [], "value": []}), ValueError),
        (pd.DataFrame({"date": [D(2022, 3, 1), D(2022, 3, 1)], "value": [1.0, 2.0]}), ValueError),
        (pd.DataFrame({"day": [D(2022, 3, 1)], "value": [1.0]}), KeyError),
    ]:
        s = BareSerie(frame, INFO)
        chart_cls = type("Probe", (ChartMivane,), {})
        with pytest.raises(error):
            make(chart_cls, s)


def test_mapping_from_the_config():
    """The table is read from the element's config; its fourth column is taken by position."""
    days = pd.date_range("2030-01-01", "2030-01-06").date
    table = pd.DataFrame({"lunar_year": [2029, 2029, 2030, 2030, 2030, 2030], "solar_date": list(days),
                          "extra": 0, "lunar_day": ["12月29日", "12月30日", "1月1日", "1月2日", "1月3日", "1月4日"]})

    class Custom(ChartMivane):
        def prepare_data(self):
            self.element.config = dict(base.DEFAULT_CONFIG, solar_lunar_mapping=table)
            ChartMivane.prepare_data(self)

    el = make(Custom, dated(days, INFO)).element
    assert list(el.data.columns) == ["2030", "2029"]
    assert el.index == ["1月1日", "1月2日", "1月3日", "1月4日", "12月29日", "12月30日"]
    np.testing.assert_array_equal(el.data["2029"], [np.nan] * 4 + [o(days[0]), o(days[1])])

    class Missing(ChartMivane):
        def prepare_data(self):
            self.element.config = dict(base.DEFAULT_CONFIG)
            ChartMivane.prepare_data(self)

    s = dated(days, INFO)
    with pytest.raises(KeyError):
        make(Missing, s)


@pytest.fixture
def lunar_table_rebuilt_after():
    """A run on a build that hands out its cache leaves the table broken: the next test gets a new one."""
    yield
    if hasattr(base, "_SOLAR_LUNAR_MAPPING"):
        del base._SOLAR_LUNAR_MAPPING


def dates_as_time_stamps(table):
    table["solar_date"] = pd.to_datetime(table["solar_date"])


def every_day_a_new_year(table):
    table["lunar_day"] = "1月1日"


@pytest.mark.parametrize("change", [dates_as_time_stamps, every_day_a_new_year])
@pytest.mark.parametrize("handed_out", [
    lambda chart: base.solar_lunar_mapping(),
    lambda chart: chart.element.config["solar_lunar_mapping"],
], ids=["solar_lunar_mapping", "chart_config"])
def test_a_caller_changing_the_table_breaks_no_later_chart(handed_out, change, lunar_table_rebuilt_after):
    before = make(ChartMivane, daily("2022-12-01", "2023-03-01", INFO))
    change(handed_out(before))
    after = make(ChartMivane, daily("2022-12-01", "2023-03-01", INFO))
    assert after.data == before.data and after.element.index == before.element.index


@pytest.mark.parametrize("index, ticks, lines", [
    (["1月1日", "1月15日", "3月1日", "4月1日", "4月2日"], ["正月十五", "四月初一"], [1]),
    (None, FESTIVALS, None),
])
def test_renderer_ticks_and_lines(index, ticks, lines):
    if index is None:  # a full axis
        index = [f"{m}月{d}日" for m in range(1, 13) for d in range(1, 31)]
        lines = [index.index(lab) for lab in ["1月15日", "5月5日", "8月15日"]]
    data = pd.DataFrame({"2023": np.arange(len(index), dtype=float)})
    r = VmplMivane(element(data, index))
    r._plot()
    r._set_xtick()
    ax = r._current_ax1
    assert [t.get_text() for t in ax.get_xticklabels()] == ticks
    assert ax.get_xlim() == (0, len(index) - 1)
    vlines = ax.get_lines()[1:]
    assert [line.get_xdata()[0] for line in vlines] == lines
    assert all(line.get_color() == "k" and line.get_linestyle() == "--" for line in vlines)
    fig, other = base.plt.subplots()
    r._set_hline(other)
    assert len(other.get_lines()) == len(lines)
    with pytest.raises(TypeError):
        r._set_xtick(None, 45)
