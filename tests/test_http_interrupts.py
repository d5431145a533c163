"""Platform requests and the exceptions that interrupt them, each in a fresh
process: a first import of requests broken off at one of its submodules leaves
later requests working, and an exception raised while a failed reply is closed,
or while the request's connections are, comes out of the call."""

import json
import socket
import subprocess
import sys

import pytest

from _httpserver import RecordingHTTPServer

# The first request imports requests; `argv[2]` raises there the first time it is imported.
BROKEN_IMPORT = r"""
import importlib.abc, json, sys

class Interrupted(Exception):
    pass

class BreakOnce(importlib.abc.MetaPathFinder):
    broken = False

    def find_spec(self, name, path, target=None):
        if name == sys.argv[2] and not BreakOnce.broken:
            BreakOnce.broken = True
            raise Interrupted(name)

sys.meta_path.insert(0, BreakOnce())
from vexo_data_api import auto, util
from vexo_data_api.api import configure
from vexo_data_api._service.tavic import ParamTavicdata, ServiceTavicHttp

url = sys.argv[1]
configure(url=url, headers={"token": "t"})
try:
    util.http(url + "/ok")
    first = "no interruption"
except Interrupted:
    first = "interrupted"


def failed():
    try:
        util.http(url + "/down")
    except Exception as e:
        return (type(e).__name__, list(e.args), e.__notes__)


print(json.dumps({
    "first": first,
    "util.http": util.http(url + "/ok"),
    "fetch": ServiceTavicHttp(url, {}).get_data(ParamTavicdata(morvik_id="ID000001"))["value"].tolist(),
    "client": auto.graph_query("/a"),
    "failed": failed(),
}))
"""


@pytest.fixture(scope="module")
def platform():
    server = RecordingHTTPServer().start()
    server.route("GET", "/ok", json={"code": 0, "data": 1})
    server.route("GET", "/down", status=503, body="down")
    server.route("POST", "/dataapi/tavic", json={"code": 0, "data": [{"date": "2024-01-02", "value": 2}]})
    server.route("POST", "/graphcenter2/query", json={"code": 0, "data": ["g"]})
    try:
        yield server
    finally:
        server.stop()


@pytest.mark.parametrize("submodule", ["requests.utils", "requests.models", "requests.adapters",
                                       "requests.sessions", "requests.api"])
def test_requests_work_after_their_first_import_was_broken_off(platform, submodule):
    run = subprocess.run([sys.executable, "-c", BROKEN_IMPORT, platform.url, submodule], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == {
        "first": "interrupted", "util.http": 1, "fetch": [2.0], "client": ["g"],
        "failed": ["Exception", [503], [f"the failed request: GET {platform.url}/down\nits reply: 'down'"]]}


# A profile hook raises `argv[3]` at the first call of `argv[2]` (module file,
# function) during a request of `argv[1]`: where a signal's handler would raise,
# but every time.
RAISED_IN_CLEANUP = r"""
import json, sys
from vexo_data_api import util

class Mine(Exception):
    pass

url, (file, function), raised = sys.argv[1], sys.argv[2].split(":"), sys.argv[3]
kind = {"Mine": Mine, "KeyboardInterrupt": KeyboardInterrupt}[raised]


def hook(frame, event, arg):
    if event == "call" and frame.f_code.co_name == function and frame.f_code.co_filename.endswith(file):
        sys.setprofile(None)
        raise kind()


sys.setprofile(hook)
try:
    util.http(url)
    out = {"came out": None}
except BaseException as e:
    context = e.__context__
    out = {"came out": type(e).__name__, "context": type(context).__name__ if context else None}
sys.setprofile(None)
print(json.dumps(out))
"""


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("route, where, raised, context", [
    # The stream of a reply that failed by its status is closed by the request,
    # not by the I/O finaliser, which clears what its close raises.
    ("/down", "urllib3/response.py:close", "Mine", None),
    ("/down", "urllib3/response.py:close", "KeyboardInterrupt", None),
    # The connections and the session of a failed request are closed while its
    # error is being handled: an error raised there has it as context.
    ("/refused", "requests/sessions.py:close", "Mine", "ConnectionError"),
], ids=["reply closed, own exception", "reply closed, Ctrl-C", "session closed after a refused connection"])
def test_an_exception_raised_while_a_failed_request_closes_comes_out(platform, route, where, raised, context):
    url = f"http://127.0.0.1:{closed_port()}/p" if route == "/refused" else platform.url + route
    run = subprocess.run([sys.executable, "-c", RAISED_IN_CLEANUP, url, where, raised], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == {"came out": raised, "context": context}
