"""The MySQL database object under threads, forks and a frozen server, and the
transaction meaning of its connection scopes, on the real MariaDB server."""

import gc
import logging
import os
import queue
import threading
import time

import pytest
import sqlalchemy

from vexo_data_api._service import MysqlDatabase

T = sqlalchemy.text


@pytest.fixture
def db(mysql_url):
    database = MysqlDatabase(mysql_url)
    yield database
    database.close()


@pytest.fixture
def counter(mysql_exec):
    mysql_exec("DROP TABLE IF EXISTS scope_ctr", "CREATE TABLE scope_ctr (id INT PRIMARY KEY, v INT) ENGINE=InnoDB",
               "INSERT INTO scope_ctr VALUES (1, 0)")
    return lambda: mysql_exec("SELECT v FROM scope_ctr WHERE id = 1")[0][0]


def in_threads(n, work, *, pause=0.0):
    """Runs work() in n threads released together (after `pause` seconds);
    returns the errors they raised."""
    errors, barrier = [], threading.Barrier(n)

    def run():
        barrier.wait()
        try:
            work()
        except Exception as exc:  # noqa: BLE001 - collected for the assertion
            errors.append(exc)

    time.sleep(pause)
    threads = [threading.Thread(target=run) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


@pytest.mark.parametrize("explicit_begin", [False, True])
def test_read_modify_write_under_threads_loses_no_update(db, counter, explicit_begin):
    def increment(conn):
        v = conn.execute(T("SELECT v FROM scope_ctr WHERE id = 1 FOR UPDATE")).scalar()
        conn.execute(T("UPDATE scope_ctr SET v = :v WHERE id = 1"), {"v": v + 1})

    def work():
        for _ in range(100):
            with db.with_conn() as conn:
                if explicit_begin:
                    with conn.begin():
                        increment(conn)
                else:
                    increment(conn)
                    conn.commit()

    assert in_threads(4, work) == []
    assert counter() == 400


@pytest.fixture
def writes(mysql_exec):
    mysql_exec("DROP TABLE IF EXISTS scope_w", "CREATE TABLE scope_w (v INT) ENGINE=InnoDB",
               "DROP FUNCTION IF EXISTS scope_w_add",
               "CREATE FUNCTION scope_w_add(x INT) RETURNS INT MODIFIES SQL DATA "
               "BEGIN INSERT INTO scope_w VALUES (x); RETURN x; END")
    yield lambda: [r[0] for r in mysql_exec("SELECT v FROM scope_w ORDER BY v")]
    mysql_exec("DROP FUNCTION IF EXISTS scope_w_add")


def through_sqlalchemy(conn, v):
    conn.execute(T("INSERT INTO scope_w VALUES (:v)"), {"v": v})


def through_the_driver(conn, v):
    conn.connection.dbapi_connection.cursor().execute("INSERT INTO scope_w VALUES (%s)", (v,))


def through_a_function(conn, v):
    conn.execute(T("SELECT scope_w_add(:v)"), {"v": v})


@pytest.mark.parametrize("write", [through_sqlalchemy, through_the_driver, through_a_function])
def test_a_scope_keeps_only_what_it_committed(db, writes, write):
    with db.with_conn() as conn:
        conn.execute(T("SELECT count(*) FROM scope_w")).scalar()
        write(conn, 1)
    with db.with_conn() as conn:  # the same connection, taken up again
        write(conn, 2)
        conn.connection.dbapi_connection.commit() if write is through_the_driver else conn.commit()
        write(conn, 3)
    with db.with_conn() as outer:
        outer.execute(T("SELECT count(*) FROM scope_w")).scalar()
        with db.with_conn() as inner:  # a connection and a transaction of its own
            write(inner, 4)
            assert inner.execute(T("SELECT count(*) FROM scope_w WHERE v = 4")).scalar() == 1
        with db.with_conn() as inner:
            assert inner.execute(T("SELECT count(*) FROM scope_w WHERE v = 4")).scalar() == 0
    assert writes() == [2]


def test_a_scope_reads_one_snapshot(db, writes, mysql_exec):
    with db.with_conn() as conn:
        before = conn.execute(T("SELECT count(*) FROM scope_w")).scalar()
        mysql_exec("INSERT INTO scope_w VALUES (9)")  # committed by another session
        assert conn.execute(T("SELECT count(*) FROM scope_w")).scalar() == before
    with db.with_conn() as conn:
        assert conn.execute(T("SELECT count(*) FROM scope_w")).scalar() == before + 1


def test_threads_nesting_scopes_on_one_object_after_idle_pauses(db):
    # Each round starts after the connections left idle are due to go back to
    # the pool, so that threads hand them back while others look for one.
    def work():
        for _ in range(5):
            with db.with_conn() as outer:
                with db.with_conn() as inner:
                    assert db.safe_read_sql("select 1 as one", {}, inner)["one"].tolist() == [1]
                assert db.safe_read_sql("select 2 as two", {}, outer)["two"].tolist() == [2]

    for _ in range(4):
        assert in_threads(32, work, pause=1.1) == []


def test_a_full_pool_names_the_arguments_that_size_it(mysql_url):
    db = MysqlDatabase(mysql_url, pool_size=1, max_overflow=0, pool_timeout=0.5)
    held, release = threading.Event(), threading.Event()

    def hold():
        with db.with_conn():
            with db.with_conn() as nested:  # a thread's nested scope does not wait for room
                assert db.safe_read_sql("select 1 as one", {}, nested)["one"].tolist() == [1]
            held.set()
            release.wait(60)

    holder = threading.Thread(target=hold)
    holder.start()
    try:
        assert held.wait(60)
        with pytest.raises(sqlalchemy.exc.TimeoutError,
                           match=r"all 1 connections of MysqlDatabase\(.*\) stayed in use for pool_timeout=0.5 s "
                                 r"\(pool_size=1, max_overflow=0\): raise pool_size or max_overflow"):
            with db.with_conn():
                pass
    finally:
        release.set()
        holder.join()
    with db.with_conn() as conn:  # the connection came back
        assert db.safe_read_sql("select 1 as one", {}, conn)["one"].tolist() == [1]
    db.close()


def test_a_thread_that_ended_in_a_scope_lends_no_room_to_a_later_one_of_its_id(mysql_url):
    # A generator's scope, left suspended by a thread that has ended, still
    # holds the pool's only room: a later thread that the OS gives the same id
    # waits for room like any other.
    db = MysqlDatabase(mysql_url, pool_size=1, max_overflow=0, pool_timeout=0.3)

    def stream():
        with db.with_conn():
            yield

    suspended, first = stream(), threading.Thread(target=lambda: next(suspended))
    first.start()
    first.join()
    outcomes = {}

    def later():
        try:
            with db.with_conn():
                outcomes[threading.get_ident()] = "entered"
        except sqlalchemy.exc.TimeoutError:
            outcomes[threading.get_ident()] = "waited"

    for _ in range(20):
        if first.ident in outcomes:
            break
        t = threading.Thread(target=later)
        t.start()
        t.join()
    assert first.ident in outcomes and set(outcomes.values()) == {"waited"}, outcomes
    suspended.close()
    with db.with_conn():  # the room came back
        pass
    db.close()


def marker_read(db, conn, marker):
    """True when a query on `conn` gives back this scope's own marker."""
    return db.safe_read_sql("select %(m)s as m", {"m": marker}, conn)["m"].tolist() == [marker]


@pytest.mark.parametrize("finisher_in_scope", [False, True])
def test_a_generator_s_scope_ended_on_another_thread(db, counter, mysql_exec, finisher_in_scope):
    # What a worker pool stepping a streaming response does: the generator
    # enters its scope on thread A and leaves it on thread B, while A goes on
    # with scopes of its own and thread C with others.
    handed, stop = queue.Queue(), threading.Event()
    errors, crossed, stale = [], [], []

    def stream(i):
        with db.with_conn() as conn:
            crossed.extend([] if marker_read(db, conn, f"gen{i}") else [i])
            yield
            crossed.extend([] if marker_read(db, conn, f"gen{i}") else [i])

    def guarded(work):
        def run():
            try:
                work()
            except Exception as exc:  # noqa: BLE001 - collected for the assertion
                errors.append(exc)
        return run

    def thread_a():
        end = time.monotonic() + 30
        try:
            for i in range(1, 101):
                if time.monotonic() > end:
                    break
                gen = stream(i)
                next(gen)
                handed.put(gen)
                # committed by another session
                mysql_exec("SET SESSION innodb_lock_wait_timeout = 2", f"UPDATE scope_ctr SET v = {i} WHERE id = 1")
                with db.with_conn() as conn:
                    if db.safe_read_sql("select v from scope_ctr where id = 1", {}, conn)["v"].tolist() != [i]:
                        stale.append(i)
                    crossed.extend([] if marker_read(db, conn, f"a{i}") else [i])
        finally:
            handed.put(None)

    def thread_b():
        while (gen := handed.get(timeout=10)) is not None:
            if finisher_in_scope:
                with db.with_conn() as conn:
                    next(gen, None)
                    crossed.extend([] if marker_read(db, conn, "b") else ["b"])
            else:
                next(gen, None)

    def thread_c():
        for i in range(2000):
            if stop.is_set():
                return
            with db.with_conn() as conn:
                crossed.extend([] if marker_read(db, conn, f"c{i}") else [f"c{i}"])

    threads = [threading.Thread(target=guarded(t)) for t in (thread_a, thread_b, thread_c)]
    for t in threads:
        t.start()
    threads[0].join(60)
    threads[1].join(60)
    stop.set()
    threads[2].join(60)
    assert (errors, crossed, stale) == ([], [], [])
    with db.with_conn() as conn:  # the thread that started the generators carries on
        assert marker_read(db, conn, "after")


def test_a_suspended_generator_s_scope_leaves_later_scopes_reading_committed_data(db, counter, mysql_exec):
    def stream():
        with db.with_conn() as conn:
            yield db.safe_read_sql("select v from scope_ctr where id = 1", {}, conn)["v"].tolist()

    suspended = stream()
    assert next(suspended) == [0]
    mysql_exec("UPDATE scope_ctr SET v = 1 WHERE id = 1")
    with db.with_conn() as conn:
        assert db.safe_read_sql("select v from scope_ctr where id = 1", {}, conn)["v"].tolist() == [1]
    suspended.close()
    mysql_exec("UPDATE scope_ctr SET v = 2 WHERE id = 1")
    with db.with_conn() as conn:
        assert db.safe_read_sql("select v from scope_ctr where id = 1", {}, conn)["v"].tolist() == [2]


def test_a_connection_the_server_dropped_while_idle_is_handed_back_quietly(db, capfd, caplog):
    with db.with_conn() as outer, db.with_conn() as inner:
        for conn in (outer, inner):
            conn.exec_driver_sql("SET SESSION wait_timeout = 1")  # the server drops it a second after
    time.sleep(2.2)
    with db.with_conn() as conn:
        assert db.safe_read_sql("select 1 as one", {}, conn)["one"].tolist() == [1]
    assert capfd.readouterr().err == ""
    assert [r for r in caplog.records if r.levelno >= logging.WARNING] == []


def test_a_scope_entered_and_dropped_without_being_left(db, writes):
    scope = db.with_conn()
    conn = scope.__enter__()
    conn.execute(T("INSERT INTO scope_w VALUES (1)"))
    del scope, conn
    gc.collect()
    with db.with_conn() as conn:  # not in that transaction: it was never committed
        assert conn.execute(T("SELECT count(*) FROM scope_w")).scalar() == 0
    assert writes() == []


@pytest.mark.parametrize("depth", [1, 2, 3])
def test_a_frozen_server_fails_a_call_once_whatever_the_nesting(mysql_url, mysql_server, depth, capfd, caplog):
    read, connect = 4, 2
    db = MysqlDatabase(mysql_url, connect_timeout=connect, read_timeout=read, write_timeout=read)

    def nest(k):
        with db.with_conn() as conn:
            if k > 1:
                nest(k - 1)
            else:
                db.safe_read_sql("select 1 as one", {}, conn)

    nest(depth)  # connections left idle, as after a call moments ago
    with mysql_server.paused():
        started = time.monotonic()
        with pytest.raises(sqlalchemy.exc.OperationalError, match="timed out"):
            nest(depth)
        # One wait for read_timeout, not one per scope. Under load the pause
        # may outlast the second in which idle connections are reused without
        # a ping: then the ping waits, and a new connection's handshake.
        assert time.monotonic() - started < read + connect + 1.5 < 2 * read
    assert capfd.readouterr().err == ""
    assert [r for r in caplog.records if r.levelno >= logging.WARNING] == []
    nest(depth)  # and the next call recovers
    db.close()


# A signal handler that raises while a scope ends, inside its closing rollback:
# its exception comes out of the with statement, whatever its class, and the
# connection, its transaction perhaps still open, is not used again.
SIGNAL_AT_ROLLBACK = r"""
import signal, pymysql, sqlalchemy
from vexo_data_api._service import MysqlDatabase

class Late(Exception):
    pass

def handler(*_):
    raise {raised}("late")

signal.signal(signal.SIGALRM, handler)
db = MysqlDatabase({url!r})
real, armed = pymysql.connections.Connection.rollback, [False]

def rollback(self):
    if armed[0]:
        armed[0] = False
        signal.raise_signal(signal.SIGALRM)
    return real(self)

pymysql.connections.Connection.rollback = rollback
try:
    with db.with_conn() as conn:
        conn.execute(sqlalchemy.text("UPDATE scope_ctr SET v = v + 1 WHERE id = 1"))
        armed[0] = True
    print("nothing raised")
except BaseException as e:
    print(type(e).__name__, e.args)
for _ in range(2):
    with db.with_conn() as conn:
        print(conn.execute(sqlalchemy.text("SELECT v FROM scope_ctr WHERE id = 1")).scalar())
db.close()
"""


@pytest.mark.parametrize("raised", ["TimeoutError", "Late", "SystemExit"])
def test_a_signal_handler_s_exception_at_a_scope_s_end_comes_out(mysql_url, counter, raised):
    from _chartkit import run_child
    assert run_child(SIGNAL_AT_ROLLBACK.format(raised=raised, url=mysql_url)) == [
        f"{raised} ('late',)", "0", "0"]
    assert counter() == 0
