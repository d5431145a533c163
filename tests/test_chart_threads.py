"""Charts drawn from several threads: each chart's PNG is the one drawn alone,
a chart drawn meanwhile waits for the one being drawn, a formula's data are
fetched while another thread holds pyplot, and the saving of the current
figure and the closing of a chart wait for the chart being drawn."""

import sys
import threading
import time

import pandas as pd
import pytest

from _chartkit import THREE_YEARS as DATES, make, serie, series_for
from vexo_data_api import api
from vexo_data_api._mychart.base import PLT_LOCK, plt
from vexo_data_api._mychart.chart.halvoc import ChartHalvoc, VmplHalvoc
from vexo_data_api._mychart.chart.unvar import ChartUnvar, VmplUnvar
from vexo_data_api.chart import CHART_DICT, chart_save_current_plt_to_base64_str, chart_with_data, chart_with_grammar

WAIT = 60  # seconds any one wait may take before the test fails


def png(key):
    """The chart's PNG; its figure closed, as callers should."""
    chart = chart_with_data(key, series_for(key), {"title": key})
    chart.close()
    return chart.renderer.base64_str


def run_threads(target, count):
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # noqa: BLE001 - reported by the test
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 600
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in threads)
    assert errors == []


def test_every_type_from_two_threads_draws_what_it_draws_alone():
    keys = sorted(CHART_DICT)
    alone = {key: png(key) for key in keys}
    drawn = []

    def draw_all(i):
        for key in keys[i::2] + keys[1 - i::2]:  # the threads draw different types at the same time
            drawn.append((key, png(key)))

    # Threads take turns far more often than by default, as on a busy server.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        run_threads(draw_all, 2)
    finally:
        sys.setswitchinterval(interval)
    assert sorted(key for key, _ in drawn) == sorted(keys * 2)
    assert sorted({key for key, text in drawn if text != alone[key]}) == []


def test_a_chart_drawn_meanwhile_waits_for_the_one_being_drawn():
    """The multi-x-axis chart sets its margins on pyplot's current figure after
    drawing its lines. Paused there, it gives another thread a second to draw a
    chart: that one must wait, or its figure would become the current one."""
    paused, other_drew = threading.Event(), threading.Event()
    steps = []
    halvoc_series = [serie(DATES, range(36), name="库存", morvik_id="ID000001"),
                     serie(DATES[12:], range(24), name="产量", morvik_id="ID000002")]
    unvar_series = serie(DATES, range(36, 0, -1), name="价格")

    class PausedHalvoc(VmplHalvoc):
        def _set_general(self, ax=None):
            paused.set()
            other_drew.wait(1)  # in vain while the lock is held
            super()._set_general(ax)
            steps.append("margins set")

    class SignallingUnvar(VmplUnvar):
        def _plot(self):
            super()._plot()
            steps.append("other chart drawn")
            other_drew.set()

    charts = {}

    def draw(i):
        if i == 0:
            charts["halvoc"] = make(type("ChartPausedHalvoc", (ChartHalvoc,), {"vmpl_class": PausedHalvoc}),
                                    halvoc_series)
        else:
            assert paused.wait(WAIT)
            charts["unvar"] = make(type("ChartSignallingUnvar", (ChartUnvar,), {"vmpl_class": SignallingUnvar}),
                                   unvar_series)

    run_threads(draw, 2)
    assert steps == ["margins set", "other chart drawn"]
    assert charts["halvoc"].renderer.base64_str == make(ChartHalvoc, halvoc_series).renderer.base64_str
    assert charts["unvar"].renderer.base64_str == make(ChartUnvar, unvar_series).renderer.base64_str


class WaitingService:
    """A data service whose fetch reports that it ran, for a formula's chart."""

    fetched = None

    def __init__(self, database):
        pass

    def get_data(self, param):
        WaitingService.fetched.set()
        return pd.DataFrame({"date": DATES[:4], "value": [1.0, 2.0, 3.0, 4.0]})

    def get_info(self, param):
        return {"morvik_id": param.morvik_id, "name": "库存", "unit": "万吨", "freq": "周", "data_source": "钢联"}


def test_a_formula_fetches_while_another_thread_holds_pyplot(config):
    WaitingService.fetched = threading.Event()
    api.configure(service_tavic={"name": "mysql", "class_obj": WaitingService, "option": {"database": None}})
    holding, seen = threading.Event(), []

    def hold(_):
        with PLT_LOCK:
            holding.set()
            seen.append(WaitingService.fetched.wait(WAIT))

    holder = threading.Thread(target=hold, args=(0,))
    holder.start()
    assert holding.wait(WAIT)
    chart = chart_with_grammar("(UNVAR (SERIE ID000001))")
    holder.join(WAIT)
    assert seen == [True]
    assert [i["name"] for i in chart.element.info] == ["库存"]


@pytest.mark.parametrize("call, done", [
    (lambda chart: chart_save_current_plt_to_base64_str(), lambda saved: saved.startswith("iVBORw0KGgo")),
    (lambda chart: chart.close(), lambda _: plt.get_fignums() == []),
], ids=["saving the current figure", "closing a chart"])
def test_pyplot_calls_wait_for_the_chart_being_drawn(call, done):
    chart = chart_with_data("UNVAR", series_for("UNVAR"))
    release, results = threading.Event(), []

    def hold(_):
        with PLT_LOCK:
            release.wait(WAIT)

    holder = threading.Thread(target=hold, args=(0,))
    holder.start()
    caller = threading.Thread(target=lambda: results.append(call(chart)))
    caller.start()
    caller.join(0.5)
    assert caller.is_alive() and results == []
    release.set()
    caller.join(WAIT)
    holder.join(WAIT)
    assert len(results) == 1 and done(results[0])


def test_a_caller_holding_the_lock_draws_and_saves():
    """The lock is re-entrant: a caller's own critical section may draw a chart and save."""
    results = []

    def own_section(_):
        with PLT_LOCK:
            chart = chart_with_data("CRAVEL", series_for("CRAVEL"))
            results.append((chart.renderer.base64_str, chart_save_current_plt_to_base64_str()))

    run_threads(own_section, 1)
    assert len(results) == 1 and all(text.startswith("iVBORw0KGgo") for text in results[0])
