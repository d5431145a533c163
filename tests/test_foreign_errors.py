"""An error the package does not expect (a signal handler's exception, here a
class of the caller's own raised where one would land) comes out of the call it
interrupts: where bad input is worked around, and where a failed call cleans
up, chained to the call's own error."""

import sys

import matplotlib.pyplot as plt
import pandas as pd
import pytest
from _chartkit import make, series_for

from vexo_data_api._mychart.grammar import Calculate
from vexo_data_api.base import Serie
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
    closed = []

    def close(fig=None):
        closed.append(fig)
        real_close(fig)
        raise Late("close")

    monkeypatch.setattr(matplotlib.axes.Axes, "set_title", fail)  # once its figure is open
    monkeypatch.setattr(plt, "close", close)
    with pytest.raises(Late) as raised:
        make(CHART_DICT["UNVAR"]["chart"], series_for("UNVAR"), {"title": "x"})
    assert raised.value.__context__.args == ("drawing",)
    assert len(closed) == 1  # closed once, by the cleanup
    monkeypatch.undo()
    assert plt.get_fignums() == []


class NativeShape(pd.DataFrame):
    """A frame whose `shape`, read by the package's native code (not by pandas), raises RAISED["error"]."""

    @property
    def shape(self):
        if "pandas" not in sys._getframe(1).f_code.co_filename:
            raise RAISED["error"]("shape")
        return super().shape


RAISED = {"error": Late}


def raises_when_read(name):
    def read(self):
        raise RAISED["error"](name)
    return property(read)


def repr_of_a_serie():
    # __repr__ falls back to object's when the series has no frame: this one's frame raises
    class Odd(Serie):
        df = raises_when_read("df")
    repr(object.__new__(Odd))


def close_a_chart():
    # close() does nothing for a chart without figures: this one's figures raise
    chart = make(CHART_DICT["UNVAR"]["chart"], series_for("UNVAR"))
    chart.__class__ = type("Odd", (type(chart),), {"_figures": raises_when_read("_figures")})
    chart.close()


def note_on_a_serie_without_rows():
    # the chart's error gets a note on the series without rows: this frame's shape raises
    make(CHART_DICT["UNVAR"]["chart"], Serie(NativeShape({"date": [], "value": []}), "ID000001", "CPI", "s", "%", "月"))


@pytest.mark.parametrize("error", [Late, KeyboardInterrupt])
@pytest.mark.parametrize("call, context", [
    (repr_of_a_serie, None),
    (close_a_chart, None),
    (note_on_a_serie_without_rows, IndexError),
], ids=["repr of a series", "close of a chart", "note on a series without rows"])
def test_an_attribute_that_raises_is_no_missing_attribute(monkeypatch, call, context, error):
    monkeypatch.setitem(RAISED, "error", error)
    with pytest.raises(error) as raised:
        call()
    if context is not None:
        assert isinstance(raised.value.__context__, context)
