"""Charts drawn from several threads: each chart's PNG is the one drawn alone,
a formula's data are fetched while another thread holds pyplot, and the saving
of the current figure waits for the chart being drawn."""

import datetime as dt
import sys
import threading
import time

import pandas as pd

from vexo_data_api import api
from vexo_data_api._mychart.base import PLT_LOCK, plt
from vexo_data_api.base import Serie
from vexo_data_api.chart import CHART_DICT, chart_save_current_plt_to_base64_str, chart_with_data, chart_with_grammar

DATES = [dt.date(2021 + m // 12, m % 12 + 1, 1) for m in range(36)]  # three years, for the seasonal types
WAIT = 60  # seconds any one wait may take before the test fails


def series_for(key):
    count = {"1": 1, "2": 2}.get(CHART_DICT[key]["chart"].num, 3)
    made = [Serie(pd.DataFrame({"date": DATES, "value": [float((i * (k + 3)) % 17 + k) for i in range(len(DATES))]}),
                  f"ID00000{k}", f"指标{k}", "统计局", "万吨", "周") for k in range(count)]
    return made[0] if count == 1 else made


def png(key):
    """The chart's PNG; its figure, left open by the chart, closed under the lock as callers should."""
    chart = chart_with_data(key, series_for(key), {"title": key})
    with PLT_LOCK:
        plt.close(chart.renderer._current_ax1.figure)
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


def test_every_type_from_eight_threads_draws_what_it_draws_alone():
    keys = sorted(CHART_DICT)
    alone = {key: png(key) for key in keys}
    drawn = []

    def rounds(i):
        order = keys[i:] + keys[:i]  # each thread starts elsewhere, so that different types meet
        for _ in range(3):
            for key in order:
                drawn.append((key, png(key)))

    # Threads take turns far more often than by default, as on a busy server.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        run_threads(rounds, 8)
    finally:
        sys.setswitchinterval(interval)
    assert len(drawn) == 8 * 3 * len(keys)
    assert sorted({key for key, text in drawn if text != alone[key]}) == []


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


def test_saving_the_current_figure_waits_for_the_chart_being_drawn():
    release, saved = threading.Event(), []

    def hold(_):
        with PLT_LOCK:
            release.wait(WAIT)

    holder = threading.Thread(target=hold, args=(0,))
    holder.start()
    saver = threading.Thread(target=lambda: saved.append(chart_save_current_plt_to_base64_str()))
    saver.start()
    saver.join(0.5)
    assert saver.is_alive() and saved == []
    release.set()
    saver.join(WAIT)
    holder.join(WAIT)
    assert len(saved) == 1 and saved[0].startswith("iVBORw0KGgo")


def test_a_caller_holding_the_lock_draws_and_saves():
    """The lock is re-entrant: a caller's own critical section may draw a chart and save."""
    results = []

    def own_section(_):
        with PLT_LOCK:
            chart = chart_with_data("CRAVEL", series_for("CRAVEL"))
            results.append((chart.renderer.base64_str, chart_save_current_plt_to_base64_str()))

    run_threads(own_section, 1)
    assert len(results) == 1 and all(text.startswith("iVBORw0KGgo") for text in results[0])
