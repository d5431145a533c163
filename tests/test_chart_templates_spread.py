"""Templates 2 (wenlor, spread area), 3 (tessova, spread bars) and 5 (marlix, last series as bars)."""

import numpy as np
import pandas as pd
import pytest

from _chartkit import PALETTE, BareSerie, D, element, legend_texts, make, png_of, serie
from vexo_data_api._mychart import base
from vexo_data_api._mychart.chart.marlix import ChartMarlix, VmplMarlix
from vexo_data_api._mychart.chart.tessova import ChartTessova, VmplTessova
from vexo_data_api._mychart.chart.wenlor import ChartWenlor, VmplWenlor
from vexo_data_api.util import Tool

SPREAD_TYPES = [ChartWenlor, ChartTessova]


def two_series():
    # partly overlapping dates, text dates in one of them
    a = serie(["2024-01-01", "2024-02-01", "2024-03-01", "2024-04-01"], [10, 12, 9, 11], name="螺纹钢", unit="元/吨")
    b = serie([D(2024, 2, 1), D(2024, 3, 1), D(2024, 5, 1)], [11, 10, 13], name="热卷", unit="")
    return a, b


def spread_of(ax2):
    """The right-hand artist of the spread: the area or the bars."""
    return ax2.collections[0] if ax2.collections else ax2.patches


# ----------------------------------------------------------------- templates 2 and 3

@pytest.mark.parametrize("cls", SPREAD_TYPES)
def test_spread_preparation(cls):
    a, b = two_series()
    chart = make(cls, [a, b], {"title": "价差"})
    el = chart.element
    assert el.index == [D(2024, m, 1) for m in range(1, 6)]
    expected = pd.DataFrame({"螺纹钢 (元/吨)": [10.0, 12, 9, 11, np.nan], "热卷": [np.nan, 11.0, 10, 10, 13]})
    # the chart's own data are the multi-line preparation's, without the spread
    assert chart.data == Tool.df2list(pd.concat([pd.DataFrame({"date": el.index}), expected], axis=1))
    expected["spread"] = [np.nan, 1.0, -1, 1, np.nan]
    pd.testing.assert_frame_equal(el.data, expected, check_index_type=False)
    assert list(el.data.index) == [0, 1, 2, 3, 4]
    # the callers' frames are rewritten as the multi-line chart does
    assert list(a.df.columns) == ["date", "螺纹钢 (元/吨)"] and a.df["date"][0] == D(2024, 1, 1)
    assert [i["name"] for i in el.info] == ["螺纹钢", "热卷"]
    png_of(chart)


@pytest.mark.parametrize("cls", SPREAD_TYPES)
def test_spread_drawing(cls):
    a, b = two_series()
    chart = make(cls, [a, b])
    r = chart.renderer
    ax1 = r._current_ax1
    assert r._current_ax2 is None  # the right-hand axes is not kept
    (ax2,) = [ax for ax in ax1.figure.axes if ax is not ax1]
    assert ax2.get_shared_x_axes().joined(ax1, ax2) and not ax2.spines["top"].get_visible()
    assert [list(line.get_color()) for line in ax1.get_lines()] == PALETTE[:2]
    assert legend_texts(ax1) == ["螺纹钢 (元/吨)", "热卷", "spread:右轴"] and ax2.get_legend() is None
    legend = ax1.get_legend()
    assert not legend.get_frame_on() and legend.get_texts()[0].get_fontsize() == base.DEFAULT_CONFIG["font_size_legend"]
    drawn = spread_of(ax2)
    if cls is ChartWenlor:
        np.testing.assert_allclose(drawn.get_facecolor()[0], PALETTE[2] + [0.3])
        ys = np.concatenate([p.vertices[:, 1] for p in drawn.get_paths()])
        assert set(np.round(ys, 9)) == {-1.0, 0.0, 1.0}  # between the spread and zero; gaps stay empty
    else:
        assert [(p.get_x() + p.get_width() / 2, p.get_height()) for p in drawn if np.isfinite(p.get_height())] == [
            (1, 1), (2, -1), (3, 1)]  # up where the first is higher, no bar where the spread is missing
        assert len(drawn) == 5 and all(p.get_width() == 0.8 for p in drawn)
        np.testing.assert_allclose(drawn[0].get_facecolor(), PALETTE[2] + [0.5])
    png_of(chart)


@pytest.mark.parametrize("cls", SPREAD_TYPES)
def test_three_series_draw_the_first_two(cls):
    a, b = two_series()
    c = serie([D(2024, 1, 1)], [99], name="铁矿石", unit="")
    chart = make(cls, [a, b, c])
    assert list(chart.element.data.columns) == ["螺纹钢 (元/吨)", "热卷", "铁矿石", "spread"]
    assert list(chart.element.data["spread"].fillna(0)) == [0, 1, -1, 1, 0]
    assert legend_texts(chart.renderer._current_ax1) == ["螺纹钢 (元/吨)", "热卷", "spread:右轴"]


def test_second_series_named_spread_is_overwritten_in_place():
    a = BareSerie(pd.DataFrame({"date": [D(2024, 1, 1), D(2024, 1, 2)], "value": [3.0, 5.0]}), {"name": "价差"})
    b = BareSerie(pd.DataFrame({"date": [D(2024, 1, 1), D(2024, 1, 2)], "value": [2.0, 4.0]}), {"name": "spread"})
    chart = make(ChartWenlor, [a, b])
    data = chart.element.data
    assert list(data.columns) == ["价差", "spread"] and list(data["spread"]) == [1.0, 1.0]
    assert legend_texts(chart.renderer._current_ax1) == ["价差", "spread", "spread:右轴"]
    assert len(chart.renderer._current_ax1.get_lines()) == 2


@pytest.mark.parametrize("vmpl", [VmplWenlor, VmplTessova, VmplMarlix])
def test_columns_sharing_a_label_are_taken_by_position(vmpl):
    """Display names are not made unique: two series may carry the same label."""
    data = pd.DataFrame([[3.0, 2.0, 1.0], [5.0, 4.0, 1.0]], columns=["价差", "价差", "spread"])
    r = vmpl(element(data))
    r.plot() if vmpl is VmplMarlix else r._plot()
    ax1 = r._current_ax1
    assert [list(line.get_ydata()) for line in ax1.get_lines()] == [[3.0, 5.0], [2.0, 4.0]]
    assert legend_texts(ax1) == ["价差", "价差", "spread:右轴"]


@pytest.mark.parametrize("cls", SPREAD_TYPES)
def test_spread_failures(cls):
    with pytest.raises(ValueError):
        make(cls, [])
    a = serie([D(2024, 1, 1)], [1], name="a")
    with pytest.raises(IndexError):
        make(cls, [a])
    assert list(a.df.columns) == ["date", "a (%)"]  # the multi-line preparation ran first


@pytest.mark.parametrize("vmpl", [VmplWenlor, VmplTessova])
def test_spread_renderer_failures(vmpl):
    data = pd.DataFrame({"a": [1.0, 2.0], "b": [2.0, 1.0], "spread": [-1.0, 1.0]})
    r = vmpl(element(data, config={"left": 0.1}))
    with pytest.raises(KeyError):
        r._plot()
    assert r._current_ax1 is None and len(base.plt.gcf().axes) == 2  # lines and spread were drawn
    r = vmpl(element(data))
    r.chart_color = PALETTE[:2]
    with pytest.raises(IndexError):
        r._plot()


@pytest.mark.parametrize("vmpl", [VmplWenlor, VmplTessova])
def test_empty_legend_step(vmpl):
    data = pd.DataFrame({"a": [1.0, 2.0], "b": [2.0, 1.0], "spread": [-1.0, 1.0]})
    r = vmpl(element(data))
    r._plot()
    ax = r._current_ax1
    before = legend_texts(ax)
    assert r._set_legend_position() is None
    assert r._set_legend_position(ax) is None
    assert r._set_legend_position(ax=ax) is None
    assert vmpl._set_legend_position(self=r, ax="anything") is None
    assert legend_texts(ax) == before and ax.get_legend().get_frame_on() is False


# ----------------------------------------------------------------- template 5

def test_marlix_chart():
    a, b = two_series()
    c = serie([D(2024, 1, 1), D(2024, 4, 1)], [500, 700], name="库存", unit="万吨")
    chart = make(ChartMarlix, [a, b, c], {"title": "库存与价格"})
    el = chart.element
    assert list(el.data.columns) == ["螺纹钢 (元/吨)", "热卷", "库存 (万吨)"] and len(el.index) == 5
    r = chart.renderer
    ax1 = r._current_ax1
    assert r._current_ax2 is None
    (ax2,) = [ax for ax in ax1.figure.axes if ax is not ax1]
    assert [list(line.get_color()) for line in ax1.get_lines()] == PALETTE[:2]
    bars = ax2.patches
    assert [(p.get_x() + p.get_width() / 2, p.get_height()) for p in bars if np.isfinite(p.get_height())] == [
        (0, 500), (1, 500), (2, 500), (3, 700)]
    np.testing.assert_allclose(bars[0].get_facecolor(), PALETTE[-1] + [0.5])
    assert not ax2.spines["top"].get_visible()
    legend = ax1.get_legend()
    assert legend_texts(ax1) == ["螺纹钢 (元/吨)", "热卷", "库存 (万吨):右轴"] and ax2.get_legend() is None
    assert not legend.get_frame_on() and legend._loc == 9  # upper center
    assert tuple(legend.get_bbox_to_anchor().transformed(ax1.transAxes.inverted()).bounds[:2]) == pytest.approx(
        (0.5, 1.12))
    assert legend.get_texts()[0].get_fontsize() == base.DEFAULT_CONFIG["font_size_legend"]
    assert ax1.get_title() == "库存与价格"
    png_of(chart)


def test_marlix_flow_and_shared_colour():
    calls = []

    class Recorder(VmplMarlix):
        def _plot(self):
            calls.append("_plot")

        def _set_legend_position(self, ax=None):
            calls.append("_set_legend_position")

        def _set_general(self, ax=None):
            calls.append(("_set_general", ax, len(self._current_ax1.figure.axes), legend_texts(self._current_ax1)))
            super()._set_general()

        def _set_xtick(self, ax=None, rotation=None):
            calls.append(("_set_xtick", ax))
            super()._set_xtick()

        def _save_base64(self):
            calls.append("_save_base64")
            super()._save_base64()

    data = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [3.0, 2.0, 1.0], "c": [5.0, 6.0, 7.0]})
    r = Recorder(element(data, index=[D(2024, 1, d) for d in (1, 2, 3)]))
    r.chart_color = PALETTE[:2]  # fewer colours than series: a line and the bars share the last one
    assert r.plot() is None
    assert calls == [("_set_general", None, 2, ["a", "b", "c:右轴"]), ("_set_xtick", None), "_save_base64"]
    assert [list(line.get_color()) for line in r._current_ax1.get_lines()] == PALETTE[:2]
    (ax2,) = [ax for ax in r._current_ax1.figure.axes if ax is not r._current_ax1]
    np.testing.assert_allclose(ax2.patches[0].get_facecolor(), PALETTE[1] + [0.5])
    assert [t.get_text() for t in r._current_ax1.get_xticklabels()][-1] == "2024-01-03"
    png_of(r)


def test_marlix_failures():
    with pytest.raises(TypeError):  # one series: no line to draw
        make(ChartMarlix, serie([D(2024, 1, 1)], [1]))
    r = VmplMarlix(element(pd.DataFrame({"a": [1.0], "b": [2.0]}), config={"left": 0.1}))
    with pytest.raises(KeyError):
        r.plot()
    assert r.base64_str is None and r._current_ax1 is not None  # nothing saved


def test_registered_and_drawn_from_the_entry_point():
    from vexo_data_api.chart import CHART_DICT, chart_with_data

    for key, cls in [("WENLOR", ChartWenlor), ("TESSOVA", ChartTessova), ("MARLIX", ChartMarlix)]:
        assert CHART_DICT[key]["chart"] is cls and CHART_DICT[key]["desc"] == cls.desc
        chart = chart_with_data(key, list(two_series()), {"title": cls.desc})
        assert len(chart.element.index) == 5
        png_of(chart)
