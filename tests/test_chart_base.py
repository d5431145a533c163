"""Chart and renderer bases: a minimal chart type drawn end to end."""

import base64
import datetime as dt
import io
import runpy
import warnings
from pathlib import Path

import pandas as pd
import pytest
from PIL import Image

from _chartkit import run_child
from vexo_data_api._mychart import base
from vexo_data_api.base import Serie

D = dt.date


def make_chart_type(log):
    class VmplProbe(base.VMPL):
        def _plot(self):
            fig, ax = base.plt.subplots()
            self.element.data.plot(ax=ax, color=self.chart_color)
            self._current_ax1 = ax

    class ChartProbe(base.Chart):
        name = "probe"
        vmpl_class = VmplProbe

        def prepare_data(self):
            log.append(list(self.element.info))
            for s in self._data_series:
                self.element.info.append(s.get_info())
            self.element.index = list(self._data_series[0].df["date"])
            self.element.data = pd.DataFrame(
                {s.name: s.df["value"].tolist() for s in self._data_series})
            self.data = "prepared"

    return ChartProbe


@pytest.fixture
def series():
    dates = [D(2024, 1, d) for d in range(1, 11)]
    return [Serie(pd.DataFrame({"date": dates, "value": [float(i) for i in range(10)]}),
                  "ID000001", "螺纹钢库存", "钢联数据", "万吨", "周"),
            Serie(pd.DataFrame({"date": dates, "value": [float(-i) for i in range(10)]}),
                  "ID000002", "热卷库存", "钢联数据", "万吨", "周")]


def test_chart_draws_at_construction(series):
    log = []
    chart = make_chart_type(log)(grammar="", type_name="probe", serie_lst=series, param=None)
    assert log == [[]]  # prepare_data ran once, with an empty info list
    el = chart.element
    assert el.param == {} and el.serie_lst == series and chart._data_series == series
    assert chart.info is el.info and [i["name"] for i in chart.info] == ["螺纹钢库存", "热卷库存"]
    assert chart.data == "prepared"
    assert isinstance(chart.renderer, base.VMPL) and chart.renderer.element is el
    png = base64.b64decode(chart.renderer.base64_str, validate=True)
    img = Image.open(io.BytesIO(png))
    assert img.format == "PNG" and img.size == (640, 480)
    # the PNG is of the renderer's own figure, with one line per series
    ax = chart.renderer._current_ax1
    assert len(ax.get_lines()) == 2
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["螺纹钢库存", "热卷库存"]


def test_single_serie_param_and_title(series):
    chart = make_chart_type([])(grammar="(PROBE)", type_name="PROBE", serie_lst=series[0],
                                param={"title": "库存"}, var={"a": 1})
    assert chart._data_series == [series[0]] and chart.element.title == "库存"
    assert chart.renderer._current_ax1.get_title() == "库存"
    assert (chart.grammar, chart.type_name, chart.var) == ("(PROBE)", "PROBE", {"a": 1})
    with pytest.raises(TypeError):
        make_chart_type([])("", "probe", series, None)  # keywords only


def test_chinese_text_renders_with_a_cjk_font(series):
    from matplotlib import font_manager

    family = base.mpl.rcParams["font.sans-serif"][0]
    assert "CJK" in family
    assert font_manager.findfont(family, fallback_to_default=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a missing glyph warns
        make_chart_type([])(grammar="", type_name="probe", serie_lst=series, param={"title": "钢材：库存-对比"})


def test_palette_has_a_colour_per_series():
    r = base.VMPL(base.ChartElement({}, {}, None, []))
    assert len(r.chart_color) >= 15
    assert all(isinstance(c, list) and len(c) == 3 for c in r.chart_color)
    assert all(0 <= v <= 1 for c in r.chart_color for v in c)  # RGB as matplotlib takes it
    r.chart_color[0][0] = 9  # each renderer has its own copy
    assert base.VMPL(base.ChartElement({}, {}, None, [])).chart_color[0][0] != 9


def test_renderer_steps_fall_back_to_the_main_axes(series):
    chart = make_chart_type([])(grammar="", type_name="probe", serie_lst=series, param=None)
    r = chart.renderer
    fig, other = base.plt.subplots()
    r._set_xtick(other, 45)
    labels = [t.get_text() for t in other.get_xticklabels()]
    assert labels[-1] == "2024-01-10" and all(t.get_rotation() == 45 for t in other.get_xticklabels())
    r._set_xtick()
    assert r._current_ax1.get_xticklabels()[-1].get_text() == "2024-01-10"


def test_solar_lunar_mapping():
    table = base.solar_lunar_mapping()
    again = base.solar_lunar_mapping()
    assert again is not table and again.equals(table)  # a caller's own copy
    assert list(table.columns)[3] == "lunar_day"
    assert {"solar_date", "lunar_year"} <= set(table.columns)
    by_date = table.set_index("solar_date")
    cases = {D(2023, 1, 22): (2023, "1月1日"), D(2023, 3, 22): (2023, "闰2月1日"),
             D(2024, 2, 9): (2023, "12月30日"), D(2024, 2, 10): (2024, "1月1日"),
             D(1950, 1, 1): (1949, "11月13日")}
    for day, (year, label) in cases.items():
        assert (by_date.loc[day, "lunar_year"], by_date.loc[day, "lunar_day"]) == (year, label)
    # one row per day, no gaps, 1950 to 2099 covered
    days = pd.to_datetime(table["solar_date"])
    assert days.is_monotonic_increasing and days.diff().dropna().dt.days.eq(1).all()
    assert days.iloc[0] <= pd.Timestamp("1950-01-01") and days.iloc[-1] >= pd.Timestamp("2099-12-31")


# The first day of the months an earlier table got wrong, with the day before:
# the new moon (UTC+8) fell at 00:03 on 1933-07-23, 20:30 on 1954-11-25 and 00:09
# on 1978-09-03, and falls, by the current model of the Earth's slowing
# rotation, less than a minute into 2057-09-29.
@pytest.mark.parametrize("first, year, before, label_before, label", [
    (D(1933, 7, 23), 1933, 1933, "闰5月30日", "6月1日"),
    (D(1954, 11, 25), 1954, 1954, "10月29日", "11月1日"),
    (D(1978, 9, 3), 1978, 1978, "7月30日", "8月1日"),
    (D(2057, 9, 29), 2057, 2057, "8月30日", "9月1日"),
])
def test_solar_lunar_mapping_months_start_on_the_new_moon(first, year, before, label_before, label):
    by_date = base.solar_lunar_mapping().set_index("solar_date")
    assert tuple(by_date.loc[first - dt.timedelta(1), ["lunar_year", "lunar_day"]]) == (before, label_before)
    assert tuple(by_date.loc[first, ["lunar_year", "lunar_day"]]) == (year, label)


def test_solar_lunar_mapping_agrees_with_an_independent_calendar():
    # A calendar of another lineage: a table of month lengths, not an
    # astronomical computation.
    from lunarcalendar import Converter, Solar

    table = base.solar_lunar_mapping()
    differ = set()
    for day, year, month, label in zip(table["solar_date"], table["lunar_year"], table["lunar_month"],
                                       table["lunar_day"]):
        other = Converter.Solar2Lunar(Solar(day.year, day.month, day.day))
        if (other.year, "%s%d月%d日" % ("闰" if other.isleap else "", other.month, other.day)) != (year, label):
            differ.add((year, month))
    # Two months decades ahead whose new moon falls within three minutes of
    # midnight, Beijing time: where it lands depends on how the Earth's
    # rotation is extrapolated, on which the two sources differ.
    assert differ <= {(2089, 8), (2097, 7)}


def test_lunar_header_is_what_the_generator_writes():
    """The compiled table is what scripts/lunar_table.py makes from the installed calendar library."""
    generator = runpy.run_path(str(Path(__file__).resolve().parent.parent / "scripts" / "lunar_table.py"))
    assert generator["HEADER"].read_text(encoding="utf-8") == generator["render"]()


def test_solar_lunar_mapping_needs_no_calendar_library():
    code = ("import sys; sys.modules['lunar_python'] = None\n"
            "from vexo_data_api._mychart import base\n"
            "table = base.solar_lunar_mapping()\n"
            "print(len(table), table['solar_date'].iloc[-1], table['lunar_day'].iloc[-1])")
    assert run_child(code) == ["73058 2100-02-08 12月30日"]


def test_config_holds_the_mapping_on_demand(series):
    chart = make_chart_type([])(grammar="", type_name="probe", serie_lst=series, param=None)
    cfg = chart.element.config
    assert {"font_size_legend", "left", "right", "top", "bottom"} <= set(cfg)
    table = cfg["solar_lunar_mapping"]
    assert table is cfg["solar_lunar_mapping"] and table.equals(base.solar_lunar_mapping())
    with pytest.raises(KeyError):
        cfg["nothing"]


def test_x_label_thinning():
    from vexo_data_api._mychart.util import strategy_xtick_label_cut

    weekly = ["01-05", "01-12", "01-19", "01-26", "02-02", "02-09", "03-01", "03-08", "12-27"]
    assert strategy_xtick_label_cut(weekly, {}) == ([0, 4, 6, 8], ["01-05", "02-02", "03-01", "12-27"])
    weeks = [f"第{i}周" for i in range(1, 54)]
    pos, labels = strategy_xtick_label_cut(weeks, {"name": "x"})
    assert pos == list(range(0, 53, 5)) and labels == [weeks[i] for i in pos]
