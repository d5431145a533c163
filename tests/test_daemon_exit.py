"""A program that ends while daemon threads are inside the package exits with its own code.

During finalisation CPython 3.10 to 3.13 end a daemon thread that asks for the GIL with
pthread_exit, whose unwinding runs the C++ destructors on that thread's stack without the
GIL while the main thread runs the last collection. Each case runs in fresh interpreters,
many at once, each under a deadline: a death kills the child, not pytest.
"""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

RUNS = 20
DEADLINE = 120  # seconds for one child, however loaded the machine

SERIE = """
import pandas as pd
from vexo_data_api.base import Serie
months = pd.date_range("2021-01-31", periods=36, freq="ME").date
frame = pd.DataFrame({"date": months, "value": [float(i) for i in range(36)]})
a = Serie(frame.copy(), "ID000001", "a", "s", "%", "月")
"""

# Each case: the set-up, then `call`, which four daemon threads call in a loop.
CASES = {
    "frame to row lists": """
import pandas as pd
from vexo_data_api.util import Tool
frame = pd.DataFrame({"date": pd.date_range("2024-01-31", periods=50, freq="ME").date, "value": range(50)})
call = lambda: Tool.df2list(frame)
""",
    "formula reader": """
from vexo_data_api._mychart.brevlo import grammar_to_list
call = lambda: grammar_to_list('(a (b c) 3:xyz )')
""",
    "series arithmetic": SERIE + """
call = lambda: a + a
""",
    "formula identifiers": """
from vexo_data_api._mychart.orlenx import SexpMock
call = lambda: SexpMock('(UNVAR (SERIE ID000001))').get_used_id_lst()
""",
    "formula evaluated": SERIE + """
from vexo_data_api.api import configure
from vexo_data_api._mychart.orlenx import SexpMock

class Frames:
    def __init__(self, frames):
        self.frames = frames

    def get_data(self, param):
        return self.frames[param.morvik_id].copy()

    def get_info(self, param):
        return {"morvik_id": param.morvik_id, "name": "a", "unit": "%", "freq": "月", "data_source": "s"}

configure(service_tavic={"name": "mysql", "class_obj": Frames, "option": {"database": {"ID000001": frame}}})
call = lambda: SexpMock("(UNVAR (- (SERIE ID000001) (SERIE ID000001)))").get_result()
""",
}

MYSQL = """
import sys
from vexo_data_api._service._host import MysqlDatabase
db = MysqlDatabase(sys.argv[1], pool_size=2, max_overflow=0)

def call():
    with db.with_conn() as conn:
        db.safe_read_sql("SELECT 1 AS one", None, conn)

# Both connections are made here and kept between scopes: the threads make none. PyMySQL
# 1.2 builds a TLS context for every new connection, and a daemon thread inside OpenSSL
# as the process exits crashes it, with or without this package.
with db.with_conn():
    call()
"""

# Threads inside the pool's work (a checkout listener sleeping without the GIL) as the
# interpreter finalises. A finaliser that only the last collection runs lets the GIL go
# then, and the threads that ask for it are ended at about the same moment.
MYSQL_ENDED_IN_POOL_WORK = """
import gc, sys, threading, time
from sqlalchemy import event
from sqlalchemy.pool import Pool
from vexo_data_api._service._host import MysqlDatabase

THREADS = 16
db = MysqlDatabase(sys.argv[1], pool_size=THREADS, max_overflow=0)
wake_at = time.monotonic() + 1.0

@event.listens_for(Pool, "checkout")
def checkout(*args):
    time.sleep(max(0.0, wake_at - time.monotonic()))

class Finaliser:
    def __init__(self):
        self.sleep, self.clock, self.until, self.cycle = time.sleep, time.monotonic, wake_at, self

    def __del__(self):
        self.sleep(max(0.0, self.until - self.clock()) + 0.5)

gc.disable()
Finaliser()

def scope():
    with db.with_conn():
        pass

for _ in range(THREADS):
    threading.Thread(target=scope, daemon=True).start()
time.sleep(0.5)
"""

LOOP = """
import threading, time
call()

def loop():
    while True:
        call()

for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
"""


def exits(program, *args):
    """The exit codes of RUNS fresh interpreters running `program`, with what each printed on stderr."""
    def one(_):
        try:
            run = subprocess.run([sys.executable, "-c", program, *args], capture_output=True, text=True,
                                 timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            return "timed out", ""
        return run.returncode, run.stderr[-2000:]

    with ThreadPoolExecutor(max_workers=min(RUNS, max(4, os.cpu_count() or 1))) as pool:
        return list(pool.map(one, range(RUNS)))


def check(results):
    failed = [(code, err) for code, err in results if code != 0]
    assert not failed, (f"{len(failed)} of {RUNS} runs did not exit 0: {sorted({c for c, _ in failed}, key=str)}\n"
                        f"{failed[0][1]}")


@pytest.mark.parametrize("case", CASES)
def test_daemon_threads_inside_the_package_do_not_kill_the_exit(case):
    check(exits(CASES[case] + LOOP))


@pytest.mark.parametrize("program", [
    pytest.param(MYSQL + LOOP, id="scopes of more threads than the pool holds, waiting for room without the GIL"),
    pytest.param(MYSQL_ENDED_IN_POOL_WORK, id="threads ended inside the pool's work"),
])
def test_daemon_threads_in_database_scopes_do_not_kill_the_exit(mysql_url, program):
    check(exits(program, mysql_url))
