"""Shared fixtures: a real MariaDB server, a recording local HTTP server, and
Matplotlib on the Agg backend.

MariaDB: the test command normally starts a server with
``scripts/mysql-test-server start DIR`` and exports ``VEXO_TEST_MYSQL_URL``
(and ``VEXO_TEST_MYSQL_DIR``). Outside CI, when the URL is absent, the session
starts its own server and stops it at the end. Under ``CI=true`` a missing
server fails the run.
"""

import os
import sys
import warnings

# A dependency's deprecation of its own (a library's call of another, attributed to the
# calling library's module) is the library's to fix: outside strict mode it passes. Any
# other warning fails, the package's own calls included (pandas and matplotlib attribute
# theirs to the caller). The CI lines run in strict mode, where every warning fails.
DEPENDENCY_MODULES = ("numpy", "pandas", "matplotlib", "mpl_toolkits", "pydantic", "pydantic_core", "pyparsing",
                      "dateutil", "sqlalchemy", "pymysql", "requests", "urllib3")
DEPENDENCY_DEPRECATIONS = rf"({'|'.join(DEPENDENCY_MODULES)})(\.|$)"
STRICT_WARNINGS = os.environ.get("VEXO_STRICT_WARNINGS", "") == "1"
if not STRICT_WARNINGS:  # for the imports here (matplotlib's parses with pyparsing); the tests: pytest_configure
    warnings.filterwarnings("ignore", category=DeprecationWarning, module=DEPENDENCY_DEPRECATIONS)

import matplotlib  # noqa: E402

matplotlib.use("Agg")
os.environ.setdefault("MPLBACKEND", "Agg")  # for subprocesses too

import contextlib  # noqa: E402
import importlib.metadata  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
from pathlib import Path  # noqa: E402

import pytest  # noqa: E402

from _httpserver import RecordingHTTPServer  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
SERVER_SCRIPT = ROOT / "scripts" / "mysql-test-server"


def _release(distribution):
    return tuple(int(part) for part in importlib.metadata.version(distribution).split(".")[:2])


def pytest_configure(config):
    if not STRICT_WARNINGS:
        config.addinivalue_line("filterwarnings", f"ignore::DeprecationWarning:{DEPENDENCY_DEPRECATIONS}")
    # pandas 2 itself (resample, Timedelta) uses numpy's generic timedelta unit,
    # which numpy 2.5 deprecates; pandas 3 does not, and there the warning stays an error.
    if _release("pandas") < (3, 0) and _release("numpy") >= (2, 5):
        config.addinivalue_line(
            "filterwarnings", "ignore:The 'generic' unit for NumPy timedelta is deprecated:DeprecationWarning")


# ---------------------------------------------------------------- matplotlib

@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt = sys.modules.get("matplotlib.pyplot")
    if plt is not None:
        plt.close("all")


# ------------------------------------------------------------------- MariaDB

def _run_server_script(command, directory, timeout=900):
    proc = subprocess.run(
        [str(SERVER_SCRIPT), command, str(directory)],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout,
    )
    if proc.returncode != 0:
        raise RuntimeError(
            f"mysql-test-server {command} {directory} failed ({proc.returncode}):\n"
            f"{proc.stderr}{proc.stdout}")
    return proc.stdout.strip()


@pytest.fixture(scope="session")
def _mysql_session():
    """(url, dir) of the session's MariaDB server; dir may be None."""
    url = os.environ.get("VEXO_TEST_MYSQL_URL", "").strip()
    directory = os.environ.get("VEXO_TEST_MYSQL_DIR", "").strip() or None
    if url:
        yield url, directory
        return
    if os.environ.get("CI", "").lower() == "true":
        pytest.fail(
            "VEXO_TEST_MYSQL_URL is not set: under CI=true the test command must start "
            "a MariaDB server (scripts/mysql-test-server start DIR) and export its URL",
            pytrace=False)
    directory = tempfile.mkdtemp(prefix="vexo-mysql-")
    try:
        url = _run_server_script("start", directory)
    except Exception as exc:
        with contextlib.suppress(Exception):
            _run_server_script("stop", directory)
        pytest.fail(f"could not start a MariaDB test server: {exc}", pytrace=False)
    try:
        yield url, directory
    finally:
        with contextlib.suppress(Exception):
            _run_server_script("stop", directory)
        shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture(scope="session")
def mysql_url(_mysql_session):
    """SQLAlchemy URL of the test server (database ``vexo_test``; the user may
    create other databases)."""
    return _mysql_session[0]


@pytest.fixture(scope="session")
def mysql_server_dir(_mysql_session):
    """Directory of the running server, for ``scripts/mysql-test-server
    pause|resume|restart DIR``."""
    directory = _mysql_session[1]
    if not directory:
        pytest.fail("VEXO_TEST_MYSQL_DIR is not set: this test needs to control the "
                    "MariaDB server (pause/resume/restart)", pytrace=False)
    return directory


class MySQLServerControl:
    """Pause, resume or restart the session's server. Use ``with ctl.paused():``
    so that the server answers again even when the test fails."""

    def __init__(self, directory, url):
        self.dir = directory
        self.url = url
        self.is_paused = False

    def pause(self):
        _run_server_script("pause", self.dir, timeout=30)
        self.is_paused = True

    def resume(self):
        _run_server_script("resume", self.dir, timeout=30)
        self.is_paused = False

    def restart(self):
        url = _run_server_script("restart", self.dir, timeout=120)
        assert url == self.url, f"restart changed the URL: {url!r} != {self.url!r}"

    @contextlib.contextmanager
    def paused(self):
        self.pause()
        try:
            yield self
        finally:
            self.resume()


@pytest.fixture
def mysql_server(mysql_server_dir, mysql_url):
    """Control of the server (``.pause()``, ``.resume()``, ``.paused()``,
    ``.restart()``, ``.dir``, ``.url``); a paused server is resumed at teardown."""
    ctl = MySQLServerControl(mysql_server_dir, mysql_url)
    yield ctl
    if ctl.is_paused:
        ctl.resume()


@pytest.fixture(scope="session")
def mysql_engine(mysql_url):
    import sqlalchemy

    engine = sqlalchemy.create_engine(mysql_url, pool_pre_ping=True)
    yield engine
    engine.dispose()


@pytest.fixture
def mysql_exec(mysql_engine):
    """``mysql_exec(*statements)`` runs the statements in one transaction
    (``engine.begin()``) and returns the rows of the last one (None when it
    returns no rows).

    A statement is either raw SQL (sent as is: no parameter parsing, so ``%``
    and ``:`` are literal) or a pair ``(sql, params)`` with ``:name``
    parameters, where ``params`` is a dict or a list of dicts (executemany).
    A single list of statements is accepted too.
    """
    import sqlalchemy

    def run(*statements):
        if len(statements) == 1 and isinstance(statements[0], list):
            statements = tuple(statements[0])
        rows = None
        with mysql_engine.begin() as conn:
            for stmt in statements:
                if isinstance(stmt, tuple):
                    sql, params = stmt
                    result = conn.execute(sqlalchemy.text(sql), params)
                else:
                    result = conn.exec_driver_sql(
                        stmt, execution_options={"no_parameters": True})
                rows = result.fetchall() if result.returns_rows else None
        return rows

    return run


# ------------------------------------------------------------- configuration

@pytest.fixture
def config():
    """The package's live configuration dict; whatever a test configures is
    undone afterwards."""
    from vexo_data_api import api

    cfg = api._GLOBAL_VAR
    saved = dict(cfg)
    yield cfg
    cfg.clear()
    cfg.update(saved)


# --------------------------------------------------- modules as main program

# The interpreter cannot run an extension module with -m (runpy asks the loader
# for a code object): load the library under the name __main__ directly, then
# dump the named module attributes as JSON (repr for what JSON cannot hold).
_MAIN_HARNESS = r"""
import ctypes, importlib.machinery, importlib.util, json, sys
name, attrs = sys.argv[1], sys.argv[2:]
path = importlib.util.find_spec(name).origin
lib = ctypes.PyDLL(path)
init = getattr(lib, "PyInit_" + name.rpartition(".")[2])
init.restype = ctypes.c_void_p
moddef = init()
api = ctypes.pythonapi
api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
spec = importlib.machinery.ModuleSpec("__main__", None, origin=path)
mod = api.PyModule_FromDefAndSpec2(moddef, spec, sys.api_version)
assert api.PyModule_ExecDef(mod, moddef) == 0
print(json.dumps({a: getattr(mod, a) for a in attrs}, default=repr, ensure_ascii=False))
"""


@pytest.fixture
def run_as_main():
    """``run_as_main("vexo_data_api._mychart.brevlo", "data")`` runs the module
    body as the main program in a child interpreter; returns (the lines it
    printed, {attribute: value})."""
    import json

    def run(module, *attrs):
        import vexo_data_api

        env = dict(os.environ, PYTHONIOENCODING="utf-8")
        root = str(Path(vexo_data_api.__file__).resolve().parents[1])
        env["PYTHONPATH"] = os.pathsep.join(p for p in [root, env.get("PYTHONPATH")] if p)
        proc = subprocess.run([sys.executable, "-c", _MAIN_HARNESS, module, *attrs], capture_output=True,
                              encoding="utf-8", env=env, timeout=120)
        assert proc.returncode == 0, proc.stderr
        *printed, dump = proc.stdout.splitlines()
        return printed, json.loads(dump)

    return run


# ---------------------------------------------------------------------- HTTP

@pytest.fixture
def http_server():
    """A real HTTP server on 127.0.0.1 (see ``tests/_httpserver.py``):
    ``.url``, ``.route(method, path, status=200, json=..., body=None,
    delay=0.0, headers=None)``, ``.requests``."""
    server = RecordingHTTPServer().start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def keep_alive_server():
    """A recording server that keeps each connection open for further requests."""
    server = RecordingHTTPServer(keep_alive=True).start()
    try:
        yield server
    finally:
        server.stop()
