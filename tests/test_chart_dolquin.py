"""Summary-table chart (dolquin): the summary rows, the printout and the table."""

import warnings

import pandas as pd
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg

from _chartkit import D, element, make, png_of, serie
from vexo_data_api._mychart import base
from vexo_data_api._mychart.chart.dolquin import ChartDolquin, VmplDolquin
from vexo_data_api._mychart.chart.unvar import ChartUnvar

HEADINGS = ["最新值", "周同比", "月同比", "年同比"]


def row(chart, name):
    return chart.element.data.loc[name].tolist()


LATEST_MARCH = [  # latest 31 March 2024: compared with 24 March, 29 February, 31 March 2023
    (D(2023, 3, 30), 1.0), (D(2023, 3, 31), 110.0), (D(2024, 2, 28), 1.0), (D(2024, 2, 29), 104.0),
    (D(2024, 3, 1), 1.0), (D(2024, 3, 24), 100.0), (D(2024, 3, 25), 1.0), (D(2024, 3, 31), 105.0),
]


@pytest.mark.parametrize("rows, expected", [
    (LATEST_MARCH, ["105.0", "5%", "1.0%", "-5%"]),
    # as-of lookups: the last row on or before each comparison date
    ([(D(2023, 3, 1), 110.0), (D(2024, 2, 20), 104.0), (D(2024, 3, 20), 100.0), (D(2024, 3, 31), 105.0)],
     ["105.0", "5%", "1.0%", "-5%"]),
    # monthly: week and month both compare with 29 February
    ([(D(2024, 1, 31), 50.0), (D(2024, 2, 29), 100.0), (D(2024, 3, 31), 110.0)], ["110.0", "10%", "10.0%", "-"]),
    ([(D(2024, 2, 29), 99.9)], ["99.9", "-", "-", "-"]),
    ([(D(2023, 3, 31), 100.0), (D(2024, 3, 1), 100.0), (D(2024, 3, 24), 100.0), (D(2024, 3, 31), 99.9)],
     ["99.9", "-0%", "-0.1%", "-0%"]),
    # leap day: one year before 29 February 2024 is 28 February 2023
    ([(D(2023, 2, 28), 50.0), (D(2023, 3, 1), 1.0), (D(2024, 2, 29), 75.0)], ["75.0", "7400%", "7400.0%", "50%"]),
    # a comparison value of zero: no change to show
    ([(D(2023, 3, 31), 0.0), (D(2024, 3, 24), 0.0), (D(2024, 3, 31), 2.5)], ["2.5", "-", "-", "-"]),
    ([(D(2024, 3, 24), -0.0), (D(2024, 3, 31), 0.0)], ["0.0", "-", "-", "-"]),
])
def test_summary_row(rows, expected, capsys):
    dates, values = zip(*rows)
    chart = make(ChartDolquin, serie(dates, values, name="螺纹钢"))
    assert row(chart, "螺纹钢") == expected
    assert "inf" not in capsys.readouterr().out


def test_element_printout_and_series(capsys):
    a = serie([D(2024, 3, 31), D(2024, 3, 24), D(2023, 3, 31)], [105, 100, 110], name="CPI")
    # text dates in descending order give the same results
    b = serie(["2024-03-31", "2024-03-24", "2024-02-29"], [10, 8, 5], name="PPI", unit="")
    c = serie([pd.Timestamp("2024-01-05 10:00")], [1.25], name="CPI")  # same name: two rows
    chart = make(ChartDolquin, [a, b, c])
    el = chart.element
    assert el.index == ["CPI", "PPI", "CPI"]
    assert el.data.index.name == "name" and list(el.data.columns) == HEADINGS
    assert el.data.values.tolist() == [["105.0", "5%", "-4.5%", "-5%"], ["10.0", "25%", "100.0%", "-"],
                                       ["1.2", "-", "-", "-"]]
    assert [i["name"] for i in el.info] == ["CPI", "PPI", "CPI"]
    assert chart.data is None
    # the frames keep their rows and order, with calendar dates
    assert list(b.df["date"]) == [D(2024, 3, 31), D(2024, 3, 24), D(2024, 2, 29)]
    assert list(c.df["date"]) == [D(2024, 1, 5)] and list(b.df.columns) == ["date", "value"]
    printed = capsys.readouterr().out
    assert printed == str(pd.DataFrame(
        [["CPI", "105.0", "5%", "-4.5%", "-5%"], ["PPI", "10.0", "25%", "100.0%", "-"], ["CPI", "1.2", "-", "-", "-"]],
        columns=["name"] + HEADINGS)) + "\n"


def test_series_drawn_before_by_another_chart():
    s = serie([D(2024, 3, 24), D(2024, 3, 31)], [100, 110], name="库存")
    make(ChartUnvar, s)
    assert list(s.df.columns) == ["date", "库存"]
    assert row(make(ChartDolquin, [s]), "库存") == ["110.0", "10%", "-", "-"]


def test_table_drawn_and_figures_closed():
    base.plt.figure()  # the caller's own figure is closed too
    series = [serie([D(2024, 3, 24), D(2024, 3, 31)], [100, 110], name=n) for n in ("CPI:当月同比", "PPI", "制造业PMI")]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        chart = make(ChartDolquin, series, {"title": "指标概览"})
    assert base.plt.get_fignums() == []
    r = chart.renderer
    ax = r._current_ax1
    (table,) = ax.tables
    cells = table.get_celld()
    assert [cells[0, c].get_text().get_text() for c in range(4)] == HEADINGS
    assert [cells[r_, -1].get_text().get_text() for r_ in (1, 2, 3)] == ["CPI:当月同比", "PPI", "制造业PMI"]
    assert [cells[1, c].get_text().get_text() for c in range(4)] == ["110.0", "10%", "-", "-"]
    assert cells[1, 0].get_text().get_fontsize() == 10
    assert ax.figure._suptitle.get_text() == "指标概览" and not ax.axison
    # headings and names fit their cells
    canvas = FigureCanvasAgg(ax.figure)  # the figure is closed: draw it on a canvas of its own
    canvas.draw()
    renderer = canvas.get_renderer()
    for key in [(0, c) for c in range(4)] + [(1, -1)]:
        cell = cells[key]
        assert cell.get_text().get_window_extent(renderer).width < cell.get_window_extent(renderer).width
    assert png_of(chart).size == (640, 480)


def test_margins_and_data_source():
    data = pd.DataFrame([["1.0", "-", "-", "-"]], columns=HEADINGS, index=pd.Index(["x"], name="name"))
    config = dict(base.DEFAULT_CONFIG, left=0.2, right=0.8, top=0.7, bottom=0.3)
    el = element(data, index=["x"], config=config)
    el.info = [{"name": "x", "data_source": "统计局"}]
    r = VmplDolquin(el)
    r._plot()
    r._set_general()
    sp = r._current_ax1.figure.subplotpars
    assert (sp.left, sp.right, sp.top, sp.bottom) == (0.2, 0.8, 0.7, 0.3)
    assert any("统计局" in t.get_text() for t in r._current_ax1.figure.texts)


def test_plot_closes_figures_when_drawing_fails():
    data = pd.DataFrame([["1.0", "-", "-", "-"]], columns=HEADINGS, index=pd.Index(["x"], name="name"))
    config = dict(base.DEFAULT_CONFIG)
    del config["left"]
    base.plt.figure()
    r = VmplDolquin(element(data, index=["x"], config=config))
    with pytest.raises(KeyError):
        r.plot()
    assert base.plt.get_fignums() == [] and r.base64_str is None


def test_failures(capsys):
    with pytest.raises(KeyError):  # no series: no name column
        make(ChartDolquin, [])
    assert "Empty DataFrame" in capsys.readouterr().out
    ok = serie(["2024-01-02"], [1], name="ok")
    with pytest.raises(ValueError, match="not a date"):
        make(ChartDolquin, [ok, serie(["not a date"], [1])])
    assert list(ok.df["date"]) == [D(2024, 1, 2)]
    with pytest.raises(TypeError):  # no latest value to format
        make(ChartDolquin, [serie([], [], name="empty")])
