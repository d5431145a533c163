"""Research-platform client: chart centre and dashboard requests against a
local HTTP server, their replies, arguments and the module's names."""

import inspect
import json
import traceback
import types
import uuid

import pytest

from _autokit import HEADERS, TOKEN, platform, reply, the_request  # noqa: F401 (platform is a fixture)
from vexo_data_api import api, auto

GRAPH_PATHS = ["/graphcenter2/create", "/graphcenter2/query", "/graphcenter2/delete",
               "/graphcenter2/uploaduserdefine"]
DASHBOARD_PATHS = ["/officetemplate/add", "/officetemplate/query", "/officetemplate/delete2"]


@pytest.fixture
def addresses(monkeypatch):
    """Addresses handed to the module's `http` (the server cannot tell a
    doubled leading slash); the real `http` still sends every request."""
    seen = []
    real = auto.http

    def recording_http(address, **kw):
        seen.append(address)
        return real(address, **kw)

    monkeypatch.setattr(auto, "http", recording_http)
    return seen


# ------------------------------------------------------------- requests

# (call, path on the platform, body items in order, reply data)
REQUESTS = [
    pytest.param(lambda: auto.graph_create("/期货/指数", "铜", "(UNVAR (SERIE cu_index:close))"),
                 "/graphcenter2/create",
                 [("kind", "person"), ("path", "/期货/指数"), ("name", "铜"),
                  ("content", "(UNVAR (SERIE cu_index:close))")], "g-1", id="graph_create"),
    pytest.param(lambda: auto.graph_create(content="(UNVAR (SERIE ID001473))", name="n", path="/p"),
                 "/graphcenter2/create",
                 [("kind", "person"), ("path", "/p"), ("name", "n"), ("content", "(UNVAR (SERIE ID001473))")],
                 "g-2", id="graph_create-keywords-reversed"),
    pytest.param(lambda: auto.graph_query("/a"), "/graphcenter2/query", [("path", "/a")],
                 [{"bussiness_id": "b1"}], id="graph_query-path"),
    pytest.param(lambda: auto.graph_query("/a", ""), "/graphcenter2/query", [("path", "/a")], [],
                 id="graph_query-empty-name"),
    pytest.param(lambda: auto.graph_query(name="x", path="/a"), "/graphcenter2/query",
                 [("path", "/a"), ("name", "x")], [{"bussiness_id": "b2", "name": "x"}], id="graph_query-name"),
    pytest.param(lambda: auto.graph_delete("0b7c-id"), "/graphcenter2/delete", [("bussiness_id", "0b7c-id")],
                 "deleted", id="graph_delete"),
    pytest.param(lambda: auto.graph_upload_user_define("/图", "自定义", "iVBORw0KGgo="),
                 "/graphcenter2/uploaduserdefine",
                 [("path", "/图"), ("name", "自定义"), ("base64_str", "iVBORw0KGgo=")], "u-1",
                 id="graph_upload_user_define"),
    pytest.param(lambda: auto.dashboard_query(), "/officetemplate/query", [("path", None)], [],
                 id="dashboard_query-no-arguments"),
    pytest.param(lambda: auto.dashboard_query(name=""), "/officetemplate/query", [("path", None)], [],
                 id="dashboard_query-empty-name"),
    pytest.param(lambda: auto.dashboard_query("/看板", "周报"), "/officetemplate/query",
                 [("path", "/看板"), ("name", "周报")], [{"bussiness_id": "d1"}], id="dashboard_query"),
    pytest.param(lambda: auto.dashboard_delete("d-9"), "/officetemplate/delete2", [("bussiness_id", "d-9")],
                 {"any": ["kind", 1]}, id="dashboard_delete"),
    pytest.param(lambda: auto.dashboard_create("/看板", "空", []), "/officetemplate/add",
                 [("kind", "person"), ("type", "png"), ("path", "/看板"), ("name", "空"), ("content", "[]")],
                 "d-new", id="dashboard_create-empty"),
    pytest.param(lambda: auto.dashboard_create("/看板", "空行", [[], ()]), "/officetemplate/add",
                 [("kind", "person"), ("type", "png"), ("path", "/看板"), ("name", "空行"), ("content", "[]")],
                 "d-new", id="dashboard_create-empty-rows"),
]


@pytest.mark.parametrize("slash", ["", "/"], ids=["base", "base-slash"])
@pytest.mark.parametrize("call, path, body, data", REQUESTS)
def test_request_method_address_headers_and_body(platform, addresses, slash, call, path, body, data):
    api.configure(url=platform.url + slash)
    platform.route("POST", path, json=reply(data))

    assert call() == data

    req = the_request(platform)
    assert (req.method, req.url_path) == ("POST", path)
    assert req.headers["Authorization"] == HEADERS["Authorization"]
    assert req.headers["X-Vexo-User"] == "u-17"
    assert req.headers["Content-Type"] == "application/json"
    assert list(req.json.items()) == body
    # Chart centre and dashboard deletion join the address; dashboard creation
    # and query concatenate it, so a base ending in "/" doubles the slash.
    joined = path in GRAPH_PATHS or path == "/officetemplate/delete2"
    assert addresses == [platform.url + (path if joined else slash + path)]


def test_configuration_is_read_at_every_call(platform):
    platform.route("POST", "/graphcenter2/delete", json=reply("ok"))
    auto.graph_delete("a")
    api.configure(headers={"Authorization": "Bearer second"})
    auto.graph_delete("b")
    first, second = platform.requests
    assert first.headers["Authorization"] == HEADERS["Authorization"]
    assert second.headers["Authorization"] == "Bearer second"
    assert "X-Vexo-User" not in second.headers


# ------------------------------------------------------------- replies

# (call, path, reply data, expected type error or None when returned unchanged)
REPLIES = [
    (lambda: auto.graph_query("/a"), "/graphcenter2/query", {"a": 1}, "Expected list, got dict"),
    (lambda: auto.graph_query("/a"), "/graphcenter2/query", "text", "Expected list, got str"),
    (lambda: auto.graph_query("/a"), "/graphcenter2/query", None, None),
    (lambda: auto.graph_delete("b"), "/graphcenter2/delete", 5, "Expected unicode, got int"),
    (lambda: auto.graph_delete("b"), "/graphcenter2/delete", None, None),
    (lambda: auto.graph_upload_user_define("/p", "n", "QUJD"), "/graphcenter2/uploaduserdefine", ["x"],
     "Expected unicode, got list"),
    (lambda: auto.graph_create("/p", "n", "g"), "/graphcenter2/create", 7, None),
    (lambda: auto.graph_create("/p", "n", "g"), "/graphcenter2/create", {"id": [1, 2]}, None),
    (lambda: auto.dashboard_create("/p", "n", []), "/officetemplate/add", {"id": "d"},
     "Expected unicode, got dict"),
    (lambda: auto.dashboard_create("/p", "n", []), "/officetemplate/add", 1.5, "Expected unicode, got float"),
    (lambda: auto.dashboard_create("/p", "n", []), "/officetemplate/add", None, None),
    (lambda: auto.dashboard_query(), "/officetemplate/query", True, "Expected list, got bool"),
    (lambda: auto.dashboard_delete("d"), "/officetemplate/delete2", 3, None),
    (lambda: auto.dashboard_delete("d"), "/officetemplate/delete2", None, None),
]


@pytest.mark.parametrize("call, path, data, error", REPLIES)
def test_reply_of_the_declared_kind_or_type_error(platform, call, path, data, error):
    platform.route("POST", path, json=reply(data))
    if error is None:
        assert call() == data
    else:
        with pytest.raises(TypeError) as exc:
            call()
        assert str(exc.value) == error
    assert len(platform.requests) == 1  # the request went out either way


CALLS = {
    "/graphcenter2/create": lambda: auto.graph_create("/p", "n", "g"),
    "/graphcenter2/query": lambda: auto.graph_query("/p", "n"),
    "/graphcenter2/delete": lambda: auto.graph_delete("b"),
    "/graphcenter2/uploaduserdefine": lambda: auto.graph_upload_user_define("/p", "n", "QUJD"),
    "/officetemplate/add": lambda: auto.dashboard_create(
        "/p", "n", [[auto.DashboardV7Title5("t"), auto.DashboardImg1("i", "b")]]),
    "/officetemplate/query": lambda: auto.dashboard_query("/p"),
    "/officetemplate/delete2": lambda: auto.dashboard_delete("d"),
}


@pytest.mark.parametrize("path", list(CALLS))
@pytest.mark.parametrize("status, answer, expected", [
    (500, {"code": 0, "data": "x"}, 500),
    (403, None, 403),
    (200, {"code": 1, "msg": "无权限"}, {"code": 1, "msg": "无权限"}),
], ids=["status-500", "status-403", "code-1"])
def test_server_failure_reaches_the_caller_without_the_token(platform, capsys, path, status, answer, expected):
    if answer is None:
        platform.route("POST", path, status=status, body="forbidden")
    else:
        platform.route("POST", path, status=status, json=answer)
    with pytest.raises(Exception) as exc:
        CALLS[path]()
    assert type(exc.value) is Exception
    assert exc.value.args == (expected,)
    assert len(platform.requests) == 1
    shown = [str(exc.value), repr(exc.value), "".join(traceback.format_exception(exc.value))]
    out = capsys.readouterr()
    shown += [out.out, out.err]
    assert not [text for text in shown if TOKEN in text]


def test_unreachable_platform_reaches_the_caller_without_the_token(platform, capsys):
    with ClosedPort() as url:
        api.configure(url=url)
        with pytest.raises(Exception) as exc:
            auto.graph_query("/p")
    shown = str(exc.value) + repr(exc.value) + "".join(traceback.format_exception(exc.value))
    out = capsys.readouterr()
    assert TOKEN not in shown + out.out + out.err


class ClosedPort:
    """A 127.0.0.1 address on which nothing listens."""

    def __enter__(self):
        import socket
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        self.sock = sock  # bound, not listening: connections are refused
        return "http://127.0.0.1:%d" % sock.getsockname()[1]

    def __exit__(self, *exc):
        self.sock.close()


# ------------------------------------------------------------- arguments

class Text(str):
    pass


# (callable, args, kwargs, type error text or None for a wrong count)
BAD_ARGUMENTS = [
    (auto.graph_create, (None, "n", "c"), {}, "Argument 'path' has incorrect type (expected str, got NoneType)"),
    (auto.graph_create, ("p", Text("n"), "c"), {}, "Argument 'name' has incorrect type (expected str, got Text)"),
    (auto.graph_create, ("p", "n", b"c"), {}, "Argument 'content' has incorrect type (expected str, got bytes)"),
    (auto.graph_create, ("p", "n"), {}, None),
    (auto.graph_query, (None,), {}, "Argument 'path' has incorrect type (expected str, got NoneType)"),
    (auto.graph_query, ("p",), {"name": 1}, "Argument 'name' has incorrect type (expected str, got int)"),
    (auto.graph_query, ("p", "n", "x"), {}, None),
    (auto.graph_delete, (None,), {}, "Argument 'bussiness_id' has incorrect type (expected str, got NoneType)"),
    (auto.graph_delete, (), {"id": "b"}, None),
    (auto.graph_upload_user_define, ("p", "n", None), {},
     "Argument 'base64_str' has incorrect type (expected str, got NoneType)"),
    (auto.dashboard_create, ("p", "n", ()), {}, "Argument 'element_lst' has incorrect type (expected list, got tuple)"),
    (auto.dashboard_create, ("p", "n", None), {},
     "Argument 'element_lst' has incorrect type (expected list, got NoneType)"),
    (auto.dashboard_create, (None, "n", []), {}, "Argument 'path' has incorrect type (expected str, got NoneType)"),
    (auto.dashboard_query, (), {"path": 3}, "Argument 'path' has incorrect type (expected str, got int)"),
    (auto.dashboard_query, (), {"name": ["n"]}, "Argument 'name' has incorrect type (expected str, got list)"),
    (auto.dashboard_delete, (None,), {}, "Argument 'bussiness_id' has incorrect type (expected str, got NoneType)"),
    (auto.DashboardV7Title5, (None,), {}, "Argument 'title' has incorrect type (expected str, got NoneType)"),
    (auto.DashboardV7Title5, (), {}, None),
    (auto.DashboardImg1, (None, "b"), {}, "Argument 'title' has incorrect type (expected str, got NoneType)"),
    (auto.DashboardImg1, ("t",), {"bussiness_id": 1}, "Argument 'bussiness_id' has incorrect type (expected str, got int)"),
    (auto.DashboardImg1, ("t",), {"grammar": Text("g")}, "Argument 'grammar' has incorrect type (expected str, got Text)"),
]


@pytest.mark.parametrize("func, args, kwargs, message", BAD_ARGUMENTS)
def test_wrong_argument_is_refused_before_anything_is_read_or_sent(platform, monkeypatch, func, args, kwargs,
                                                                  message):
    reads = []
    monkeypatch.setattr(auto, "_get_global_var", lambda: reads.append(1) or api._get_global_var())
    monkeypatch.setattr(auto.uuid, "uuid4", lambda: reads.append("uuid") or uuid.UUID(int=0))
    with pytest.raises(TypeError) as exc:
        func(*args, **kwargs)
    if message is not None:
        assert str(exc.value) == message
    assert reads == [] and platform.requests == []


def test_module_interface():
    import typing

    import vexo_data_api
    from vexo_data_api import util

    assert (auto._get_global_var, auto.urljoin, auto.http) == (vexo_data_api._get_global_var, util.urljoin, util.http)
    assert (auto.List, auto.Dict, auto.uuid, auto.json) == (typing.List, typing.Dict, uuid, json)
    assert str(inspect.signature(auto.graph_query)) == "(path: str, name: str = None) -> list"
    assert str(inspect.signature(auto.dashboard_create)) == "(path: str, name: str, element_lst: List) -> str"
    assert str(inspect.signature(auto.DashboardImg1)) == \
        "(title: str, bussiness_id: str = None, grammar: str = None) -> None"


# ------------------------------------------------------------- module attributes

@pytest.mark.parametrize("call, expected", [
    (lambda: auto.graph_create("/p", "n", "g"),
     ["config", "config", ("urljoin", "/graphcenter2/create"), "http"]),
    (lambda: auto.graph_query("/p"), ["config", "config", ("urljoin", "/graphcenter2/query"), "http"]),
    (lambda: auto.graph_delete("b"), ["config", "config", ("urljoin", "/graphcenter2/delete"), "http"]),
    (lambda: auto.graph_upload_user_define("/p", "n", "QUJD"),
     ["config", ("urljoin", "/graphcenter2/uploaduserdefine"), "config", "http"]),
    (lambda: auto.dashboard_create("/p", "n", [[auto.DashboardImg1("t", "b")]]),
     ["uuid", "json", "config", "config", "http"]),
    (lambda: auto.dashboard_query("/p"), ["config", "config", "http"]),
    (lambda: auto.dashboard_delete("d"), ["config", "config", ("urljoin", "/officetemplate/delete2"), "http"]),
])
def test_module_names_are_looked_up_at_every_call(platform, monkeypatch, call, expected):
    """Rebinding `_get_global_var`, `urljoin`, `http`, `uuid` or `json` on the
    module changes what the next call uses; each operation reads the
    configuration exactly twice."""
    log = []
    real_config, real_join, real_http, real_dumps = auto._get_global_var, auto.urljoin, auto.http, json.dumps

    def http(address, *args, **kw):
        assert args == () and list(kw) == ["post_data", "headers"]
        assert kw["headers"] == HEADERS
        log.append("http")
        return real_http(address, **kw)

    monkeypatch.setattr(auto, "_get_global_var", lambda: log.append("config") or real_config())
    monkeypatch.setattr(auto, "urljoin", lambda base, path: log.append(("urljoin", path)) or real_join(base, path))
    monkeypatch.setattr(auto, "http", http)
    monkeypatch.setattr(auto, "uuid", types.SimpleNamespace(uuid4=lambda: log.append("uuid") or uuid.uuid4()))
    monkeypatch.setattr(auto, "json", types.SimpleNamespace(dumps=lambda o: log.append("json") or real_dumps(o)))
    for path in GRAPH_PATHS + DASHBOARD_PATHS:
        platform.route("POST", path, json=reply(None))

    call()
    assert log == expected
    assert len(platform.requests) == 1


@pytest.mark.parametrize("config, missing", [({"headers": HEADERS}, "url"), ({"url": "http://127.0.0.1:9"}, "headers")])
def test_configuration_without_a_key_raises_key_error_and_sends_nothing(platform, monkeypatch, config, missing):
    monkeypatch.setattr(auto, "_get_global_var", lambda: config)
    for call in CALLS.values():
        with pytest.raises(KeyError) as exc:
            call()
        assert exc.value.args == (missing,)
    assert platform.requests == []
