"""MysqlDatabase.close() on the real MariaDB server: the sessions it leaves, with
scopes open at the time, with scopes entered and left on other threads while it
runs, and called from a signal handler. Sessions are counted on the server, in
a database only the object under test uses."""

import json
import subprocess
import sys
import textwrap
import threading
import time

import pytest
import sqlalchemy

from vexo_data_api._service import MysqlDatabase

OWN_DB = "vexo_close"
RACE_SECONDS = 1.5  # the faults showed within a second; checked by hand over 5 s


@pytest.fixture
def url(mysql_url, mysql_exec):
    mysql_exec(f"CREATE DATABASE IF NOT EXISTS {OWN_DB}")
    return sqlalchemy.engine.make_url(mysql_url).set(database=OWN_DB).render_as_string(hide_password=False)


@pytest.fixture
def sessions(mysql_exec):
    """The object's sessions on the server once those closing are gone (at
    most 5 s later)."""
    def count():
        return mysql_exec(f"SELECT count(*) FROM information_schema.PROCESSLIST WHERE DB = '{OWN_DB}'")[0][0]

    def settled():
        deadline = time.monotonic() + 5
        while (n := count()) and time.monotonic() < deadline:
            time.sleep(0.05)
        return n

    return settled


def conn_id(conn):
    return conn.exec_driver_sql("SELECT CONNECTION_ID()").scalar()


@pytest.mark.parametrize("scope_closes_its_own", [False, True])
def test_close_closes_the_connections_the_object_holds(url, sessions, scope_closes_its_own):
    db = MysqlDatabase(url)
    with db.with_conn() as a, db.with_conn() as b:  # both left idle
        idle = conn_id(a), conn_id(b)
    with db.with_conn() as open_scope:
        in_scope = conn_id(open_scope)
        assert in_scope in idle
        db.close()
        assert conn_id(open_scope) == in_scope  # a scope open at close() keeps its connection
        if scope_closes_its_own:
            open_scope.close()  # back into the pool that close() emptied
    assert sessions() == 0
    with db.with_conn() as conn:  # and the object goes on with new connections
        assert conn_id(conn) not in idle
    db.close()
    assert sessions() == 0


@pytest.mark.parametrize("threads, depth, every", [(1, 1, 0.005), (8, 3, 0.05)],
                         ids=["one thread, close every 5 ms", "8 threads 3 deep, close every 50 ms"])
def test_close_racing_with_scopes_leaves_no_session(url, sessions, threads, depth, every):
    db = MysqlDatabase(url)
    stop, errors, done = threading.Event(), [], []

    def nest(k):
        with db.with_conn() as conn:
            if k > 1:
                nest(k - 1)
            else:
                conn.exec_driver_sql("SELECT 1").scalar()

    def work():
        try:
            while not stop.is_set():
                nest(depth)
                done.append(1)
        except Exception as exc:  # noqa: BLE001 - collected for the assertion
            errors.append(exc)

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for t in workers:
        t.start()
    end = time.monotonic() + RACE_SECONDS
    while time.monotonic() < end:
        db.close()
        time.sleep(every)
    stop.set()
    for t in workers:
        t.join()
    db.close()
    assert errors == []
    assert done  # scopes did run meanwhile (few under load: each opens a new connection)
    assert sessions() == 0


# close() run as a signal handler runs, on the main thread between two steps of
# whatever it was doing, while the main thread is in nested scopes (and so, at
# times, inside the pool) and two threads are in scopes of their own. Either
# from SIGALRM every millisecond, or from a profile hook where the pool's queue
# takes a connection out, the worst place for it: the queue, found not empty,
# emptied before its pop. Then the script closes once more and counts the
# sessions left, from a connection of its own.
FROM_A_HANDLER = textwrap.dedent("""
    import json, signal, sys, threading, time
    import sqlalchemy
    import sqlalchemy.util.queue
    from vexo_data_api._service import MysqlDatabase

    url, seconds, where = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    db, closes, stop = MysqlDatabase(url, pool_size=1), [], threading.Event()

    def close(*_):
        closes.append(1)
        db.close()

    def in_the_queue(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "_get" and \
                frame.f_code.co_filename == sqlalchemy.util.queue.__file__:
            close()

    def work():
        while not stop.is_set():
            with db.with_conn() as conn:
                conn.exec_driver_sql("SELECT 1")

    others = [threading.Thread(target=work) for _ in range(2)]
    for t in others:
        t.start()
    if where == "SIGALRM":
        signal.signal(signal.SIGALRM, close)
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    else:
        sys.setprofile(in_the_queue)
    try:
        # Under load the pool may take a while to reach its queue's pop: run on
        # until a close has happened, within a bound.
        scopes, end, last = 0, time.monotonic() + seconds, time.monotonic() + seconds + 30
        while time.monotonic() < end or (not closes and time.monotonic() < last):
            with db.with_conn() as a, db.with_conn() as b:
                db.safe_read_sql("SELECT 1 AS one", {}, b)
            scopes += 1
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        sys.setprofile(None)
        stop.set()
        for t in others:
            t.join()
    db.close()
    count = sqlalchemy.create_engine(url, poolclass=sqlalchemy.pool.NullPool)
    with count.connect() as conn:
        deadline = time.monotonic() + 5
        while (left := conn.exec_driver_sql(
                "SELECT count(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID != CONNECTION_ID()"
                ).scalar()) and time.monotonic() < deadline:
            time.sleep(0.05)
    print(json.dumps({"scopes": scopes > 0, "closes": len(closes) > 0, "sessions left": left}))
""")


@pytest.mark.parametrize("where", ["SIGALRM", "profile hook"])
def test_close_from_a_signal_handler_neither_fails_nor_leaves_a_session(url, where):
    run = subprocess.run([sys.executable, "-c", FROM_A_HANDLER, url, str(RACE_SECONDS), where], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout.splitlines()[-1]) == {"scopes": True, "closes": True, "sessions left": 0}
