"""Errors of charts made from ready series keep the form callers test for
(type, args, text); the help for the caller is in an exception note."""

import datetime as dt
import os
import subprocess
import sys
from pathlib import Path

import pandas as pd
import pytest

import vexo_data_api
from _chartkit import serie
from vexo_data_api import chart

DAYS = [dt.date(2024, 1, d) for d in range(1, 9)]
FRAME_HELP = ("serie_lst takes one Serie or a list of Serie, not DataFrame: wrap a frame of date and value columns "
              "as Serie(df, morvik_id, name, data_source, unit, freq)")


def rebar(days=DAYS, name="螺纹钢价格"):
    return serie(days, [4000.0 + i for i in range(len(days))], name=name, unit="元/吨")


def notes(error):
    return getattr(error, "__notes__", None)


@pytest.mark.parametrize("key", ["unvar", "Unvar", "NOPE", ""])
def test_an_unregistered_type_is_the_key_error_of_that_key(key):
    with pytest.raises(KeyError) as exc:
        chart.chart_with_data(key, rebar())
    assert type(exc.value) is KeyError and exc.value.args == (key,) and str(exc.value) == repr(key)
    known = ", ".join(sorted(chart.CHART_DICT))  # in the order chart_get_type_lst lists them
    assert "CRAVEL, DOLQUIN" in known and "UNVAR" in known
    assert notes(exc.value) == [f"known chart types: {known}"]


def test_an_unregistered_type_with_an_empty_registry(monkeypatch):
    monkeypatch.setattr(chart, "CHART_DICT", {})
    with pytest.raises(KeyError) as exc:
        chart.chart_with_data("UNVAR", rebar())
    assert exc.value.args == ("UNVAR",) and notes(exc.value) == ["known chart types: none"]


@pytest.mark.parametrize("key", ["UNVAR", "OBREL", "QUIMBEL", "SARVET", "SELVARN"])
@pytest.mark.parametrize("count", [0, 2, 3])
def test_a_wrong_number_of_series_is_a_bare_assertion(key, count):
    series = [rebar() for _ in range(count)]
    with pytest.raises(AssertionError) as exc:
        chart.chart_with_data(key, series)
    assert type(exc.value) is AssertionError and exc.value.args == () and str(exc.value) == ""
    assert notes(exc.value) == [f"{key} takes exactly 1 series; {count} were given"]
    assert all(list(s.df.columns) == ["date", "value"] for s in series)  # nothing written


@pytest.mark.parametrize("key, given, text, note", [
    (key, lambda: rebar().df, "'DataFrame' object has no attribute 'df'", FRAME_HELP) for key in ["UNVAR", "CRAVEL"]
] + [
    ("CRAVEL", lambda: [rebar(), rebar(name="铁矿石价格").df], "'DataFrame' object has no attribute 'df'", FRAME_HELP),
    ("DOLQUIN", lambda: (rebar(), rebar(name="铁矿石价格")), "'tuple' object has no attribute 'df'",
     "serie_lst takes one Serie or a list of Serie, not tuple: pass a list"),
    ("UNVAR", lambda: (rebar(),), "'tuple' object has no attribute 'df'",
     "serie_lst takes one Serie or a list of Serie, not tuple: pass a list"),
    ("CRAVEL", lambda: [rebar(), {"date": DAYS}], "'dict' object has no attribute 'df'",
     "serie_lst takes one Serie or a list of Serie, not dict"),
])
def test_something_other_than_series(key, given, text, note):
    with pytest.raises(AttributeError) as exc:
        chart.chart_with_data(key, given())
    assert type(exc.value) is AttributeError and exc.value.args == (text,)
    assert notes(exc.value) == [note]


@pytest.mark.parametrize("key, error, text", [
    ("UNVAR", IndexError, "index 0 is out of bounds for axis 0 with size 0"),
    ("OBREL", IndexError, "index 0 is out of bounds for axis 0 with size 0"),
    ("SARVET", ValueError, "No objects to concatenate"),
    ("QUIMBEL", ValueError, None),
    ("DOLQUIN", TypeError, None),
])
def test_a_series_without_rows(key, error, text):
    """The error drawing it gives, unchanged, with a note naming the empty series."""
    empty = rebar(days=[], name="库存")
    series = [rebar(), empty] if key == "DOLQUIN" else empty
    with pytest.raises(Exception) as exc:
        chart.chart_with_data(key, series)
    assert type(exc.value) is error and (text is None or exc.value.args == (text,))
    position = 2 if key == "DOLQUIN" else 1
    assert notes(exc.value) == [f"{key} cannot draw a series without rows: series {position} ('库存') has none"]


def test_a_chart_that_draws_an_empty_series_is_left_alone():
    c = chart.chart_with_data("CRAVEL", [rebar(), rebar(days=[], name="库存")])
    assert [i["name"] for i in c.element.info] == ["螺纹钢价格", "库存"]


OPTIMISED = r"""
import datetime as dt, matplotlib
matplotlib.use("Agg")
import pandas as pd
from vexo_data_api.base import Serie
from vexo_data_api.chart import chart_with_data
days = [dt.date(2024, 1, d) for d in range(1, 9)]
def s(name):
    return Serie(pd.DataFrame({"date": days, "value": [1.0] * 8}), "ID000001", name, "src", "u", "日")
for key in ["UNVAR", "SARVET"]:
    for count in (0, 2):
        try:
            c = chart_with_data(key, [s(f"s{i}") for i in range(count)])
            print(key, count, "drawn", [i["name"] for i in c.element.info])
        except Exception as e:
            print(key, count, type(e).__name__, e.args, getattr(e, "__notes__", None))
"""


def test_under_o_the_series_count_is_not_checked():
    """As with assertions skipped: nothing raised for two series, the missing first one for none."""
    env = dict(os.environ, PYTHONPATH=str(Path(vexo_data_api.__file__).resolve().parent.parent), MPLBACKEND="Agg")
    out = subprocess.run([sys.executable, "-O", "-c", OPTIMISED], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "UNVAR 0 IndexError ('list index out of range',) None",
        "UNVAR 2 drawn ['s0']",
        "SARVET 0 IndexError ('list index out of range',) None",
        "SARVET 2 drawn ['s0']",
    ]
