"""What a fetch from MySQL raises when a statement of it fails: a connection the server
dropped, a server that stops answering, an exception of the caller's own at any
statement. The indicator and the quotation fetch alike, though pandas' read_sql, which
reads the quotations, first asks whether the text names a table and catches every
error of that question."""

import contextlib

import pytest
import sqlalchemy
from sqlalchemy import event

from vexo_data_api._service import MysqlDatabase
from vexo_data_api._service.tavic import RepoTavicMysql, RepoTavicQuoMysql

from _tavicdb import rec, tables  # noqa: F401

FETCHES = {
    "indicator": lambda db: RepoTavicMysql(db).get_data(rec(morvik_id="ID000006")),
    "quotation": lambda db: RepoTavicQuoMysql(db).get_data(rec(morvik_id="cu_index:close")),
}
# The statements each fetch sends: the catalogue lookup and the rows; the table check and the rows.
STATEMENTS = {"indicator": ["select", "select"], "quotation": ["DESCRIBE", "select"]}
ROWS = {"indicator": 1, "quotation": 3}


class Late(Exception):
    pass


class HeldConnection:
    """A database object whose scopes all get one connection, held open by the test."""

    def __init__(self, db, conn):
        self.db, self.conn = db, conn

    def with_conn(self):
        return contextlib.nullcontext(self.conn)

    def safe_read_sql(self, sql, params, conn):
        return self.db.safe_read_sql(sql, params, conn)


@pytest.fixture
def short_db(mysql_url, tables):  # noqa: F811
    db = MysqlDatabase(mysql_url, connect_timeout=2, read_timeout=2, write_timeout=2)
    yield db
    db.close()


@pytest.mark.parametrize("fetch", FETCHES)
def test_a_connection_the_server_dropped_fails_both_fetches_alike(short_db, mysql_exec, fetch):
    with short_db.with_conn() as conn:
        conn.exec_driver_sql("select 1")
        mysql_exec(f"KILL {conn.connection.dbapi_connection.thread_id()}")
        with pytest.raises(sqlalchemy.exc.OperationalError) as exc:
            FETCHES[fetch](HeldConnection(short_db, conn))
    assert exc.value.orig.args[0] == 2013
    assert exc.value.orig.args[1].startswith("Lost connection to MySQL server during query")
    assert exc.value.connection_invalidated
    assert len(FETCHES[fetch](short_db)) == ROWS[fetch]  # and the next fetch gets a new connection


@pytest.mark.parametrize("fetch", FETCHES)
def test_a_server_that_stops_answering_fails_both_fetches_alike(short_db, mysql_server, fetch):
    with short_db.with_conn() as conn:
        conn.exec_driver_sql("select 1")
        with mysql_server.paused(), pytest.raises(sqlalchemy.exc.OperationalError) as exc:
            FETCHES[fetch](HeldConnection(short_db, conn))
    assert exc.value.orig.args[0] == 2013
    assert str(exc.value.orig.args[1]).endswith("(timed out)")
    assert len(FETCHES[fetch](short_db)) == ROWS[fetch]


def statement_hooks():
    # SQLAlchemy before 2.1 runs before_cursor_execute outside a statement's error handling:
    # no event sees what it raises, and pandas' table check takes it for "no table"
    old = tuple(int(p) for p in sqlalchemy.__version__.split(".")[:2]) < (2, 1)
    for fetch in FETCHES:
        for n in range(1, len(STATEMENTS[fetch]) + 2):
            for hook in ("before_cursor_execute", "do_execute"):
                lost = old and hook == "before_cursor_execute" and STATEMENTS[fetch][n - 1:n] == ["DESCRIBE"]
                yield pytest.param(fetch, n, hook, marks=[pytest.mark.xfail(
                    lost, strict=True, reason="SQLAlchemy 2.0: what before_cursor_execute raises bypasses handle_error")])


@pytest.mark.parametrize("fetch, n, hook", list(statement_hooks()))
def test_an_exception_raised_at_any_statement_of_a_fetch_comes_out(short_db, fetch, n, hook):
    with short_db.with_conn() as conn:
        engine = conn.engine
    sent = []

    def listener(*args):
        sent.append(next(a for a in args if isinstance(a, str)).split()[0])
        if len(sent) == n:
            raise Late(n)

    event.listen(engine, hook, listener)
    try:
        if n > len(STATEMENTS[fetch]):  # past the last statement: the fetch is whole
            assert len(FETCHES[fetch](short_db)) == ROWS[fetch]
        else:
            with pytest.raises(Late) as exc:
                FETCHES[fetch](short_db)
            assert exc.value.args == (n,)
    finally:
        event.remove(engine, hook, listener)
    assert sent[:n] == STATEMENTS[fetch][:n]
    assert len(FETCHES[fetch](short_db)) == ROWS[fetch]  # the connection it broke is not used again


# A signal handler that raises as the driver sends the n-th command of a fetch (the
# table check, a query, a scope's closing rollback): its exception comes out.
SIGNAL_AT_COMMAND = r"""
import signal, pymysql
from vexo_data_api._service import MysqlDatabase
from vexo_data_api._service.tavic import ParamTavicdata, RepoTavicMysql, RepoTavicQuoMysql

class Late(Exception):
    pass

def handler(*_):
    raise Late("handler")

signal.signal(signal.SIGALRM, handler)
real = pymysql.connections.Connection._execute_command
fetches = {{"indicator": lambda db: RepoTavicMysql(db).get_data(ParamTavicdata(morvik_id="ID000006")),
            "quotation": lambda db: RepoTavicQuoMysql(db).get_data(ParamTavicdata(morvik_id="cu_index:close"))}}
db = MysqlDatabase({url!r})
with db.with_conn():
    pass
for name, fetch in fetches.items():
    outcomes, n = [], 0
    while True:
        n += 1
        db.close()  # a new connection: its own setting up is not counted
        sent = []
        def command(self, kind, sql):
            if sql[:3] in ("SET", b"SET"):
                return real(self, kind, sql)
            sent.append(kind)
            if len(sent) == n:
                signal.raise_signal(signal.SIGALRM)
            return real(self, kind, sql)
        pymysql.connections.Connection._execute_command = command
        try:
            outcomes.append("rows %d" % len(fetch(db)))
        except Late:
            outcomes.append("Late")
        except Exception as e:
            outcomes.append(type(e).__name__)
        finally:
            pymysql.connections.Connection._execute_command = real
        if len(sent) < n:
            break
    print(name, outcomes)
"""


def test_a_signal_handler_s_exception_at_any_command_of_a_fetch_comes_out(mysql_url, tables):  # noqa: F811
    from _chartkit import run_child
    # the indicator: lookup, its scope's rollback, rows, rollback; the quotation: the
    # table check, rows, rollback; then once more with no signal
    assert run_child(SIGNAL_AT_COMMAND.format(url=mysql_url)) == [
        "indicator ['Late', 'Late', 'Late', 'Late', 'rows 1']",
        "quotation ['Late', 'Late', 'Late', 'rows 3']",
    ]


def test_a_text_that_names_no_table_is_read_as_a_query_with_no_error(short_db):
    # the server refuses the table check of every quotation text: that is its ordinary answer
    assert RepoTavicQuoMysql(short_db).get_data(rec(morvik_id="cu_index:close"))["value"].tolist() == [10, 20, 30]
    with short_db.with_conn() as conn:
        assert short_db.safe_read_sql("tavic_info", {}, conn)["morvik_id"].iloc[0] == "ID000001"  # a table's name
        with pytest.raises(sqlalchemy.exc.ProgrammingError, match="no_such_table"):
            short_db.safe_read_sql("no_such_table", {}, conn)


def test_a_closing_rollback_s_failure_stays_the_context_of_what_the_close_raises(short_db):
    # the scope's rollback fails with no error of the connection: the connection is
    # closed, and what that raises comes out chained to the rollback's failure
    class Other(Exception):
        pass

    with short_db.with_conn() as conn:
        engine = conn.engine

    def on_rollback(conn):
        raise Late("rollback")

    def on_invalidate(dbapi_conn, record, exception):
        raise Other("close")

    event.listen(engine, "rollback", on_rollback)
    event.listen(engine.pool, "invalidate", on_invalidate)
    try:
        with pytest.raises(Other) as exc:
            with short_db.with_conn() as conn:
                conn.exec_driver_sql("select 1")
    finally:
        event.remove(engine, "rollback", on_rollback)
        event.remove(engine.pool, "invalidate", on_invalidate)
    assert type(exc.value.__context__) is Late and exc.value.__context__.args == ("rollback",)
    with short_db.with_conn() as conn:
        assert short_db.safe_read_sql("select 1 as one", {}, conn)["one"].tolist() == [1]

