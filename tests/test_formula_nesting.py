"""Formula nesting on every thread stack: the reader, the dry run and the
evaluator raise RecursionError before a thread's C stack runs out, also below
a series fetch that fails."""

import re
import sys
from pathlib import Path

import pytest
from _chartkit import run_child

# What both kinds of child start with: the formula classes and a data service
# in memory.
CHILD_BASE = r"""
import contextlib, datetime, io, sys, threading
import pandas as pd
sys.setrecursionlimit(200000)
from vexo_data_api import api
from vexo_data_api._mychart.brevlo import grammar_to_list
from vexo_data_api._mychart.grammar import Sexp
from vexo_data_api._mychart.orlenx import SexpMock

class Memory:
    def __init__(self, database):
        pass
    def get_data(self, param):
        return pd.DataFrame({"date": [datetime.date(2024, 1, 2)], "value": [1.0]})
    def get_info(self, param):
        return {"morvik_id": param.morvik_id, "name": "n", "unit": "", "freq": "", "data_source": ""}

MEMORY = {"name": "mysql", "class_obj": Memory, "option": {"database": None}}

def nested(levels):  # groups in all, the SERIE node's included
    return "(UNVAR " + "(+ 1 " * (levels - 2) + "(SERIE ID000001)" + ")" * (levels - 2) + ")"
"""

# Nesting bounds of the package's own, a count and the C stack left: with the
# interpreter's recursion limit raised, or on a thread with a small stack, deep
# formulas used to exhaust the C stack and kill the process.
NESTING_CHILD = CHILD_BASE + r"""
api.configure(service_tavic=MEMORY)

def deep_node(n):
    node = ["SERIE", "ID000001"]
    for _ in range(n):
        node = ["+", "1", node]
    return node

def outcome(f, *args):
    try:
        f(*args)
        return "ok"
    except RecursionError as e:
        return str(e)

def run():
    for name, f in (("reader", grammar_to_list), ("dry run", SexpMock), ("evaluator", Sexp)):
        for levels in LEVELS:
            print(f"{name}|{levels}|{outcome(f, nested(levels))}")
    # the walk keeps its own count for lists that come from elsewhere
    print(f"walk|150|{outcome(lambda: SexpMock(nested(2))._handle_data_series(deep_node(150)))}")

if THREAD is None:
    run()
else:
    threading.stack_size(THREAD)
    t = threading.Thread(target=run)
    t.start()
    t.join()
"""
LEVELS = [50, 98, 100, 101, 6000]
COUNTED = "formula nested deeper than 100 levels"
STACK = re.compile(r"formula nested too deep for this thread's stack \(\d+ levels\)"
                   r"|too little stack left in this thread to read a formula")


# Every stack size a thread can have (32 KB up), the default worker's and the
# main thread's: no death, and where the stack holds them, a hundred levels.
@pytest.mark.parametrize("thread", [None, 0, 32 << 10, 64 << 10, 128 << 10, 256 << 10, 1 << 20],
                         ids=["main", "worker", "32k", "64k", "128k", "256k", "1m"])
def test_deep_formulas_raise_instead_of_crashing(thread):
    lines = run_child(f"THREAD = {thread!r}\nLEVELS = {LEVELS!r}\n" + NESTING_CHILD)
    outcomes = {(name, int(levels)): text for name, levels, text in (line.split("|") for line in lines)}
    assert len(outcomes) == 3 * len(LEVELS) + 1
    for (name, levels), text in outcomes.items():
        if levels <= 100:
            assert text == "ok" or STACK.fullmatch(text), (name, levels, text)
        else:
            assert text == COUNTED or STACK.fullmatch(text), (name, levels, text)
    roomy = thread in (None, 0, 1 << 20)
    if roomy:
        assert set(outcomes.values()) == {"ok", COUNTED}
        assert all((text == "ok") == (levels <= 100) for (_, levels), text in outcomes.items())
    if sys.version_info >= (3, 11):
        # the reader takes no C stack per level, as the grammar written in Python;
        # on 3.13 it keeps room to free the chains of frames the parse leaves behind
        if sys.version_info < (3, 13) or roomy or thread >= 128 << 10:
            assert all(outcomes["reader", levels] == "ok" for levels in (50, 98, 100))
        if roomy or thread == 256 << 10:
            assert all(outcomes[name, 100] == "ok" for name in ("dry run", "evaluator"))


# A fetch at the bottom of a formula, on every kind of thread stack: the data
# service's work, and on failure the printed error with its traceback, all run
# below the deepest level. Depths run from the deepest down, so that the
# process's first request to the platform (which imports requests) comes at
# the deepest level the stack admits.
FETCH_CHILD = CHILD_BASE + r"""
sys.path.insert(0, TESTS)
from _httpserver import RecordingHTTPServer
from vexo_data_api._service.tavic import ServiceTavicHttp

server = RecordingHTTPServer().start()
server.route("POST", "/dataapi/tavic", status=500, body="down")
http = {"name": "http", "class_obj": ServiceTavicHttp, "option": {}}
SERVICES = {"unconfigured": dict(url="", service_tavic=http),
            "http 500": dict(url=server.url, service_tavic=http),
            "memory": dict(service_tavic=MEMORY)}

def outcome(cls, formula):
    try:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            cls(formula).get_result()
        return "ok"
    except RecursionError:
        return "RecursionError"
    except Exception as e:
        return f"{type(e).__name__}: {e}"

def run():
    for service, settings in SERVICES.items():
        api.configure(**settings)
        for depth in sorted(DEPTHS, reverse=True):
            for cls in (Sexp, SexpMock):
                print(f"{service}|{cls.__name__}|{depth}|{outcome(cls, nested(depth + 2))}", flush=True)

threading.stack_size(THREAD)
t = threading.Thread(target=run)
t.start()
t.join()
server.stop()
"""
DEPTHS = [0, 1, 5, 30, 50, 98, 100]  # operator nodes above the series node


@pytest.mark.parametrize("thread", [32 << 10, 64 << 10, 96 << 10, 128 << 10, 256 << 10, 0],
                         ids=["32k", "64k", "96k", "128k", "256k", "default"])
def test_failing_fetch_below_deep_formula_never_kills(thread):
    tests = str(Path(__file__).resolve().parent)
    lines = run_child(f"TESTS = {tests!r}\nTHREAD = {thread!r}\nDEPTHS = {DEPTHS!r}\n" + FETCH_CHILD)
    outcomes = {(service, cls, int(depth)): text for service, cls, depth, text in (l.split("|") for l in lines)}
    assert len(outcomes) == 3 * 2 * len(DEPTHS)
    for (service, cls, depth), text in outcomes.items():
        fetched = service == "memory" or cls == "SexpMock"
        result = "ok" if fetched else "Exception: 数据错误"
        assert text in (result, "RecursionError"), (service, cls, depth, text)
        # the default stack holds every depth the count admits (groups: depth + 2),
        # and from CPython 3.11 on so does a 256 KB one
        if thread == 0 or (thread == 256 << 10 and sys.version_info >= (3, 11)):
            assert (text == result) == (depth <= 98), (service, cls, depth, text)
