"""Timing helpers of the benchmarks: one run timed, runs of both sides interleaved, one printed line."""

import contextlib
import gc
import os
import statistics
import time


def timed(fn, close=None, *, silent=False, collect=False):
    """(seconds, result) of fn(), its printing dropped when `silent`; then,
    untimed, close(result) closes its figures and, when `collect`, the garbage
    is collected so that every run starts alike."""
    with contextlib.ExitStack() as stack:
        if silent:
            stack.enter_context(contextlib.redirect_stdout(stack.enter_context(open(os.devnull, "w"))))
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
    if close is not None:
        close(result)
    if collect:
        gc.collect()
    return elapsed, result


def quiet(fn, close=None):
    """Seconds of fn(), its printing dropped; close(what it returned) then closes its figures, untimed."""
    return timed(fn, close, silent=True)[0]


def interleaved(ours, direct, repeat, warm=1):
    """Medians-ready lists of seconds: warm-up runs, then alternating runs."""
    for _ in range(warm):
        ours(), direct()
    o, d = [], []
    for _ in range(repeat):
        o.append(ours())
        d.append(direct())
    return o, d


def line(job, rows, ours, direct):
    """Prints one job's line from the two lists of seconds; returns the ratio of the medians."""
    o, d = statistics.median(ours), statistics.median(direct)
    print(f"{job:22s} {rows:>7} {o * 1e3:10.1f} {d * 1e3:10.1f} {o / d:7.3f} {os.getloadavg()[0]:6.2f}", flush=True)
    return o / d
