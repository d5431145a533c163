"""A program that used a MysqlDatabase ends quietly and does not hang, in a fresh interpreter.

At exit the object's connections are closed before the modules are torn down (closed after,
PyMySQL prints tracebacks on stderr), and the finalising thread hands connections back even
when a daemon thread was parked by finalisation half way through handing one back.
"""
import subprocess
import sys
import time

import pytest
import sqlalchemy

DEADLINE = 60  # seconds for one child, however loaded the machine; the hang is for ever


def run(program, url):
    try:
        return subprocess.run([sys.executable, "-c", program, url], capture_output=True, text=True,
                              timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the program did not end within {DEADLINE} s:\n{program}")


CONFIGURED = """
import sys
from vexo_data_api.api import configure
from vexo_data_api._service import MysqlDatabase
from vexo_data_api._service.tavic import ServiceTavicMysql

db = MysqlDatabase(sys.argv[1])
configure(service_tavic={"name": "mysql", "class_obj": ServiceTavicMysql, "option": {"database": db}})
with db.with_conn() as c:
    db.safe_read_sql("select 1 as x", {}, c)
"""

# A scope still open at exit, ended by the teardown of a module that outlives PyMySQL's.
GENERATOR_KEPT = """
import json

def rows():
    with db.with_conn() as c:
        yield db.safe_read_sql("select 1 as x", {}, c)

json.kept = rows()
next(json.kept)
"""


def aborted_clients(url):
    """The server's count of connections that ended without their client closing them."""
    engine = sqlalchemy.create_engine(url, poolclass=sqlalchemy.pool.NullPool)
    try:
        with engine.connect() as conn:
            return int(conn.exec_driver_sql("SHOW GLOBAL STATUS LIKE 'Aborted_clients'").one()[1])
    finally:
        engine.dispose()


@pytest.mark.parametrize("rest, open_scopes", [
    pytest.param("", 0, id="connections idle at exit"),
    pytest.param(GENERATOR_KEPT, 1, id="a scope open at exit, kept by a module torn down late"),
])
def test_a_configured_database_ends_quietly(mysql_url, rest, open_scopes):
    before = aborted_clients(mysql_url)
    child = run(CONFIGURED + rest, mysql_url)
    assert (child.returncode, child.stderr) == (0, "")
    # The idle ones are closed by the program; an open scope's is left to the process's end.
    deadline = time.monotonic() + 5  # the server counts a dropped connection when it notices
    while aborted_clients(mysql_url) < before + open_scopes and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.3)
    assert aborted_clients(mysql_url) == before + open_scopes


# A daemon thread is parked by finalisation half way through close(). It gets there inside
# C calls only (no bytecode, where it would let the GIL go), long enough for the main thread,
# waiting for the GIL on a short switch interval, to ask for it; a thread that lets the GIL
# go while it is asked for waits until the asker has it. So the main thread has the GIL from
# the first place close() lets it go, and keeps it to the end: the thread asks for it back
# on a switch interval longer than the program. The main thread then hands a connection
# back as the interpreter finalises.
PARKED_IN_CLOSE = """
import gc, sys, threading
from collections import deque
from functools import partial
from itertools import repeat
from operator import methodcaller
from vexo_data_api._service import MysqlDatabase

db = MysqlDatabase(sys.argv[1])

def scope():
    with db.with_conn() as conn:
        conn.close()  # back in the pool: the scope's end hands it back in order
        yield

class Holder:
    def __init__(self, **parts):
        self.cycle = self  # freed by the last collection only, as the interpreter finalises
        self.__dict__.update(parts)

    def __del__(self):
        if hasattr(self, "db"):
            self.db.close()

gc.disable()
{finaliser}

sys.setswitchinterval(0.001)
woken = threading.Lock()
woken.acquire()
steps = [woken.release, partial(deque, filter(None, repeat(0, 10**8)), 0), partial(sys.setswitchinterval, 1000),
         db.close]
threading.Thread(target=deque, args=(map(methodcaller("__call__"), steps), 0), daemon=True).start()
woken.acquire()
"""

FINALISERS = {
    "close() in a finaliser": "Holder(db=db)",
    "a scope ended by a finaliser": "Holder(scope=scope()).scope.send(None)",
    "a scope kept in a threading.local freed at exit": "kept = threading.local(); kept.scope = scope(); "
                                                       "next(kept.scope)",
}


@pytest.mark.parametrize("finaliser", FINALISERS)
def test_a_thread_parked_in_close_does_not_hang_the_exit(mysql_url, finaliser):
    child = run(PARKED_IN_CLOSE.replace("{finaliser}", FINALISERS[finaliser]), mysql_url)
    assert (child.returncode, child.stderr) == (0, "")
