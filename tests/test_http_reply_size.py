"""The size limit of a platform reply (`util.MAX_REPLY_BYTES`), through both
`http` functions: bodies counted once decompressed while they are read, bodies
that never end, and the connections each refused reply leaves behind."""

import contextlib
import gzip
import json
import socketserver
import threading
import time
import zlib

import numpy as np
import pytest
import requests

from _httpserver import settled_ends
from vexo_data_api import util
from vexo_data_api._service import tavic

HTTP = [util.http, tavic.http]
LIMIT = 1000


def too_large(limit):
    return "the reply exceeds the limit of %d bytes set by vexo_data_api.util.MAX_REPLY_BYTES" % limit


def padded(size, data=1):
    """The JSON envelope of `data`, padded with spaces to `size` bytes."""
    text = json.dumps({"code": 0, "data": data}).encode()
    return text + b" " * (size - len(text))


@pytest.fixture(params=[False, True], ids=["close", "keep-alive"])
def server(request, http_server, keep_alive_server):
    return keep_alive_server if request.param else http_server


@pytest.fixture
def limit(monkeypatch):
    monkeypatch.setattr(util, "MAX_REPLY_BYTES", LIMIT)
    monkeypatch.setattr(util, "DEADLINE", 30)
    return LIMIT


# case: (routes: path -> route, what GET /p gives: a value or an exception)
CASES = {
    "at the limit": ({"/p": dict(body=padded(LIMIT))}, 1),
    "a byte over": ({"/p": dict(body=padded(LIMIT + 1))}, Exception(too_large(LIMIT))),
    "gzip at the limit": ({"/p": dict(body=gzip.compress(padded(LIMIT)), headers={"Content-Encoding": "gzip"})}, 1),
    "gzip over once decompressed": ({"/p": dict(body=gzip.compress(padded(50 * LIMIT)),
                                                headers={"Content-Encoding": "gzip"})}, Exception(too_large(LIMIT))),
    "deflate over once decompressed": ({"/p": dict(body=zlib.compress(padded(50 * LIMIT)),
                                                   headers={"Content-Encoding": "deflate"})},
                                       Exception(too_large(LIMIT))),
    # a failed status is refused for its status, its body unread
    "error status over the limit": ({"/p": dict(status=500, body=padded(50 * LIMIT))}, Exception(500)),
    # requests reads a redirect's body before following it
    "redirect over the limit": ({"/p": dict(status=302, headers={"Location": "/final"}, body=padded(50 * LIMIT)),
                                 "/final": dict(body=padded(LIMIT))}, Exception(too_large(LIMIT))),
    "redirect within the limit": ({"/p": dict(status=302, headers={"Location": "/final"}, body=padded(LIMIT)),
                                   "/final": dict(body=padded(LIMIT, 2))}, 2),
}


@pytest.mark.parametrize("http", HTTP)
@pytest.mark.parametrize("case", CASES)
def test_bodies_are_counted_once_decompressed(server, http, case, limit):
    routes, expected = CASES[case]
    for path, route in routes.items():
        server.route("GET", path, **route)
    if isinstance(expected, Exception):
        with pytest.raises(Exception) as exc:
            http(server.url + "/p", None, {"token": "t"})
        assert type(exc.value) is Exception and exc.value.args == expected.args
    else:
        assert http(server.url + "/p", None, {"token": "t"}) == expected
    assert settled_ends(server.server_address[1]) == (0, 0)


class EndlessServer(socketserver.ThreadingTCPServer):
    """Answers 200 with a body that does not end: without a length (HTTP/1.0)
    or in chunks (HTTP/1.1). Stops when the client goes, or after `most` bytes."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, chunked, most=64 << 20):
        self.chunked, self.most, self.sent = chunked, most, 0
        super().__init__(("127.0.0.1", 0), self.Handler)

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            srv, block = self.server, b"[" * 16384
            self.request.recv(65536)
            head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" if srv.chunked else b"HTTP/1.0 200 OK\r\n"
            piece = b"%x\r\n%s\r\n" % (len(block), block) if srv.chunked else block
            with contextlib.suppress(OSError):  # the client gave up
                self.request.sendall(head + b"Content-Type: application/json\r\n\r\n")
                while srv.sent < srv.most:
                    self.request.sendall(piece)
                    srv.sent += len(block)


@pytest.fixture(params=[False, True], ids=["no length", "chunked"])
def endless(request):
    server = EndlessServer(chunked=request.param)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize("http", HTTP)
def test_a_body_that_never_ends_is_refused_at_the_limit(endless, http, monkeypatch):
    monkeypatch.setattr(util, "MAX_REPLY_BYTES", 100_000)
    monkeypatch.setattr(util, "DEADLINE", 30)
    port = endless.server_address[1]
    started = time.monotonic()
    with pytest.raises(Exception) as exc:
        http("http://127.0.0.1:%d/p" % port)
    assert type(exc.value) is Exception and exc.value.args == (too_large(100_000),)
    assert time.monotonic() - started < 15  # the limit, not the deadline
    assert settled_ends(port) == (0, 0)
    assert endless.sent < 10 << 20  # the server stopped when the client went


@pytest.mark.parametrize("http", HTTP)
@pytest.mark.parametrize("value, size, refused_at", [
    (None, 5000, None), (2**70, 5000, None), (np.int64(5000), 5000, None), (np.int64(4999), 5000, 4999),
    (0, 5000, 0),
])
def test_limits_taken(http_server, http, value, size, refused_at, monkeypatch):
    http_server.route("GET", "/p", body=padded(size))
    monkeypatch.setattr(util, "MAX_REPLY_BYTES", value)
    if refused_at is None:
        assert http(http_server.url + "/p") == 1
    else:
        with pytest.raises(Exception) as exc:
            http(http_server.url + "/p")
        assert type(exc.value) is Exception and str(exc.value) == too_large(refused_at)


@pytest.mark.parametrize("http", HTTP)
@pytest.mark.parametrize("value, error", [
    (True, TypeError), (1000.0, TypeError), ("1000", TypeError), ([1000], TypeError), (-1, ValueError),
])
def test_limits_refused_by_name_before_anything_is_sent(http_server, http, value, error, monkeypatch):
    http_server.route("GET", "/p", body=padded(10))
    monkeypatch.setattr(util, "MAX_REPLY_BYTES", value)
    with pytest.raises(error) as exc:
        http(http_server.url + "/p")
    assert type(exc.value) is error
    assert str(exc.value) == ("vexo_data_api.util.MAX_REPLY_BYTES must be a whole number of bytes, 0 or more, "
                              "or None (no limit), not %r" % (value,))
    assert http_server.requests == []


# The body is read by the request itself and decoded as requests decodes it.
@pytest.mark.parametrize("http", HTTP)
@pytest.mark.parametrize("content_type, encoding", [
    ("application/json; charset=gbk", "gbk"), ("application/json", "utf-8"), ("text/plain", "utf-8"),
    ("text/plain; charset=utf-16", "utf-16"),
])
def test_text_is_decoded_as_requests_decodes_it(http_server, http, content_type, encoding):
    raw = json.dumps({"code": 0, "data": "工业增加值 ü"}, ensure_ascii=False).encode(encoding)
    http_server.route("GET", "/p", body=raw, headers={"Content-Type": content_type})
    expected = json.loads(requests.get(http_server.url + "/p", timeout=5).text)["data"]
    assert http(http_server.url + "/p") == expected
