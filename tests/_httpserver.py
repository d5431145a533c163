"""A small recording HTTP server for tests.

It plays the remote services (data interface, chart centre, dashboard
service): every request is recorded in ``server.requests`` and answered from
a routing table set by the test with ``server.route(...)``.
"""

from __future__ import annotations

import collections
import contextlib
import json as _json
import os
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable
from urllib.parse import parse_qs, urlsplit

_UNSET = object()


class Headers(dict):
    """A plain dict of the headers as sent, with case-insensitive look-up."""

    def _key(self, key):
        if dict.__contains__(self, key):
            return key
        if isinstance(key, str):
            low = key.lower()
            for k in self.keys():
                if k.lower() == low:
                    return k
        return key

    def __getitem__(self, key):
        return dict.__getitem__(self, self._key(key))

    def __contains__(self, key):
        return dict.__contains__(self, self._key(key))

    def get(self, key, default=None):
        return dict.get(self, self._key(key), default)


@dataclass
class RecordedRequest:
    method: str
    path: str  # as sent, with the query string
    headers: Headers
    body: bytes
    json: Any  # decoded JSON body, or None when the body is not JSON
    url_path: str = ""  # path without the query string
    query: dict[str, list[str]] = field(default_factory=dict)

    def __getitem__(self, name):  # r["method"] works as well as r.method
        return getattr(self, name)


@dataclass
class Route:
    status: int = 200
    json: Any = _UNSET
    body: str | bytes | None = None
    delay: float = 0.0
    headers: dict[str, str] | None = None
    handler: Callable[[RecordedRequest], tuple] | None = None


class _Handler(BaseHTTPRequestHandler):
    server: "RecordingHTTPServer"
    protocol_version = "HTTP/1.0"  # one request per connection: simple and robust

    def log_message(self, format, *args):  # keep test output quiet
        pass

    def _read_body(self) -> bytes:
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _handle(self):
        body = self._read_body()
        try:
            decoded = _json.loads(body.decode("utf-8")) if body else None
        except (UnicodeDecodeError, ValueError):
            decoded = None
        parts = urlsplit(self.path)
        record = RecordedRequest(
            method=self.command,
            path=self.path,
            headers=Headers(self.headers.items()),
            body=body,
            json=decoded,
            url_path=parts.path,
            query=parse_qs(parts.query, keep_blank_values=True),
        )
        self.server._record(record)

        route = self.server._find_route(self.command, self.path, parts.path)
        if route is None:
            self._send(404, _json.dumps({"code": 404, "msg": "no route"}).encode(), None, True)
            return
        if route.delay:
            time.sleep(route.delay)
        status, payload, extra_headers = route.status, route.json, route.headers
        if route.handler is not None:
            try:
                result = route.handler(record)
            except Exception as exc:  # surface the fault instead of a dropped connection
                self.server.errors.append(exc)
                self._send(500, _json.dumps({"code": 500, "msg": repr(exc)}).encode(), None, True)
                return
            status, payload = result[0], result[1]
            if len(result) > 2:
                extra_headers = result[2]
        if route.handler is None and route.body is not None:
            raw = route.body.encode("utf-8") if isinstance(route.body, str) else route.body
            self._send(status, raw, extra_headers, False)
        elif payload is _UNSET:
            self._send(status, b"", extra_headers, False)
        else:
            raw = _json.dumps(payload, ensure_ascii=False).encode("utf-8")
            self._send(status, raw, extra_headers, True)

    def _send(self, status, raw: bytes, extra_headers, is_json: bool):
        self.send_response(status)
        names = {k.lower() for k in (extra_headers or {})}
        if "content-type" not in names:
            ctype = "application/json" if is_json else "text/plain"
            self.send_header("Content-Type", ctype + "; charset=utf-8")
        if "content-length" not in names:
            self.send_header("Content-Length", str(len(raw)))
        for k, v in (extra_headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(raw)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _handle


class _KeepAliveHandler(_Handler):
    protocol_version = "HTTP/1.1"  # the connection stays open for further requests, as most servers keep it


class RecordingHTTPServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, keep_alive: bool = False):
        super().__init__(("127.0.0.1", 0), _KeepAliveHandler if keep_alive else _Handler)
        self.requests: list[RecordedRequest] = []
        self.errors: list[BaseException] = []  # exceptions raised by callable routes
        self._routes: dict[tuple[str, str], Route] = {}
        self._lock = threading.Lock()
        self._thread: threading.Thread | None = None

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}"

    def route(self, method: str, path: str, status: int = 200, json: Any = _UNSET,
              body: str | bytes | None = None, delay: float = 0.0,
              headers: dict[str, str] | None = None):
        """Answer ``method path`` with ``status`` and a JSON body (``json``) or raw
        text (``body``, which wins). ``json`` may instead be a callable
        ``(request) -> (status, json_obj[, headers])``. ``path`` matches the
        request path exactly (query included) or, failing that, without the query.
        """
        route = Route(status=status, json=json, body=body, delay=delay, headers=headers)
        if callable(json):
            route.json, route.handler = _UNSET, json
        with self._lock:
            self._routes[(method.upper(), path)] = route

    def requests_to(self, path: str, method: str | None = None) -> list[RecordedRequest]:
        """Recorded requests whose path (with or without query) is ``path``."""
        with self._lock:
            return [r for r in self.requests
                    if path in (r.path, r.url_path) and (method is None or r.method == method.upper())]

    def _record(self, record: RecordedRequest):
        with self._lock:
            self.requests.append(record)

    def _find_route(self, method: str, full_path: str, bare_path: str) -> Route | None:
        with self._lock:
            return self._routes.get((method, full_path)) or self._routes.get((method, bare_path))

    def handle_error(self, request, client_address):
        # A client that gave up (time-out tests) leaves a broken pipe behind.
        import sys
        exc = sys.exc_info()[1]
        if isinstance(exc, (BrokenPipeError, ConnectionResetError, ConnectionAbortedError)):
            return
        super().handle_error(request, client_address)

    def start(self) -> "RecordingHTTPServer":
        self._thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="test-http-server", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.shutdown()
        self.server_close()
        if self._thread is not None:
            self._thread.join(timeout=5)


def open_ends(port):
    """(client, server): how many of this process's descriptors are the client
    and the server ends of TCP connections to `port` on 127.0.0.1."""
    targets = collections.Counter()
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):  # the listing's own descriptor, closed by now
            targets[os.readlink("/proc/self/fd/%s" % fd)] += 1
    client = server = 0
    with open("/proc/self/net/tcp") as table:
        for row in list(table)[1:]:
            fields = row.split()
            local, remote = (int(address.split(":")[1], 16) for address in fields[1:3])
            count = targets["socket:[%s]" % fields[9]]
            if remote == port:
                client += count
            elif local == port and remote != 0:  # not the listening socket
                server += count
    return client, server


def settled_ends(port, seconds=5.0):
    """`open_ends(port)` once the server's ends are closed, or after `seconds`:
    a server sees each closed connection in its own thread."""
    waited = time.monotonic() + seconds
    while open_ends(port)[1] and time.monotonic() < waited:
        time.sleep(0.01)
    return open_ends(port)
