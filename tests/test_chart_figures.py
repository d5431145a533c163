"""The figures of a chart: `close()` closes those it drew, and a chart that fails
while drawing closes those it opened, leaving its error as it was raised."""

import datetime as dt
import math
import traceback

import pytest

from _chartkit import serie, series_for
from vexo_data_api._mychart.base import plt
from vexo_data_api._mychart.chart.unvar import ChartUnvar, VmplUnvar
from vexo_data_api.chart import CHART_DICT, chart_with_data

DAYS = [dt.date(2024, 1, d) for d in range(1, 6)]


@pytest.fixture
def mine():
    """A figure of the caller's own, open while charts are drawn and closed."""
    return plt.figure().number


# What matplotlib raises, by release: 3.8 fails on the ±1e308 ticks in another place.
@pytest.mark.parametrize("key, series, errors", [
    pytest.param("UNVAR", serie(DAYS, [1e308, -1e308, 1e308, -1e308, 0]),
                 {(ValueError, "arange: cannot compute length"),
                  (IndexError, "index 0 is out of bounds for axis 0 with size 0")},
                 marks=pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning"), id="UNVAR-1e308"),
    pytest.param("QUIMBEL", serie(DAYS, [1, 2, math.inf, 3, 4]),
                 {(ValueError, "supplied range of [1.0, inf] is not finite")}, id="QUIMBEL-inf"),
    pytest.param("SELVARN", serie(DAYS[:1], [1]), {(IndexError, "list index out of range")}, id="SELVARN-one-row"),
])
def test_a_chart_failing_while_drawing_closes_the_figures_it_opened(mine, key, series, errors):
    for _ in range(3):
        with pytest.raises(Exception) as exc:
            chart_with_data(key, series)
        assert (type(exc.value), str(exc.value)) in errors
        assert plt.get_fignums() == [mine]


class Stop(Exception):
    pass


@pytest.mark.parametrize("raised", [KeyboardInterrupt("stop"), Stop("stop")], ids=["KeyboardInterrupt", "Exception"])
def test_the_error_of_a_failed_chart_is_left_as_raised(mine, raised):
    """Raised once the line is drawn, as Ctrl-C would be: the same object, args, notes and traceback."""
    raised.__notes__ = ["raised while drawing"]

    class Interrupted(VmplUnvar):
        def _set_general(self, ax=None):
            raise raised

    class ChartInterrupted(ChartUnvar):
        vmpl_class = Interrupted

    with pytest.raises(type(raised)) as exc:
        ChartInterrupted(serie_lst=serie(DAYS, range(5)))
    assert exc.value is raised and raised.args == ("stop",) and raised.__notes__ == ["raised while drawing"]
    assert raised.__context__ is None and raised.__cause__ is None
    assert traceback.extract_tb(raised.__traceback__)[-1].name == "_set_general"
    assert plt.get_fignums() == [mine]


@pytest.mark.parametrize("key", sorted(CHART_DICT))
def test_close_closes_the_figures_the_chart_drew_and_may_be_called_again(mine, key):
    chart = chart_with_data(key, series_for(key))
    figure = chart.renderer._current_ax1.figure
    # The summary table closes every figure itself.
    expected = [] if key == "DOLQUIN" else [mine]
    assert plt.get_fignums() == expected + ([] if key == "DOLQUIN" else [figure.number])
    chart.close()
    assert plt.get_fignums() == expected
    chart.close()
    assert plt.get_fignums() == expected and chart.renderer.base64_str.startswith("iVBORw0KGgo")


def test_close_closes_every_figure_the_chart_opened_and_no_other(mine):
    """A figure the drawing opened besides its axes' is the chart's too; one
    that took the number of a chart's figure closed meanwhile is not."""
    class Scratch(VmplUnvar):
        def _plot(self):
            plt.figure()
            super()._plot()

    class ChartScratch(ChartUnvar):
        vmpl_class = Scratch

    chart = ChartScratch(serie_lst=serie(DAYS, range(5)))
    drawn = chart.renderer._current_ax1.figure
    assert len(plt.get_fignums()) == 3
    plt.close(drawn)
    reused = plt.figure().number
    assert reused == drawn.number
    chart.close()
    assert plt.get_fignums() == [mine, reused]
