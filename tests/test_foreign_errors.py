"""An error the package does not expect (a signal handler's exception, here a
class of the caller's own raised where one would land, or KeyboardInterrupt)
comes out of the call it interrupts: where bad input is worked around, where an
attribute is looked for, inside the formula reader's library, and where a failed
call cleans up or composes help for its error, chained to the call's own error."""

import gc
import json
import sys

import matplotlib.pyplot as plt
import pandas as pd
import pyparsing
import pytest
from _chartkit import make, run_child, series_for

from vexo_data_api._mychart.brevlo import grammar_to_list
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


# A signal handler raising at random moments of a formula, a data service that
# answers at once: what comes out is the handler's exception, or the result
# (where the library lost it), or the fetch's own error chained to it.
ALARMED_FORMULA = """
import datetime, json, random, signal, time
import pandas as pd
from vexo_data_api import api
from vexo_data_api._mychart.grammar import Sexp

FRAME = pd.DataFrame({"date": [datetime.date(2024, 1, 1), datetime.date(2024, 1, 2)], "value": [1.0, 2.0]})
INFO = {"morvik_id": "ID000001", "name": "n", "unit": "t", "freq": "d", "data_source": "s"}

class AtOnce:
    def __init__(self, database): pass
    def get_data(self, param): return FRAME
    def get_info(self, param): return INFO

def late(signum, frame):
    raise TimeoutError("late")

api.configure(service_tavic={"name": "mysql", "class_obj": AtOnce, "option": {"database": "db"}})
signal.signal(signal.SIGALRM, late)
for _ in range(3):
    Sexp("(UNVAR (SERIE ID000001))").get_result()
start = time.perf_counter()
Sexp("(UNVAR (SERIE ID000001))").get_result()
one = time.perf_counter() - start
rng = random.Random(48)
outcomes = set()
for _ in range(300):
    try:
        signal.setitimer(signal.ITIMER_REAL, rng.uniform(0, one * 1.2))
        Sexp("(UNVAR (SERIE ID000001))").get_result()
        signal.setitimer(signal.ITIMER_REAL, 0)
        outcomes.add("result")
    except BaseException as e:
        signal.setitimer(signal.ITIMER_REAL, 0)
        fetch = type(e) is Exception and e.args == ("数据错误",) and isinstance(e.__context__, TimeoutError)
        outcomes.add("TimeoutError" if isinstance(e, TimeoutError) else "fetch error" if fetch else repr(e))
print(json.dumps(sorted(outcomes)))
"""


def test_a_signal_handler_s_exception_during_a_formula_comes_out_as_it_is():
    outcomes = json.loads(run_child(ALARMED_FORMULA)[-1])
    assert set(outcomes) <= {"result", "TimeoutError", "fetch error"}, outcomes
    assert "TimeoutError" in outcomes


def test_a_handler_s_exception_before_a_group_s_start_is_known(monkeypatch):
    # The library's parse of an element with debug actions, interrupted while it
    # skips the blanks before the element, fails over its own except clause.
    grammar_to_list("(a)")  # the library's checks, once a process, done
    skip = pyparsing.ParserElement.preParse

    def interrupted(self, instring, loc):
        if self.debug:
            raise Late("blanks")
        return skip(self, instring, loc)

    monkeypatch.setattr(pyparsing.ParserElement, "preParse", interrupted)
    with pytest.raises(Late):
        grammar_to_list("(a)")



def test_a_handler_s_exception_while_the_library_names_the_grammar(monkeypatch):
    # The library names a forward reference after its expression, under a catch
    # of its own: the expression here is the choice of an atom or a group.
    grammar_to_list("(a)")  # the library's checks, once a process, done
    name = pyparsing.MatchFirst._generateDefaultName
    fired = []

    def once(self):
        if not fired and any(isinstance(e, pyparsing.Group) for e in self.exprs):
            fired.append(self)
            raise Late("naming")
        return name(self)

    monkeypatch.setattr(pyparsing.MatchFirst, "_generateDefaultName", once)
    with pytest.raises(Late):
        grammar_to_list("(a)")


def test_the_collector_runs_no_python_code_as_it_frees_a_grammar():
    # A handler runs in Python code only: one that ran in the library's __del__,
    # as the collector frees a grammar, would be printed and dropped.
    gc.collect()
    grammar_to_list("(a (b))")
    called = []
    sys.setprofile(lambda frame, event, arg: called.append(frame.f_code.co_name) if event == "call" else None)
    try:
        gc.collect()
    finally:
        sys.setprofile(None)
    assert "__del__" not in called

def note_on_a_serie_whose_frame_fails_in_its_own_except():
    # as note_on_a_serie_without_rows, the frame's shape raising inside an except block of its own
    class Fails(NativeShape):
        @property
        def shape(self):
            try:
                return {}["shape"] if "pandas" not in sys._getframe(1).f_code.co_filename else super().shape
            except KeyError:
                raise Late("shape")

    make(CHART_DICT["UNVAR"]["chart"], Serie(Fails({"date": [], "value": []}), "ID000001", "CPI", "s", "%", "月"))


# A signal handler that raises while dashboard_create takes back what it wrote
# before an element failed.
UNDO_INTERRUPTED = """
import signal
from vexo_data_api import auto

def late(signum, frame):
    raise TimeoutError("late")

class Interrupted(dict):
    def __delitem__(self, key):
        signal.raise_signal(signal.SIGALRM)
        super().__delitem__(key)

class Element:
    def __init__(self, value):
        self.value = value

signal.signal(signal.SIGALRM, late)
good = Element(Interrupted(id="a", name="V7Title5", propsData={}, width=500, height=30))
bad = Element({"name": "Img1", "width": 500})  # no height
try:
    auto.dashboard_create("/p", "n", [[good, bad]])
except BaseException as e:
    print(repr(e), repr(e.__context__))
"""


@pytest.mark.parametrize("call, chain", [
    (lambda: run_child(UNDO_INTERRUPTED), ["TimeoutError('late') KeyError('height')"]),
    (note_on_a_serie_whose_frame_fails_in_its_own_except, [Late, KeyError, IndexError]),
], ids=["dashboard undo", "note composed for a chart's error"])
def test_an_error_raised_while_a_failure_is_handled_is_chained_to_it(call, chain):
    if isinstance(chain[0], str):
        assert call() == chain
        return
    with pytest.raises(chain[0]) as raised:
        call()
    found, e = [], raised.value
    while e is not None:
        found.append(type(e))
        e = e.__context__
    assert found[:len(chain)] == chain  # the chart's own error may have a context of its own
