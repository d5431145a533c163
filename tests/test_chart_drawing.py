"""What the chart types that plot through pandas build while drawing: the legend
that the picture shows, none built to be replaced or removed, and pandas' own
legend kept where nothing takes its place."""

import matplotlib.legend
import matplotlib.text
import pytest

from _chartkit import D, daily, make, png_of, serie
from vexo_data_api.chart import CHART_DICT, chart_with_data
from vexo_data_api._mychart.chart import (cravel, kestrin, marlix, mivane, obrel, sarvet, selvarn, tessova, unvar,
                                          wenlor, zorvane)

INFO = {"morvik_id": "ID000001", "name": "螺纹钢:库存", "unit": "万吨", "freq": "日", "data_source": "钢联"}


@pytest.fixture
def built_legends(monkeypatch):
    """Every legend built from here on, in order."""
    built = []
    init = matplotlib.legend.Legend.__init__

    def recording(self, *args, **kwargs):
        built.append(self)
        init(self, *args, **kwargs)

    monkeypatch.setattr(matplotlib.legend.Legend, "__init__", recording)
    return built


def years():
    return daily("2022-11-20", "2024-02-10", INFO)


def lines(count):
    return [serie([D(2024, 1, d) for d in range(1, 9)], [d * (k + 1) for d in range(8)], name=f"s{k}",
                  morvik_id=f"ID00000{k}") for k in range(count)]


@pytest.mark.parametrize("cls, series, shown", [
    (unvar.ChartUnvar, lambda: lines(1)[0], 0),
    (obrel.ChartObrel, lambda: lines(1)[0], 0),
    (cravel.ChartCravel, lambda: lines(3), 1),
    (sarvet.ChartSarvet, years, 1),
    (kestrin.ChartKestrin, years, 1),
    (selvarn.ChartSelvarn, years, 1),
    (mivane.ChartMivane, years, 1),
    (zorvane.ChartZorvane, lambda: lines(3), 1),
    (wenlor.ChartWenlor, lambda: lines(2), 1),
    (tessova.ChartTessova, lambda: lines(2), 1),
    (marlix.ChartMarlix, lambda: lines(3), 1),
])
def test_only_the_shown_legend_is_built(built_legends, cls, series, shown):
    chart = make(cls, series(), {"title": "图"})
    png_of(chart)
    figure = chart.renderer._current_ax1.figure
    on_show = [ax.get_legend() for ax in figure.axes if ax.get_legend() is not None]
    assert len(on_show) == shown
    assert built_legends == on_show


class VmplKeepsLegend(sarvet.VmplSarvet):
    def _set_legend_position(self, ax=None):
        pass


class ChartKeepsLegend(sarvet.ChartSarvet):
    vmpl_class = VmplKeepsLegend


class VmplOwnFlow(cravel.VmplCravel):
    def plot(self):
        self._plot()
        self._save_base64()


class ChartOwnFlow(cravel.ChartCravel):
    vmpl_class = VmplOwnFlow


def hidden_names():
    # labels starting with "_" show in no legend the render flow lays
    return [serie([D(2024, 1, d) for d in range(1, 6)], range(5), name=name, unit="") for name in ("_a", "_b")]


# matplotlib 3.8 leaves such labels out of pandas' legend too, with this warning
@pytest.mark.filterwarnings("ignore:An artist whose label starts with an underscore")
@pytest.mark.parametrize("cls, series", [
    (ChartKeepsLegend, years),
    (ChartOwnFlow, lambda: lines(2)),
    (cravel.ChartCravel, hidden_names),
])
def test_pandas_legend_stays_where_nothing_replaces_it(built_legends, cls, series):
    chart = make(cls, series(), {"title": "图"})
    ax = chart.renderer._current_ax1
    assert built_legends == [ax.get_legend()]
    assert ax.get_legend().get_frame_on()  # pandas' own, framed; the render flow's has no frame
    png_of(chart)


@pytest.mark.parametrize("field", ["name", "unit"])
@pytest.mark.parametrize("key", sorted(CHART_DICT))
def test_a_lone_surrogate_in_a_label_is_drawn(key, field):
    """Text that UTF-8 cannot carry (a name decoded with surrogateescape) is read as
    Python text, and drawn with "?" in its place, as Python's encoders replace it."""
    count = {"1": 1, "2": 2}.get(CHART_DICT[key]["chart"].num, 3)
    days = [D(2021 + m // 12, m % 12 + 1, 1) for m in range(36)]
    odd = {"name": lambda k: f"s{k}\ud800", "unit": lambda k: "\udcff"}[field]
    series = [serie(days, [(m * (k + 3)) % 17 + k for m in range(36)], morvik_id=f"ID00000{k}",
                    **{"name": f"s{k}", "unit": "万吨", field: odd(k)}) for k in range(count)]
    chart = chart_with_data(key, series if count > 1 else series[0], {"title": "图"})
    png_of(chart)
    assert [info[field] for info in chart.element.info] == [odd(k) for k in range(count)]
    texts = [t.get_text() for t in chart.renderer._current_ax1.figure.findobj(matplotlib.text.Text)]
    assert not any("\ud800" in t or "\udcff" in t for t in texts)


@pytest.mark.parametrize("key, dates, param, xlim", [
    # one week (the week ending Sunday 3 January 2021)
    ("KESTRIN", [D(2020, 12, 28), D(2020, 12, 29), D(2020, 12, 31)], {}, (-0.05, 0.05)),
    ("SARVET", [D(2020, 12, 28)], {}, (-0.05, 0.05)),
    ("SARVET", [D(2020, 12, 28)], {"skip_set_xtick": 1}, (-0.05, 0.05)),
    ("SELVARN", [D(2019, 3, 1), D(2020, 3, 1)], {}, (-0.05, 0.05)),
    ("MIVANE", [D(2020, 12, 28)], {}, (-0.05, 0.05)),
    ("UNVAR", [D(2020, 12, 28)], {}, (-0.05, 0.05)),
    # dates: two years either side, as matplotlib's date locator widens them
    ("UNVAR", [D(2020, 12, 28)], {"skip_set_xtick": 1}, (18624 - 730, 18624 + 730)),
])
def test_one_row_widens_the_x_range_without_a_warning(key, dates, param, xlim):
    # warnings are errors: matplotlib's about identical limits would fail the chart
    chart = chart_with_data(key, serie(dates, [1.0] * len(dates)), param)
    assert len(chart.element.data) == 1
    assert chart.renderer._current_ax1.get_xlim() == pytest.approx(xlim)
    png_of(chart)
