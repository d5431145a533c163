"""An error the package does not expect (a signal handler's exception, here a
class of the caller's own raised where one would land) comes out of the call it
interrupts: where bad input is worked around, and where a failed call cleans
up, chained to the call's own error."""

import matplotlib.pyplot as plt
import pytest
from _chartkit import make, series_for

from vexo_data_api._mychart.grammar import Calculate
from vexo_data_api.chart import CHART_DICT


class Late(Exception):
    pass


class Raising(str):
    """Text whose every method raises Late, as if a handler fired inside it."""

    def __getattribute__(self, name):
        raise Late(name)


@pytest.mark.parametrize("call", [
    # a value of inverty that is no list of integers inverts none; this is no such value
    lambda: make(CHART_DICT["YDROVEL"]["chart"], series_for("YDROVEL"), {"inverty": Raising("1")}),
    # a season_year that cannot be applied raises "invalid year input ..."; this is not that
    lambda: make(CHART_DICT["SARVET"]["chart"], series_for("SARVET"), {"season_year": Raising("2021")}),
    # a remove_date that is no date raises "invalid remove date input ..."; this is not that
    lambda: Calculate.adjust_with_option(series_for("UNVAR"), {"remove_date": Raising("2021-01-01")}),
], ids=["inverty", "season_year", "remove_date"])
def test_where_bad_input_is_worked_around(call):
    with pytest.raises(Late):
        call()


def test_while_a_failed_chart_closes_its_figures(monkeypatch):
    import matplotlib.axes

    def fail(*args, **kwargs):
        raise RuntimeError("drawing")

    real_close = plt.close

    def close(fig=None):
        real_close(fig)
        raise Late("close")

    monkeypatch.setattr(matplotlib.axes.Axes, "set_title", fail)  # once its figure is open
    monkeypatch.setattr(plt, "close", close)
    with pytest.raises(Late) as raised:
        make(CHART_DICT["UNVAR"]["chart"], series_for("UNVAR"), {"title": "x"})
    assert raised.value.__context__.args == ("drawing",)
    monkeypatch.undo()
    assert plt.get_fignums() == []
