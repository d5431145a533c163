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


@pytest.mark.parametrize("key, hint", [("unvar", "; the keys are upper case: UNVAR"),
                                       ("Unvar", "; the keys are upper case: UNVAR"), ("NOPE", ""), ("", "")])
def test_an_unregistered_type_is_the_key_error_of_that_key(key, hint):
    with pytest.raises(KeyError) as exc:
        chart.chart_with_data(key, rebar())
    assert type(exc.value) is KeyError and exc.value.args == (key,) and str(exc.value) == repr(key)
    known = ", ".join(sorted(chart.CHART_DICT))  # in the order chart_get_type_lst lists them
    assert "CRAVEL, DOLQUIN" in known and "UNVAR" in known
    assert notes(exc.value) == [f"known chart types: {known}{hint}"]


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


@pytest.mark.parametrize("key", ["TESSOVA", "WENLOR"])
@pytest.mark.parametrize("count, error, args", [
    (1, IndexError, ("single positional indexer is out-of-bounds",)),
    (0, ValueError, ("No objects to concatenate",)),
])
def test_too_few_series_for_a_type_of_two(key, count, error, args):
    with pytest.raises(Exception) as exc:
        chart.chart_with_data(key, [rebar() for _ in range(count)])
    assert type(exc.value) is error and exc.value.args == args
    assert notes(exc.value) == [f"{key} takes 2 series; {count} {'was' if count == 1 else 'were'} given"]


@pytest.mark.parametrize("key, count, args", [
    ("UNVAR", 1, ("date",)), ("KESTRIN", 1, ("date",)), ("MIVANE", 1, ("None of ['date'] are in the columns",)),
    ("CRAVEL", 2, ("date",)),
])
def test_a_series_frame_without_a_date_column(key, count, args):
    """The last series lacks it; the note names that one."""
    series = [rebar() for _ in range(count - 1)] + [rebar(name="库存")]
    series[-1].df = series[-1].df.rename(columns={"date": "day"})
    with pytest.raises(KeyError) as exc:
        chart.chart_with_data(key, series if count > 1 else series[0])
    assert type(exc.value) is KeyError and exc.value.args == args
    (note,) = notes(exc.value)
    assert note.startswith(f"a series frame has date and value columns: series {count} ('库存') has day, ")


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
    """As with assertions skipped: nothing raised for two series, the missing first one for none
    (the count in a note)."""
    env = dict(os.environ, PYTHONPATH=str(Path(vexo_data_api.__file__).resolve().parent.parent), MPLBACKEND="Agg")
    out = subprocess.run([sys.executable, "-O", "-c", OPTIMISED], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "UNVAR 0 IndexError ('list index out of range',) ['UNVAR takes 1 series; 0 were given']",
        "UNVAR 2 drawn ['s0']",
        "SARVET 0 IndexError ('list index out of range',) ['SARVET takes 1 series; 0 were given']",
        "SARVET 2 drawn ['s0']",
    ]


def drawn_before():
    """A series that CRAVEL drew first, as a caller who keeps it would pass it on."""
    s = rebar(days=[dt.date(2023, 1, 1) + dt.timedelta(days=30 * i) for i in range(15)])
    chart.chart_with_data("CRAVEL", s).close()
    return s


RENAMED = ("{key} reads the value column of each series frame; series 1 ('螺纹钢价格') has the columns "
           "date, 螺纹钢价格 (元/吨): a chart that drew it earlier renamed its value column. Give each chart a "
           "frame of its own: Serie(frame.copy(), ...)")


@pytest.mark.parametrize("key, given, error, args, note", [
    *[(key, lambda: [], ValueError, ("No objects to concatenate",), "{key} takes 1 or more series; 0 were given")
      for key in ["CRAVEL", "DRUMVEL", "HALVOC", "PLOVEK", "YDROVEL"]],
    ("DOLQUIN", lambda: [], KeyError, ("None of ['name'] are in the columns",),
     "{key} takes 1 or more series; 0 were given"),
    *[(key, lambda: [], ValueError, ("No objects to concatenate",), "{key} takes 2 or more series; 0 were given")
      for key in ["MARLIX", "ZORVANE"]],
    *[(key, lambda: [rebar()], TypeError, ("no numeric data to plot",), "{key} takes 2 or more series; 1 was given")
      for key in ["MARLIX", "ZORVANE"]],
    *[(key, drawn_before, KeyError, ("['value'] not in index",), RENAMED) for key in ["FENNIX", "PONDREL"]],
])
def test_mistakes_with_the_series_keep_their_error_and_get_a_note(key, given, error, args, note):
    with pytest.raises(Exception) as exc:
        chart.chart_with_data(key, given())
    assert type(exc.value) is error and exc.value.args == args
    assert notes(exc.value) == [note.format(key=key)]


def test_a_frame_copy_for_each_chart_draws_after_a_renaming_chart():
    """What the renamed-frame note advises works."""
    s = drawn_before()
    frame = rebar(days=[dt.date(2023, 1, 1) + dt.timedelta(days=30 * i) for i in range(15)]).df
    fresh = chart.chart_with_data("FENNIX", vexo_data_api.base.Serie(frame.copy(), "ID1", "螺纹钢价格"))
    assert list(s.df.columns) == ["date", "螺纹钢价格 (元/吨)"] and list(frame.columns) == ["date", "value"]
    fresh.close()
