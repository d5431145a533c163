"""The host layer: configuration, utilities, the series type and the MySQL
database object, against real servers."""

import datetime as dt
import importlib.metadata
import math
import operator
import socket
import time
from decimal import Decimal
from fractions import Fraction

import pandas as pd
import pytest
import requests
import sqlalchemy

import vexo_data_api
from vexo_data_api import api, util
from vexo_data_api._service import MysqlDatabase, get_service_tavic
from vexo_data_api.base import Serie

D = dt.date


def frame(dates, values):
    return pd.DataFrame({"date": dates, "value": values})


def test_version_is_the_installed_distributions():
    assert vexo_data_api.__version__ == importlib.metadata.version("vexo_data_api")


# ------------------------------------------------------------ configuration

def test_configuration_is_one_live_dict(config):
    assert vexo_data_api._get_global_var is api._get_global_var
    entry = {"name": "mysql", "class_obj": object, "option": {"database": None}}
    api.configure(url="http://h", headers={"token": "t"}, service_tavic=entry)
    assert api._get_global_var() is config
    assert config["url"] == "http://h" and config["headers"] == {"token": "t"}
    assert get_service_tavic() is entry
    api.configure(url="http://other")  # keys not given stay
    assert config["headers"] == {"token": "t"}


@pytest.mark.parametrize("kwargs, message", [
    ({"url": b"x"}, "Argument 'url' has incorrect type (expected str, got bytes)"),
    ({"headers": [("a", "b")]}, "Argument 'headers' has incorrect type (expected dict, got list)"),
    ({"service_tavic": {"name": "http"}}, "service_tavic needs the key class_obj"),
])
def test_configure_rejects_bad_values(config, kwargs, message):
    before = dict(config)
    with pytest.raises((TypeError, ValueError)) as exc:
        api.configure(**kwargs)
    assert str(exc.value) == message
    assert config == before


# ---------------------------------------------------------------- utilities

@pytest.mark.parametrize("base, path, url", [
    ("http://h:1", "/dataapi/tavic", "http://h:1/dataapi/tavic"),
    ("http://h:1/", "/dataapi/tavic", "http://h:1/dataapi/tavic"),
    ("http://h:1/prefix/", "/graphcenter2/query", "http://h:1/prefix/graphcenter2/query"),
])
def test_urljoin(base, path, url):
    assert util.urljoin(base, path) == url
    assert type(util.urljoin(base, path)) is str


def test_http_sends_get_or_post_with_headers(http_server):
    http_server.route("GET", "/menu", json={"code": 0, "data": ["a"]})
    http_server.route("POST", "/q", json={"code": 0, "data": {"x": 1}})
    assert util.http(http_server.url + "/menu", headers={"token": "secret"}) == ["a"]
    assert util.http(http_server.url + "/q", post_data={}, headers={}) == {"x": 1}
    get, post = http_server.requests
    assert (get.method, get.headers["token"]) == ("GET", "secret")
    assert post.method == "POST" and post.json == {} and "token" not in post.headers


@pytest.mark.parametrize("status, reply, expected_arg", [
    (500, {"code": 0, "data": 1}, 500),
    (201, {"code": 0, "data": 1}, 201),
    (200, {"code": 1, "msg": "denied"}, {"code": 1, "msg": "denied"}),
    (200, {"data": 1}, {"data": 1}),
])
def test_http_failures_carry_status_or_reply(http_server, status, reply, expected_arg):
    http_server.route("POST", "/q", status=status, json=reply)
    with pytest.raises(Exception) as exc:
        util.http(http_server.url + "/q", post_data={"a": 1}, headers={"token": "secret-token"})
    assert type(exc.value) is Exception and exc.value.args == (expected_arg,)
    assert "secret-token" not in repr(exc.value)


@pytest.mark.parametrize("platform_url, note", [
    ("", "the platform URL is not configured: set it with vexo_data_api.api.configure(url=...)"),
    ("http://127.0.0.1:9", "http takes a full URL (scheme and host), not a path: join the path to the platform URL "
                           "with vexo_data_api.util.urljoin(base, path)"),
])
def test_http_given_a_bare_path(config, platform_url, note):
    """requests' own MissingSchema; the note fits the configuration."""
    api.configure(url=platform_url)
    with pytest.raises(requests.exceptions.MissingSchema) as exc:
        util.http("/x")
    assert type(exc.value) is requests.exceptions.MissingSchema and exc.value.__notes__ == [note]


def test_http_times_out(http_server, monkeypatch):
    monkeypatch.setattr(util, "TIMEOUT", (1, 0.2))
    http_server.route("GET", "/slow", json={"code": 0, "data": 1}, delay=10)
    started = time.monotonic()
    with pytest.raises(requests.exceptions.Timeout):
        util.http(http_server.url + "/slow")
    assert time.monotonic() - started < 5  # the read time-out, not the reply


def test_df2list_leaves_the_frame_unchanged():
    df = pd.DataFrame({"date": [D(2024, 1, 1), D(2024, 1, 2)], "a": [1.0, float("nan")]})
    copy = df.copy()
    assert util.Tool.df2list(df) == [["date", "a"], [D(2024, 1, 1), 1.0], [D(2024, 1, 2), None]]
    pd.testing.assert_frame_equal(df, copy)


@pytest.mark.parametrize("df", [
    pd.DataFrame({"d": pd.to_datetime(["2024-01-01", None]), "s": ["x", None], "f": [True, False]}),
    pd.DataFrame({"i": pd.array([1, None], dtype="Int64"), "c": pd.Categorical(["a", None]),
                  "t": pd.to_timedelta([1, None], unit="D")}),
    pd.DataFrame({"tz": pd.to_datetime(["2024-01-01", None]).tz_localize("Asia/Shanghai"), "n": [1, 2]}),
    pd.DataFrame([[1.0, 2.0], [float("nan"), 4.0]], columns=["a", "a"]),
    pd.DataFrame({"a": [], "b": []}),
    pd.DataFrame(index=range(2)),
], ids=["datetime-text-bool", "nullable-category-timedelta", "tz-int", "twin-labels", "no-rows", "no-columns"])
def test_df2list_gives_python_values_and_none_for_missing(df):
    expected = [list(df.columns)] + df.astype("object").where(df.notna(), None).values.tolist()
    got = util.Tool.df2list(df)
    assert got == expected
    assert [[type(v) for v in row] for row in got] == [[type(v) for v in row] for row in expected]

def test_df_fill_to_end_fills_up_to_the_last_observation_only():
    nan = float("nan")
    idx = pd.Index([D(2024, 1, d) for d in range(1, 7)], name="date")
    df = pd.DataFrame({"a": [nan, 1, nan, 2, nan, nan], "b": [5, nan, nan, nan, nan, 6]}, index=idx)
    out = util.Tool.df_fill_to_end(df, "a")
    assert out.index.equals(idx) and out.index.name == "date" and list(out.columns) == ["a", "b"]
    assert out["a"].tolist()[1:4] == [1, 1, 2] and out["a"].isna().tolist() == [True, False, False, False, True, True]
    assert out["b"].isna().sum() == 4  # other columns untouched
    empty = util.Tool.df_fill_to_end(pd.DataFrame({"a": [nan, nan]}, index=idx[:2]), "a")
    assert empty["a"].isna().all()
    # two series of one display name: each column is filled up to its own end
    twins = pd.DataFrame([[1, nan], [nan, 2], [3, nan], [nan, nan]], index=idx[:4], columns=["a", "a"])
    out = util.Tool.df_fill_to_end(twins, "a")
    assert out.iloc[:, 0].tolist()[:3] == [1, 1, 3] and out.iloc[:, 1].tolist()[1] == 2
    assert out.iloc[:, 0].isna().tolist() == [False, False, False, True]
    assert out.iloc[:, 1].isna().tolist() == [True, False, True, True]


# ------------------------------------------------------------------- Serie

def test_serie_construction_forms():
    df = frame([D(2024, 1, 1)], [1.0])
    info = {"morvik_id": "ID000001", "name": "螺纹钢", "unit": "元/吨", "freq": "日", "data_source": "交易所"}
    by_keywords = Serie(df, **info)
    by_position = Serie(df, "ID000001", "螺纹钢", "交易所", "元/吨", "日")
    assert by_keywords.get_info() == by_position.get_info() == info
    assert by_keywords.df is df
    short = Serie(df, morvik_id="ID000002", name="b")
    assert short.get_info()["name"] == "b" and not short.get_info()["unit"]
    short.name = "b_1"
    assert short.get_info()["name"] == "b_1" and short.info_2_dict()["name"] == "b_1"


def test_serie_arithmetic_aligns_dates():
    a = Serie(frame([D(2024, 1, 1), D(2024, 1, 2), D(2024, 1, 3)], [1.0, 2.0, 3.0]), "ID1", "a", "s", "吨", "日")
    b = Serie(frame(pd.to_datetime(["2024-01-03", "2024-01-02", "2024-01-05"]), [10.0, 20.0, 50.0]),
              "ID2", "b", "s", "吨", "日")
    for op, values in [(operator.add, [22.0, 13.0]), (operator.sub, [-18.0, -7.0]),
                       (operator.mul, [40.0, 30.0]), (operator.truediv, [0.1, 0.3])]:
        out = op(a, b)
        assert isinstance(out, Serie) and list(out.df.columns) == ["date", "value"]
        assert out.df["date"].tolist() == [D(2024, 1, 2), D(2024, 1, 3)]
        assert out.df["value"].tolist() == pytest.approx(values)
        assert out.unit == "吨"
    assert a.df["value"].tolist() == [1.0, 2.0, 3.0]  # operands untouched


def test_serie_from_number_and_unary_minus():
    a = Serie(frame([D(2024, 1, 1), D(2024, 1, 2)], [1.5, -2.0]), "ID1", "a")
    minus = a * Serie.create_from_num(-1, a)
    assert minus.df["value"].tolist() == [-1.5, 2.0]
    assert (Serie.create_from_num(10.0, a) - a).df["value"].tolist() == [8.5, 12.0]


def test_serie_arithmetic_after_a_chart_relabelled_the_frame():
    a = Serie(frame([D(2024, 1, 1)], [2.0]), "ID1", "a")
    a.df.columns = ["date", "a (吨)"]
    assert (a + a).df["value"].tolist() == [4.0]


def test_serie_with_no_rows_from_the_data_interface():
    empty = Serie([], "ID1", "a")
    other = Serie(frame([D(2024, 1, 1)], [1.0]), "ID2", "b")
    assert (empty + other).df.empty
    with pytest.raises(TypeError):
        other + 1


# ------------------------------------------------------------ MySQL object

def test_mysql_database_nested_scopes_and_parameters(mysql_url, mysql_exec):
    mysql_exec("CREATE TABLE IF NOT EXISTS host_t (k VARCHAR(20), v DECIMAL(10,2))",
               "DELETE FROM host_t",
               "INSERT INTO host_t VALUES ('a''b', 1.50), ('c', 2.00)")
    db = MysqlDatabase(mysql_url)
    with db.with_conn() as outer:
        with db.with_conn() as inner:
            assert inner is not outer  # a nested scope has a connection and a transaction of its own
            got = db.safe_read_sql("select k, v from host_t where k=%(k)s;", {"k": "a'b"}, inner)
        assert list(got.columns) == ["k", "v"] and got.values.tolist() == [["a'b", 1.5]]
        none = db.safe_read_sql("select v, k from host_t where k=%(k)s;", {"k": "zz"}, outer)
        assert list(none.columns) == ["v", "k"] and none.empty
        direct = pd.read_sql("select count(*) as n from host_t", outer)
        assert direct["n"].tolist() == [2]
    assert "secret" not in repr(db) and "MysqlDatabase(" in repr(db)


def test_mysql_database_fails_within_its_timeout_and_recovers(mysql_url, mysql_server):
    db = MysqlDatabase(mysql_url, connect_timeout=2, read_timeout=2, write_timeout=2)
    with db.with_conn() as conn:
        assert db.safe_read_sql("select 1 as one", {}, conn)["one"].tolist() == [1]
    with mysql_server.paused():
        started = time.monotonic()
        with pytest.raises(sqlalchemy.exc.OperationalError):
            with db.with_conn() as conn:
                db.safe_read_sql("select 1 as one", {}, conn)
        assert time.monotonic() - started < 15
    mysql_server.restart()
    with db.with_conn() as conn:
        assert db.safe_read_sql("select 2 as two", {}, conn)["two"].tolist() == [2]


def test_mysql_query_errors_are_the_database_s_own(mysql_url):
    # pandas 3 wraps them in its own DatabaseError; pandas 2 does not.
    db = MysqlDatabase(mysql_url)
    with db.with_conn() as conn:
        with pytest.raises(sqlalchemy.exc.ProgrammingError, match="no_such_table"):
            db.safe_read_sql("select * from no_such_table", {}, conn)
        with pytest.raises(sqlalchemy.exc.ProgrammingError):
            db.safe_read_sql("no_such_table", {}, conn)


def test_mysql_connect_timeout_covers_the_handshake():
    # A frozen server: the TCP connect succeeds (the kernel accepts) but no
    # greeting ever comes.
    with socket.create_server(("127.0.0.1", 0)) as frozen:
        port = frozen.getsockname()[1]
        db = MysqlDatabase(f"mysql+pymysql://u:secret@127.0.0.1:{port}/db", connect_timeout=1, read_timeout=30)
        started = time.monotonic()
        with pytest.raises(sqlalchemy.exc.OperationalError):
            with db.with_conn():
                pass
        assert time.monotonic() - started < 15  # the connect time-out, not the read time-out


@pytest.mark.parametrize("connect_timeout, read_timeout, seconds, ends", [
    (1, 10, 2, "with its rows"),
    (10, 1, 20, "timed out"),  # the read time-out is written into the driver's connection after connect
])
def test_mysql_queries_wait_the_read_timeout_not_the_connect_timeout(mysql_url, connect_timeout, read_timeout,
                                                                     seconds, ends):
    db = MysqlDatabase(mysql_url, connect_timeout=connect_timeout, read_timeout=read_timeout)
    started = time.monotonic()
    with db.with_conn() as conn:
        if ends == "timed out":
            with pytest.raises(sqlalchemy.exc.OperationalError, match="timed out"):
                db.safe_read_sql(f"select sleep({seconds}) as s", {}, conn)
        else:
            assert db.safe_read_sql(f"select sleep({seconds}) as s", {}, conn)["s"].tolist() == [0]
    assert time.monotonic() - started < min(connect_timeout, read_timeout, seconds) + 8  # room for a loaded machine
    db.close()


def test_mysql_database_outlives_a_server_restart_between_scopes(mysql_url, mysql_server):
    db = MysqlDatabase(mysql_url)
    with db.with_conn() as outer, db.with_conn() as inner:  # two connections left idle
        db.safe_read_sql("select 1 as one", {}, inner)
    mysql_server.restart()
    with db.with_conn() as outer, db.with_conn() as inner:
        assert db.safe_read_sql("select 2 as two", {}, inner)["two"].tolist() == [2]
    db.close()


def test_mysql_database_scopes_in_a_row_see_fresh_data_and_hold_no_locks(mysql_url, mysql_exec):
    mysql_exec("DROP TABLE IF EXISTS host_seq", "CREATE TABLE host_seq (v INT)", "INSERT INTO host_seq VALUES (1)")
    db = MysqlDatabase(mysql_url)
    read = "select v from host_seq order by v"
    with db.with_conn() as conn:
        assert db.safe_read_sql(read, {}, conn)["v"].tolist() == [1]
    # another session changes the table, even its definition, between two scopes
    mysql_exec("SET SESSION lock_wait_timeout = 2", "ALTER TABLE host_seq ADD COLUMN w INT",
               "INSERT INTO host_seq (v) VALUES (2)")
    with db.with_conn() as conn:
        assert db.safe_read_sql(read, {}, conn)["v"].tolist() == [1, 2]
    db.close()


def test_mysql_database_writes_persist_only_when_committed(mysql_url, mysql_exec):
    import sqlalchemy

    mysql_exec("DROP TABLE IF EXISTS host_w", "CREATE TABLE host_w (v INT)")
    db = MysqlDatabase(mysql_url)
    insert = sqlalchemy.text("INSERT INTO host_w VALUES (:v)")
    for v, commit in [(1, False), (2, True), (3, False)]:
        with db.with_conn() as conn:  # after a read, on the connection the scope before used
            db.safe_read_sql("select v from host_w", {}, conn)
            conn.execute(insert, {"v": v})
            if commit:
                conn.commit()
        with db.with_conn() as conn:
            seen = db.safe_read_sql("select v from host_w", {}, conn)["v"].tolist()
    assert seen == [2]
    assert [tuple(r) for r in mysql_exec("SELECT v FROM host_w")] == [(2,)]
    db.close()


COUNT = "must be an int from {} to 9223372036854775807, not {}"
WITH_LIMIT = "must be a number of seconds above 0 and at most 31536000"
NO_LIMIT_OK = "must be a number of seconds above 0, or None (no time-out)"


@pytest.mark.parametrize("kwargs, error, message", [
    ({"url": "sqlite://"}, ValueError, "url must name a MySQL server through PyMySQL, such as "
                                       "'mysql+pymysql://user:password@127.0.0.1:3306/db', not 'sqlite://'"),
    ({"url": "mysql://u:secret@h/db"}, ValueError, "not 'mysql://u:***@h/db'"),
    ({"url": b"mysql+pymysql://h/db"}, TypeError, "url must be a str or an SQLAlchemy URL, not bytes"),
    ({"connect_timeout": "x"}, TypeError, f"connect_timeout {WITH_LIMIT}, not 'x'"),
    ({"connect_timeout": None}, TypeError, f"connect_timeout {WITH_LIMIT}, not None"),
    ({"connect_timeout": 0}, ValueError, f"connect_timeout {WITH_LIMIT}, not 0"),
    ({"connect_timeout": math.inf}, ValueError, f"connect_timeout {WITH_LIMIT}, not inf"),
    ({"connect_timeout": 31536001}, ValueError, f"connect_timeout {WITH_LIMIT}, not 31536001"),
    ({"read_timeout": True}, TypeError, f"read_timeout {NO_LIMIT_OK}, not True"),
    ({"read_timeout": math.nan}, ValueError, f"read_timeout {NO_LIMIT_OK}, not nan"),
    ({"read_timeout": "60"}, TypeError, f"read_timeout {NO_LIMIT_OK}, not '60'"),
    ({"write_timeout": -1}, ValueError, f"write_timeout {NO_LIMIT_OK}, not -1"),
    ({"write_timeout": -math.inf}, ValueError, f"write_timeout {NO_LIMIT_OK}, not -inf"),
    ({"pool_timeout": math.inf}, ValueError, f"pool_timeout {WITH_LIMIT}, not inf"),
    ({"pool_timeout": 1e10}, ValueError, f"pool_timeout {WITH_LIMIT}, not 10000000000.0"),
    ({"pool_timeout": None}, TypeError, f"pool_timeout {WITH_LIMIT}, not None"),
    ({"pool_size": 0}, ValueError, "pool_size " + COUNT.format(1, 0)),
    ({"pool_size": 2**70}, ValueError, "pool_size " + COUNT.format(1, 2**70)),
    ({"max_overflow": 2**63}, ValueError, "max_overflow " + COUNT.format(0, 2**63)),
    ({"max_overflow": -1}, ValueError, "max_overflow " + COUNT.format(0, -1)),
    ({"max_overflow": 1.5}, TypeError, "max_overflow " + COUNT.format(0, "float")),
])
def test_arguments_are_checked_at_construction(mysql_url, kwargs, error, message):
    args = {"url": mysql_url, **kwargs}
    with pytest.raises(error) as exc:
        MysqlDatabase(**args)
    assert str(exc.value).startswith("MysqlDatabase: ") and message in str(exc.value)


@pytest.mark.parametrize("kwargs", [
    {"connect_timeout": 1.5, "read_timeout": None, "write_timeout": None, "pool_size": 1, "max_overflow": 0,
     "pool_timeout": 0.1},
    # any real number; from a billion seconds on, inf included, no time-out (the socket layer takes no such value)
    {"connect_timeout": Decimal("2.5"), "read_timeout": Fraction(7, 2), "write_timeout": 1e10,
     "pool_timeout": 31536000},
    {"connect_timeout": 31536000, "read_timeout": math.inf, "write_timeout": 2**80, "max_overflow": 2**62},
])
def test_accepted_arguments(mysql_url, kwargs):
    db = MysqlDatabase(sqlalchemy.engine.make_url(mysql_url), **kwargs)
    with db.with_conn() as conn:
        assert db.safe_read_sql("select 1 as one", {}, conn)["one"].tolist() == [1]
    db.close()
