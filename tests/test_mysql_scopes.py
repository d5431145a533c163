"""The MySQL database object under threads, forks and a frozen server, and the
transaction meaning of its connection scopes, on the real MariaDB server."""

import logging
import os
import subprocess
import sys
import textwrap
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
    database._engine.dispose()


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
        with db.with_conn() as inner:  # joins the outer scope's transaction
            write(inner, 4)
        assert outer.execute(T("SELECT count(*) FROM scope_w WHERE v = 4")).scalar() == 1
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
            held.set()
            release.wait(10)

    holder = threading.Thread(target=hold)
    holder.start()
    try:
        held.wait(10)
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
    db._engine.dispose()


FORKED = textwrap.dedent("""
    import os, sys
    from vexo_data_api._service import MysqlDatabase

    db = MysqlDatabase(sys.argv[1])
    with db.with_conn() as conn:  # leaves its connection idle for the next scope
        db.safe_read_sql("select 1 as one", {}, conn)
    pid = os.fork()
    me = "child" if pid == 0 else "parent"
    crossed = errors = 0
    for i in range(300):
        try:
            with db.with_conn() as conn:
                if db.safe_read_sql("select %(m)s as m", {"m": me}, conn)["m"].tolist() != [me]:
                    crossed += 1
        except Exception as exc:
            errors += 1
            print(me, repr(exc), file=sys.stderr)
    print(me, crossed, errors, flush=True)
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
""")


def test_a_forked_child_never_uses_its_parent_s_connections(mysql_url):
    run = subprocess.run([sys.executable, "-c", FORKED, mysql_url], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert sorted(run.stdout.split("\n")[:2]) == ["child 0 0", "parent 0 0"], run.stdout + run.stderr


@pytest.mark.parametrize("depth", [1, 2, 3])
def test_a_frozen_server_fails_a_call_once_whatever_the_nesting(mysql_url, mysql_server, depth, capfd, caplog):
    db = MysqlDatabase(mysql_url, connect_timeout=2, read_timeout=2, write_timeout=2)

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
        assert time.monotonic() - started < 2 + 1
    assert capfd.readouterr().err == ""
    assert [r for r in caplog.records if r.levelno >= logging.WARNING] == []
    nest(depth)  # and the next call recovers
    db._engine.dispose()


@pytest.mark.parametrize("kwargs, error, message", [
    ({"url": "sqlite://"}, ValueError, "url must name a MySQL server through PyMySQL, such as "
                                       "'mysql+pymysql://user:password@127.0.0.1:3306/db', not 'sqlite://'"),
    ({"url": "mysql://u:secret@h/db"}, ValueError, "not 'mysql://u:***@h/db'"),
    ({"url": b"mysql+pymysql://h/db"}, TypeError, "url must be a str or an SQLAlchemy URL, not bytes"),
    ({"connect_timeout": "x"}, TypeError, "connect_timeout must be a number of seconds, not str"),
    ({"connect_timeout": None}, TypeError, "connect_timeout must be a number of seconds, not NoneType"),
    ({"connect_timeout": 0}, ValueError, "connect_timeout must be more than 0 seconds and at most 31536000, not 0"),
    ({"read_timeout": True}, TypeError, "read_timeout must be a number of seconds or None, not bool"),
    ({"read_timeout": float("nan")}, ValueError, "read_timeout must be more than 0 seconds and finite, not nan"),
    ({"write_timeout": -1}, ValueError, "write_timeout must be more than 0"),
    ({"pool_timeout": float("inf")}, ValueError, "pool_timeout must be more than 0 seconds and finite, not inf"),
    ({"pool_size": 0}, ValueError, "pool_size must be at least 1, not 0"),
    ({"max_overflow": 1.5}, TypeError, "max_overflow must be an int, not float"),
    ({"pool_timeout": "30"}, TypeError, "pool_timeout must be a number of seconds, not str"),
])
def test_arguments_are_checked_at_construction(mysql_url, kwargs, error, message):
    args = {"url": mysql_url, **kwargs}
    with pytest.raises(error) as exc:
        MysqlDatabase(**args)
    assert str(exc.value).startswith("MysqlDatabase: ") and message in str(exc.value)


def test_accepted_arguments(mysql_url):
    db = MysqlDatabase(sqlalchemy.engine.make_url(mysql_url), connect_timeout=1.5, read_timeout=None,
                       write_timeout=None, pool_size=1, max_overflow=0, pool_timeout=0.1)
    with db.with_conn() as conn:
        assert db.safe_read_sql("select 1 as one", {}, conn)["one"].tolist() == [1]
    db._engine.dispose()
