"""The test rig itself: the MariaDB server and its control script, the
recording HTTP server, the warnings that fail a test, and the suite against an
installed package."""

import contextlib
import datetime
import json
import os
import subprocess
import sys
import warnings
from pathlib import Path

import pandas as pd
import pymysql
import pytest
import requests
import sqlalchemy


# ------------------------------------------------------------------- MariaDB

def test_mysql_answers_and_uses_utf8mb4(mysql_engine):
    with mysql_engine.connect() as conn:
        assert conn.exec_driver_sql("SELECT 1").scalar() == 1
        row = conn.exec_driver_sql(
            "SELECT DATABASE(), @@character_set_server, @@collation_server").one()
    assert tuple(row) == ("vexo_test", "utf8mb4", "utf8mb4_general_ci")


def test_mysql_table_round_trip_through_pandas(mysql_exec, mysql_engine):
    rows = [
        {"code": "600000", "name": "浦发银行", "day": datetime.date(2024, 1, 2), "close": "7.05"},
        {"code": "000001", "name": "平安银行 100%", "day": datetime.date(2024, 1, 3), "close": "9.21"},
    ]
    mysql_exec(
        "DROP DATABASE IF EXISTS rig_quotes",
        "CREATE DATABASE rig_quotes CHARACTER SET utf8mb4",
        "CREATE TABLE rig_quotes.daily (code VARCHAR(16), name VARCHAR(64), "
        "day DATE, close DECIMAL(10, 2))",
        ("INSERT INTO rig_quotes.daily VALUES (:code, :name, :day, :close)", rows),
    )
    # raw statements are sent as they are: '%' and ':' need no escaping
    assert mysql_exec("SELECT '50%', '09:30:00'") == [("50%", "09:30:00")]

    frame = pd.read_sql(
        sqlalchemy.text("SELECT code, name, day, close FROM rig_quotes.daily ORDER BY day"),
        mysql_engine)
    assert frame["code"].tolist() == ["600000", "000001"]
    assert frame["name"].tolist() == ["浦发银行", "平安银行 100%"]
    assert frame["day"].tolist() == [datetime.date(2024, 1, 2), datetime.date(2024, 1, 3)]
    assert frame["close"].tolist() == [7.05, 9.21]  # read_sql coerces DECIMAL to float
    mysql_exec("DROP DATABASE rig_quotes")


def _connect(url, timeout):
    u = sqlalchemy.engine.make_url(url)
    return pymysql.connect(host=u.host, port=u.port, user=u.username, password=u.password,
                           database=u.database, connect_timeout=timeout,
                           read_timeout=timeout, write_timeout=timeout)


def _thread_states(directory):
    """The scheduler state of each thread of the server (T: stopped)."""
    pid = Path(directory, "mysqld.pid").read_text().strip()
    states = []
    for stat in Path("/proc", pid, "task").glob("*/stat"):
        with contextlib.suppress(FileNotFoundError):  # a thread that just ended
            states.append(stat.read_text().rpartition(") ")[2].split()[0])
    return states


def test_mysql_server_pause_resume_and_restart(mysql_server, mysql_exec):
    mysql_exec("DROP DATABASE IF EXISTS rig_restart",
               "CREATE DATABASE rig_restart",
               "CREATE TABLE rig_restart.t (v INT)",
               "INSERT INTO rig_restart.t VALUES (42)")

    with mysql_server.paused():
        # every thread has stopped when pause returns: one still running would answer
        assert set(_thread_states(mysql_server.dir)) == {"T"}
        with pytest.raises(pymysql.err.OperationalError):
            _connect(mysql_server.url, timeout=1).close()
    assert "T" not in _thread_states(mysql_server.dir)
    conn = _connect(mysql_server.url, timeout=5)
    conn.close()

    mysql_server.restart()  # same port, same data, same URL
    conn = _connect(mysql_server.url, timeout=5)
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT v FROM rig_restart.t")
            assert cur.fetchall() == ((42,),)
    finally:
        conn.close()
    mysql_exec("DROP DATABASE rig_restart")


# ---------------------------------------------------------------------- HTTP

@pytest.mark.parametrize("method, path, kwargs, want_json, want_headers", [
    ("GET", "/api/quote?code=600000&day=2024-01-02", {"headers": {"X-Token": "abc"}},
     None, {"x-token": "abc"}),
    ("POST", "/api/chart/save", {"json": {"title": "日线", "values": [1, 2.5, None]},
                                 "headers": {"Authorization": "Bearer t"}},
     {"title": "日线", "values": [1, 2.5, None]},
     {"Authorization": "Bearer t", "content-type": "application/json"}),
])
def test_http_records_requests(http_server, method, path, kwargs, want_json, want_headers):
    http_server.route(method, path.split("?")[0], json={"code": 0, "data": "好"})
    resp = requests.request(method, http_server.url + path, timeout=5, **kwargs)
    assert resp.status_code == 200
    assert resp.json() == {"code": 0, "data": "好"}
    assert "好".encode() in resp.content  # UTF-8, not \u escapes

    [rec] = http_server.requests
    assert (rec.method, rec.path) == (method, path)
    assert rec.json == want_json
    if want_json is not None:
        assert json.loads(rec.body) == want_json
    else:
        assert rec.body == b""
    for name, value in want_headers.items():
        assert rec.headers[name] == value
    assert http_server.requests_to(path.split("?")[0], method) == [rec]


@pytest.mark.parametrize("route, want_status, want_text, want_type", [
    ({"status": 500, "json": {"code": 500, "msg": "boom"}}, 500,
     '{"code": 500, "msg": "boom"}', "application/json"),
    ({"body": "<html>维护中</html>", "status": 503, "headers": {"Content-Type": "text/html"}},
     503, "<html>维护中</html>", "text/html"),
    ({"json": lambda rec: (201, {"echo": rec.json, "q": rec.query})}, 201,
     '{"echo": {"k": "v"}, "q": {"a": ["1"]}}', "application/json"),
    (None, 404, '{"code": 404, "msg": "no route"}', "application/json"),
])
def test_http_answers_from_routes(http_server, route, want_status, want_text, want_type):
    if route is not None:
        http_server.route("post", "/r", **route)
    resp = requests.post(http_server.url + "/r?a=1", json={"k": "v"}, timeout=5)
    assert resp.status_code == want_status
    assert resp.content.decode("utf-8") == want_text
    assert resp.headers["Content-Type"].startswith(want_type)
    assert len(http_server.requests) == 1
    assert http_server.errors == []


def test_http_delayed_route_times_out_client(http_server):
    http_server.route("GET", "/slow", json={"code": 0}, delay=10)
    http_server.route("GET", "/fast", json={"code": 0})
    with pytest.raises(requests.exceptions.Timeout):
        requests.get(http_server.url + "/slow", timeout=0.2)
    # the server keeps answering other requests while the slow one sleeps
    assert requests.get(http_server.url + "/fast", timeout=5).json() == {"code": 0}


# ------------------------------------------------------------------ warnings

STRICT = os.environ.get("VEXO_STRICT_WARNINGS", "") == "1"


@pytest.mark.parametrize("category, module, passes", [
    (DeprecationWarning, "dateutil.tz.tz", True),        # a library's own call of the standard library
    (DeprecationWarning, "matplotlib._mathtext", True),  # or of another library
    (DeprecationWarning, "sqlalchemy", True),
    (DeprecationWarning, "pandasx", False),              # a name that only begins like one
    (DeprecationWarning, "vexo_data_api.chart", False),
    (DeprecationWarning, "test_rig", False),
    (DeprecationWarning, "importlib._bootstrap", False),  # where a module body's warnings land
    (FutureWarning, "pandas.core.frame", False),
    (UserWarning, "matplotlib.axes._base", False),
])
def test_only_dependency_deprecations_pass_and_only_outside_strict_mode(category, module, passes):
    def warn():
        warnings.warn_explicit("deprecated", category, "lib.py", 1, module=module)

    if passes and not STRICT:
        warn()
    else:
        with pytest.raises(category):
            warn()


# ------------------------------------------------------- an installed package

# Skipped whole (pytest's exit status 5: no test ran); under CI=true every test errs.
@pytest.mark.parametrize("ci, returncode, outcome", [("", 5, "1 skipped in"), ("true", 1, " errors in")])
def test_toolkit_tests_without_native_modules(tmp_path, ci, returncode, outcome):
    # What a wheel installs: the package without the _native folder of the toolkit's test module.
    package = tmp_path / "vexo_data_api"
    package.mkdir()
    (package / "__init__.py").write_text("")
    env = dict(os.environ, PYTHONPATH=str(tmp_path), CI=ci)
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(Path(__file__).with_name("test_toolkit.py"))],
        cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    assert (proc.returncode, outcome in proc.stdout) == (returncode, True), proc.stdout + proc.stderr
    assert "ModuleNotFoundError" not in proc.stdout
