"""What the children of tests/test_chart_fork.py share: a chart to draw, forked
children waited for with a deadline, a thread that keeps drawing."""

import os
import threading
import time
import warnings

import pandas as pd

from vexo_data_api.base import Serie
from vexo_data_api.chart import chart_with_data

PNG_START = "iVBORw0KGgo"  # base64 of a PNG's signature
CHILD_SECONDS = 30  # the forked children of one case, each drawing a chart or two

# 3.12 on warns about forking a process with threads: forking one is the point here.
warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)


def draw(_=None):
    """Draws and closes a chart; the start of its PNG text."""
    serie = Serie(pd.DataFrame({"date": pd.date_range("2024-01-01", periods=30).date, "value": range(30)}),
                  "ID000001", "库存", "统计局", "万吨", "日")
    chart = chart_with_data("UNVAR", serie)
    chart.close()
    return chart.renderer.base64_str[:len(PNG_START)]


def forked(body):
    """Forks a child that runs body() and exits 0 if it returns true; its pid."""
    pid = os.fork()
    if pid == 0:
        try:
            code = 0 if body() else 1
        except BaseException:
            code = 2
        os._exit(code)
    return pid


def exit_codes(pids):
    """The children's exit codes; "hung" for those not done by the deadline (killed)."""
    deadline, codes = time.monotonic() + CHILD_SECONDS, {}
    while len(codes) < len(pids) and time.monotonic() < deadline:
        for pid in set(pids) - set(codes):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                codes[pid] = os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    for pid in set(pids) - set(codes):
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    return [codes.get(pid, "hung") for pid in pids]


def drawing_thread():
    """A thread drawing charts, started once it has drawn one: (stop event, thread)."""
    stop, started = threading.Event(), threading.Event()

    def loop():
        while not stop.is_set():
            draw()
            started.set()

    thread = threading.Thread(target=loop)
    thread.start()
    started.wait()
    return stop, thread
