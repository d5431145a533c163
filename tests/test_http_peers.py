"""Platform requests (`util.http`, `tavic.http`) against misbehaving peers:
redirects to another origin, replies that trickle in, and the connections each
request leaves behind; and the time-out and deadline settings they read."""

import contextlib
import json
import math
import socketserver
import threading
import time

import pytest
import requests

from _httpserver import RecordingHTTPServer, open_ends, settled_ends
from vexo_data_api import util
from vexo_data_api._service import tavic

TOKEN = "tok-3f9a-secret"
HTTP = [util.http, tavic.http]


def ok(data):
    return {"code": 0, "data": data}


@pytest.fixture
def other_server():
    """A second recording server: another port of the same host."""
    server = RecordingHTTPServer().start()
    try:
        yield server
    finally:
        server.stop()


# ----------------------------------------------------------------- redirects

@pytest.mark.parametrize("http", HTTP)
@pytest.mark.parametrize("status, post_data", [(301, None), (302, None), (303, {"a": 1}), (307, {"a": 1}),
                                               (308, None)])
@pytest.mark.parametrize("location", ["{other}/steal", "//127.0.0.1:{other_port}/steal", "http://localhost:{port}/p"])
def test_redirect_to_another_origin_is_refused(http_server, other_server, http, status, post_data, location):
    port, other_port = http_server.server_address[1], other_server.server_address[1]
    target = location.format(other=other_server.url, other_port=other_port, port=port)
    http_server.route("GET" if post_data is None else "POST", "/p", status=status, headers={"Location": target})
    other_server.route("GET", "/steal", json=ok("stolen"))
    with pytest.raises(Exception) as exc:
        http(http_server.url + "/p", post_data, {"token": TOKEN})
    origin = "http://localhost:%d" % port if "localhost" in location else "http://127.0.0.1:%d" % other_port
    assert type(exc.value) is Exception
    assert exc.value.args == (f"refused a redirect to another origin: {origin}",)
    assert other_server.requests == [] and len(http_server.requests) == 1  # "localhost" is this very server
    assert TOKEN not in str(exc.value)


@pytest.mark.parametrize("http", HTTP)
def test_redirect_within_the_origin_is_followed_with_the_headers(http_server, http):
    http_server.route("GET", "/p", status=302, headers={"Location": "/moved"})
    http_server.route("GET", "/moved", status=307, headers={"Location": http_server.url + "/final"})
    http_server.route("GET", "/final", json=ok([1]))
    assert http(http_server.url + "/p", None, {"token": TOKEN}) == [1]
    assert [(r.path, r.headers["token"]) for r in http_server.requests] == [
        ("/p", TOKEN), ("/moved", TOKEN), ("/final", TOKEN)]


# A write (a request with a body) redirected within the origin: requests would
# resend it after a 301 or 302 as a GET without its body, which the platform may
# answer with code 0 as if the write were done. (status, what the target gets,
# what the call gives)
WRITES = {
    301: (None, "refused"),
    302: (None, "refused"),
    303: (("GET", b""), "read"),  # "see other": the write was handled, its result is elsewhere
    307: (("POST", b'{"k": 1}'), "written"),
    308: (("POST", b'{"k": 1}'), "written"),
}


@pytest.mark.parametrize("http", HTTP)
@pytest.mark.parametrize("status", WRITES)
def test_a_write_is_never_resent_without_its_body(http_server, http, status):
    http_server.route("POST", "/w", status=status, headers={"Location": "/moved?key=" + TOKEN})
    http_server.route("POST", "/moved", json=ok("written"))
    http_server.route("GET", "/moved", json=ok("read"))
    target, outcome = WRITES[status]
    url = http_server.url + "/w"
    if outcome == "refused":
        with pytest.raises(Exception) as exc:
            http(url, {"k": 1}, {"token": TOKEN})
        assert type(exc.value) is Exception
        assert exc.value.args == (f"refused a {status} redirect of a request with a body, which would be resent "
                                  f"without it: {http_server.url}/moved?key=***",)
        assert exc.value.__notes__ == [f"the failed request: POST {url}"]
    else:
        assert http(url, {"k": 1}, {"token": TOKEN}) == outcome
    assert [(r.method, r.path) for r in http_server.requests[:1]] == [("POST", "/w")]
    assert [(r.method, r.body) for r in http_server.requests[1:]] == ([target] if target else [])


# ----------------------------------------------------------------- deadline

class DripServer(socketserver.ThreadingTCPServer):
    """Answers every connection one byte at a time, `gap` seconds apart (at most
    `limit` bytes): the status line and headers, or only the body."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, headers_too, gap=0.1, limit=200):
        body = b'{"code": 0, "data": 1}' + b" " * 400
        head = b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
        self.reply, self.sent_at_once, self.gap, self.limit = head + body, 0 if headers_too else len(head), gap, limit
        super().__init__(("127.0.0.1", 0), self.Handler)

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            srv = self.server
            self.request.recv(65536)
            try:
                self.request.sendall(srv.reply[:srv.sent_at_once])
                for i in range(srv.sent_at_once, min(len(srv.reply), srv.sent_at_once + srv.limit)):
                    time.sleep(srv.gap)
                    self.request.sendall(srv.reply[i:i + 1])
            except OSError:  # the client gave up
                pass


@contextlib.contextmanager
def dripping(headers_too, gap=0.1, limit=200):
    server = DripServer(headers_too, gap, limit)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:%d" % server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


@pytest.fixture(params=[True, False], ids=["headers", "body"])
def drip(request):
    with dripping(headers_too=request.param) as url:
        yield url


@pytest.mark.parametrize("http", HTTP)
def test_trickling_reply_ends_at_the_deadline(drip, http, monkeypatch):
    monkeypatch.setattr(util, "TIMEOUT", (1, 1))  # no single read waits that long
    monkeypatch.setattr(util, "DEADLINE", 1)
    started = time.monotonic()
    with pytest.raises(requests.exceptions.Timeout) as exc:
        http(drip + "/p", None, {"token": TOKEN})
    assert 1 <= time.monotonic() - started < 10  # the deadline, not the 20 s reply
    assert str(exc.value) == "no complete reply within the deadline of 1 s"


@pytest.mark.parametrize("http", HTTP)
@pytest.mark.parametrize("stalls", ["headers", "body"])
def test_a_reply_that_stalls_times_out_whichever_part_stalls(http, stalls, monkeypatch):
    monkeypatch.setattr(util, "TIMEOUT", (1, 0.1))  # each byte comes 0.5 s after the last
    with dripping(headers_too=stalls == "headers", gap=0.5, limit=5) as url:
        with pytest.raises(requests.exceptions.Timeout) as exc:
            http(url + "/p", None, {"token": TOKEN})
    assert type(exc.value) is requests.exceptions.ReadTimeout
    # requests' own text: its ReadTimeout's, or that of its ConnectionError where the body stalls
    assert str(exc.value).startswith("HTTPConnectionPool(host='127.0.0.1', port=")
    assert str(exc.value).endswith("Read timed out. (read timeout=0.1)" if stalls == "headers" else "Read timed out.")
    if stalls == "body":
        assert type(exc.value.__context__) is requests.exceptions.ConnectionError
        assert exc.value.args == exc.value.__context__.args


def through_proxy(monkeypatch, proxy):
    """Requests to the platform go through `proxy`, as the environment's proxy settings say."""
    for name in ("NO_PROXY", "no_proxy", "http_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HTTP_PROXY", proxy)
    return "http://platform.invalid/p"


@pytest.mark.parametrize("http", HTTP)
def test_requests_through_a_proxy_close_their_connections_and_keep_the_deadline(keep_alive_server, http,
                                                                                monkeypatch):
    keep_alive_server.route("GET", "/p", json=ok(1))
    url = through_proxy(monkeypatch, keep_alive_server.url)
    for _ in range(5):
        assert http(url, None, {"token": TOKEN}) == 1
    assert [r.path for r in keep_alive_server.requests] == [url] * 5  # the proxy got them
    assert settled_ends(keep_alive_server.server_address[1]) == (0, 0)
    with dripping(headers_too=True) as drip:
        url = through_proxy(monkeypatch, drip)
        monkeypatch.setattr(util, "TIMEOUT", (1, 1))
        monkeypatch.setattr(util, "DEADLINE", 1)
        started = time.monotonic()
        with pytest.raises(requests.exceptions.Timeout):
            http(url, None, {"token": TOKEN})
        assert 1 <= time.monotonic() - started < 10  # the deadline, not the 20 s reply


def test_deadline_is_read_at_call_time(monkeypatch):
    with dripping(headers_too=True, gap=0.001, limit=10_000) as url:  # the whole reply in about 0.5 s
        monkeypatch.setattr(util, "DEADLINE", 0.2)
        with pytest.raises(requests.exceptions.Timeout):
            util.http(url + "/p")
        monkeypatch.setattr(util, "DEADLINE", 30)
        assert util.http(url + "/p") == 1


def test_requests_leave_the_librarys_shared_setup_alone(http_server):
    import urllib3.poolmanager

    before = dict(urllib3.poolmanager.pool_classes_by_scheme)
    http_server.route("GET", "/p", json=ok(1))
    for _ in range(3):
        assert util.http(http_server.url + "/p") == 1 and tavic.http(http_server.url + "/p") == 1
    assert urllib3.poolmanager.pool_classes_by_scheme == before



# --------------------------------------------------------------- connections

# outcome: (route for GET /p, extra routes, what the call gives: a value or an exception type)
OUTCOMES = {
    "ok": (dict(json=ok(1)), {}, 1),
    "http error": (dict(status=500, json=ok(1)), {}, Exception),
    "error code": (dict(json={"code": 1, "msg": "denied"}), {}, Exception),
    "not json": (dict(body="<html>busy</html>"), {}, json.JSONDecodeError),
    "redirect chain": (dict(status=302, headers={"Location": "/moved"}),
                       {"/moved": dict(status=307, headers={"Location": "/final"}), "/final": dict(json=ok(2))}, 2),
    "deadline": (dict(json=ok(1), delay=0.2), {}, requests.exceptions.Timeout),
    "refused redirect": (dict(status=302, headers={"Location": "http://localhost:1/p"}), {}, Exception),
}


@pytest.mark.parametrize("http", HTTP)
@pytest.mark.parametrize("outcome", OUTCOMES)
def test_every_connection_is_closed_whatever_the_outcome(keep_alive_server, http, outcome, monkeypatch):
    route, others, expected = OUTCOMES[outcome]
    keep_alive_server.route("GET", "/p", **route)
    for path, other in others.items():
        keep_alive_server.route("GET", path, **other)
    monkeypatch.setattr(util, "DEADLINE", 0.01 if outcome == "deadline" else 30)
    port = keep_alive_server.server_address[1]
    assert open_ends(port) == (0, 0)
    for _ in range(100 if outcome != "deadline" else 20):
        if isinstance(expected, type):
            with pytest.raises(expected):
                http(keep_alive_server.url + "/p", None, {"token": TOKEN})
        else:
            assert http(keep_alive_server.url + "/p", None, {"token": TOKEN}) == expected
    assert open_ends(port)[0] == 0  # closed by the request itself, duplicates of the deadline's watch included
    assert settled_ends(port) == (0, 0)
    sent = len(keep_alive_server.requests)
    if outcome == "deadline":  # a loaded machine can pass the deadline before the request is out
        assert sent <= 20
    else:
        assert sent == 100 * (1 + len(others))


# ------------------------------------------------------------------ settings

TAKES = {
    "TIMEOUT": "vexo_data_api.util.TIMEOUT must be a number of seconds above 0 or None (no time-out), "
               "or a (connect, read) pair of these",
    "DEADLINE": "vexo_data_api.util.DEADLINE must be a number of seconds or None (no deadline)",
}


@pytest.mark.parametrize("http", HTTP)
@pytest.mark.parametrize("setting, value", [
    ("DEADLINE", None), ("DEADLINE", math.inf), ("DEADLINE", 1e10), ("DEADLINE", 1e300), ("DEADLINE", 0.5),
    ("TIMEOUT", None), ("TIMEOUT", (None, None)), ("TIMEOUT", math.inf), ("TIMEOUT", (1e10, math.inf)),
    ("TIMEOUT", 5), ("TIMEOUT", (None, 0.5)),
])
def test_settings_that_requests_work_with(http_server, http, setting, value, monkeypatch):
    http_server.route("GET", "/p", json=ok(1))
    monkeypatch.setattr(util, setting, value)
    assert http(http_server.url + "/p") == 1


@pytest.mark.parametrize("http", HTTP)
@pytest.mark.parametrize("setting, value, error", [
    ("DEADLINE", "5", TypeError), ("DEADLINE", [1], TypeError), ("DEADLINE", True, TypeError),
    ("DEADLINE", math.nan, ValueError),
    ("TIMEOUT", "5", TypeError), ("TIMEOUT", [10, 60], TypeError), ("TIMEOUT", (1, "5"), TypeError),
    ("TIMEOUT", False, TypeError), ("TIMEOUT", math.nan, ValueError), ("TIMEOUT", 0, ValueError),
    ("TIMEOUT", (10, -1), ValueError), ("TIMEOUT", (1,), ValueError), ("TIMEOUT", (1, 2, 3), ValueError),
])
def test_settings_refused_by_name_before_anything_is_sent(http_server, http, setting, value, error, monkeypatch):
    http_server.route("GET", "/p", json=ok(1))
    monkeypatch.setattr(util, setting, value)
    with pytest.raises(error) as exc:
        http(http_server.url + "/p")
    assert type(exc.value) is error and str(exc.value) == "%s, not %r" % (TAKES[setting], value)
    assert http_server.requests == []


@pytest.mark.parametrize("http", HTTP)
@pytest.mark.parametrize("deadline", [0, -1.5])
def test_a_deadline_already_past_times_out_before_anything_is_sent(http_server, http, deadline, monkeypatch):
    http_server.route("GET", "/p", json=ok(1))
    monkeypatch.setattr(util, "DEADLINE", deadline)
    with pytest.raises(requests.exceptions.Timeout) as exc:
        http(http_server.url + "/p")
    assert str(exc.value) == "no complete reply within the deadline of %s s" % deadline
    assert http_server.requests == []
