"""Single-bar (obrel), grouped-bar (plovek) and stacked-bar (drumvel) charts."""

import numpy as np
import pandas as pd
import pytest

from _chartkit import PALETTE, D, element, legend_texts, make, png_of, serie
from vexo_data_api._mychart import base
from vexo_data_api._mychart.chart.drumvel import ChartDrumvel, VmplDrumvel
from vexo_data_api._mychart.chart.obrel import ChartObrel, VmplObrel
from vexo_data_api._mychart.chart.plovek import ChartPlovek, VmplPlovek


def bars(ax):
    return [(p.get_x() + p.get_width() / 2, p.get_y(), p.get_y() + p.get_height(), p.get_width(),
             list(p.get_facecolor()[:3])) for p in ax.patches]


def three_series():
    # gaps and different ends: a ends early, c starts late
    a = serie([D(2024, 1, 1), D(2024, 2, 1), D(2024, 3, 1)], [1, 2, 3], name="消费", unit="百分点")
    b = serie([D(2024, 1, 1), D(2024, 3, 1), D(2024, 4, 1)], [4, 5, 6], name="投资", unit="百分点")
    c = serie([D(2024, 3, 1), D(2024, 4, 1)], [-1, 2], name="净出口", unit="")
    return [a, b, c]


# ------------------------------------------------------------------ single bar

@pytest.mark.parametrize("param", [None, {"skip_set_xtick": True}])
def test_obrel_draws_one_bar_per_row(param):
    s = serie([D(2024, 1, 1), D(2024, 1, 2), D(2024, 1, 3), D(2024, 1, 4)], [3, 1, 4, 1], name="库存")
    chart = make(ChartObrel, s, param)
    el = chart.element
    assert list(el.data.columns) == ["value"] and el.index == list(s.df["date"])
    assert list(s.df.columns) == ["date", "库存"]
    r = VmplObrel(el)
    r._plot()
    assert r._current_ax1.get_xlim() == (-1, 4)  # one slot of margin, whatever the index
    drawn = bars(chart.renderer._current_ax1)
    assert [round(x) for x, *_ in drawn] == [0, 1, 2, 3]
    assert [top for _, _, top, _, _ in drawn] == [3, 1, 4, 1]
    assert all(colour == PALETTE[0] for *_, colour in drawn)
    assert chart.renderer._current_ax1.get_legend() is None
    png_of(chart)


@pytest.mark.parametrize("param, labels", [(None, 6), ({"skip_set_xtick": True}, 300)])
def test_obrel_ticks_are_made_for_the_labels_drawn(param, labels):
    days = list(pd.date_range("2020-01-01", periods=300).date)
    chart = make(ChartObrel, serie(days, list(range(300)), name="库存"), param)
    axis = chart.renderer._current_ax1.xaxis
    shown = [t.get_text() for t in axis.get_ticklabels()]
    assert len(shown) == labels and (labels == 300 or shown[-1] == "2020-10-26")
    assert len(axis.majorTicks) <= labels + 1  # no tick object per bar behind six labels

def test_obrel_asserts_one_series():
    with pytest.raises(AssertionError):
        make(ChartObrel, three_series()[:2])


# ----------------------------------------------------------------- grouped bars

def test_plovek_chart():
    series = three_series()
    chart = make(ChartPlovek, series, {"title": "拉动"})
    el = chart.element
    assert el.index == [D(2024, m, 1) for m in (1, 2, 3, 4)]
    assert list(el.data.columns) == ["消费 (百分点)", "投资 (百分点)", "净出口"]
    np.testing.assert_array_equal(el.data.to_numpy(), [[1, 4, np.nan], [2, 4, np.nan], [3, 5, -1],
                                                       [np.nan, 6, 2]])
    ax = chart.renderer._current_ax1
    assert len(ax.patches) == 4 * 3
    assert [c for *_, c in bars(ax)] == [PALETTE[k] for k in range(3) for _ in range(4)]
    assert legend_texts(ax) == list(el.data.columns)
    assert ax.get_title() == "拉动"
    png_of(chart)


@pytest.mark.parametrize("columns, tick, centres", [
    (2, 1, [0.8, 1.2000000000000002]),
    (3, 1, [0.7333333333333333, 1.0, 1.2666666666666666]),
    (4, 0, [-0.30000000000000004, -0.10000000000000003, 0.09999999999999998, 0.30000000000000004]),
    (1, 1, [1.0]),
])
def test_plovek_bar_positions(columns, tick, centres):
    data = pd.DataFrame({f"s{k}": [1.0, 2.0] for k in range(columns)})
    r = VmplPlovek(element(data))
    assert r._plot() is None
    drawn = bars(r._current_ax1)
    at_tick = [x for x, *_ in drawn[tick::2]]  # column k, row `tick`
    assert at_tick == pytest.approx(centres, abs=1e-12)
    span = 0.8 / columns
    assert all(w == pytest.approx(span) for *_, w, _ in drawn)
    assert [c for *_, c in drawn] == [PALETTE[k] for k in range(columns) for _ in range(2)]
    assert legend_texts(r._current_ax1) is None  # the legend is the render flow's later step
    assert [h.get_label() for h in r._current_ax1.containers] == list(data.columns)


def test_plovek_arguments():
    data = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [3.0, 2.0, 1.0]})
    r = VmplPlovek(element(data))
    r._plot(bar_gap=0.1)
    drawn = bars(r._current_ax1)
    assert drawn[0][3] == 0.30000000000000004  # narrower, same centres
    assert [x for x, *_ in drawn] == pytest.approx([-0.2, 0.8, 1.8, 0.2, 1.2, 2.2])
    r._plot(2)  # tick_step by position: groups at 0, 2, 4, 1.8 wide
    drawn = bars(r._current_ax1)
    assert [x for x, *_ in drawn] == pytest.approx([-0.45, 1.55, 3.55, 0.45, 2.45, 4.45])
    assert drawn[0][3] == pytest.approx(0.9)


def test_plovek_faults():
    r = VmplPlovek(element(pd.DataFrame(index=range(3))))
    with pytest.raises(ZeroDivisionError):
        r._plot()
    assert r._current_ax1 is not None  # set before the division
    r = VmplPlovek(element(pd.DataFrame({"a": [1.0], "b": [2.0]})))
    r.chart_color = r.chart_color[:1]
    with pytest.raises(IndexError):
        r._plot()
    assert len(r._current_ax1.patches) == 1


# ----------------------------------------------------------------- stacked bars

def spans(ax):
    return [(round(y0, 9), round(y1, 9)) for _, y0, y1, _, _ in bars(ax)]


@pytest.mark.parametrize("row, expected", [
    ([2, 3, 4], [(0, 2), (2, 5), (5, 9)]),
    ([2, -1, 3], [(0, 2), (2, 1), (1, 4)]),
    ([np.nan, 2, 3], [(0, 2), (2, 5)]),  # the missing value draws no bar
])
def test_drumvel_stacks(row, expected):
    data = pd.DataFrame([row], columns=["a", "b", "c"])
    r = VmplDrumvel(element(data))
    r._plot()
    got = [s for s in spans(r._current_ax1) if not np.isnan(s[0]) and not np.isnan(s[1])]
    assert got == expected


def test_drumvel_chart():
    chart = make(ChartDrumvel, three_series())
    ax = chart.renderer._current_ax1
    assert len(ax.patches) == 12
    drawn = bars(ax)
    assert [round(x) for x, *_ in drawn[:4]] == [0, 1, 2, 3]
    assert all(w == pytest.approx(0.8) for *_, w, _ in drawn)
    assert [c for *_, c in drawn] == [PALETTE[k] for k in range(3) for _ in range(4)]
    # row 2024-03: 3, 5 and -1 stack to 0-3, 3-8, 8-7
    assert [spans(ax)[i] for i in (2, 6, 10)] == [(0, 3), (3, 8), (8, 7)]
    assert legend_texts(ax) == ["消费 (百分点)", "投资 (百分点)", "净出口"]
    png_of(chart)


def test_drumvel_edges():
    r = VmplDrumvel(element(pd.DataFrame({"a": [1.0, 2.0]})))
    r._plot()
    assert spans(r._current_ax1) == [(0, 1), (0, 2)]
    r = VmplDrumvel(element(pd.DataFrame(index=range(2))))
    r._plot()
    assert r._current_ax1 is not None and not r._current_ax1.patches
    before = r._current_ax1
    r.element.data = pd.DataFrame({"a": [1.0], "b": [2.0]})
    r.chart_color = r.chart_color[:1]
    with pytest.raises(IndexError):
        r._plot()
    assert r._current_ax1 is before  # set only once every column is drawn
    assert base.plt.gca() is not before
