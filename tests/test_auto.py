"""Research-platform client: chart centre and dashboard requests against a
local HTTP server, dashboard elements and their row layout."""

import base64
import inspect
import io
import json
import traceback
import types
import uuid

import matplotlib.pyplot as plt
import pytest

from vexo_data_api import api, auto

TOKEN = "tok-7f3a91c2-never-shown"
HEADERS = {"Authorization": "Bearer " + TOKEN, "X-Vexo-User": "u-17"}

GRAPH_PATHS = ["/graphcenter2/create", "/graphcenter2/query", "/graphcenter2/delete",
               "/graphcenter2/uploaduserdefine"]
DASHBOARD_PATHS = ["/officetemplate/add", "/officetemplate/query", "/officetemplate/delete2"]


def reply(data):
    return {"code": 0, "data": data}


@pytest.fixture
def platform(config, http_server):
    """The platform configured to the local server."""
    api.configure(url=http_server.url, headers=dict(HEADERS))
    return http_server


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


def the_request(server):
    assert len(server.requests) == 1
    return server.requests[0]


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


# ------------------------------------------------------------- elements

def test_title_element_value():
    title = auto.DashboardV7Title5("周报 \"铜\"")
    value = title.value
    assert list(value.items())[1:] == [("name", "V7Title5"), ("propsData", {"content": "周报 \"铜\""}),
                                       ("left", 0), ("top", 0), ("width", 500), ("height", 30)]
    assert list(value)[0] == "id"
    assert str(uuid.UUID(value["id"], version=4)) == value["id"] and uuid.UUID(value["id"]).version == 4
    assert auto.DashboardV7Title5("").value["propsData"] == {"content": ""}


@pytest.mark.parametrize("kwargs, props", [
    ({"bussiness_id": "b1"}, [("title", "图"), ("bussinessId", "b1")]),
    ({"bussiness_id": "b1", "grammar": ""}, [("title", "图"), ("bussinessId", "b1")]),
    ({"bussiness_id": "b1", "grammar": "g"}, [("title", "图"), ("gramContent", "g")]),
    ({"bussiness_id": "", "grammar": "(UNVAR (SERIE ID001473))"},
     [("title", "图"), ("gramContent", "(UNVAR (SERIE ID001473))")]),
])
def test_image_element_value(kwargs, props):
    value = auto.DashboardImg1("图", **kwargs).value
    assert list(value)[0] == "id" and uuid.UUID(value["id"]).version == 4
    assert list(value.items())[1:] == [("name", "Img1"), ("propsData", dict(props)), ("left", 0), ("top", 0),
                                       ("width", 500), ("height", 340)]
    assert list(value["propsData"].items()) == props


@pytest.mark.parametrize("kwargs", [{}, {"bussiness_id": "", "grammar": ""}, {"bussiness_id": None, "grammar": ""}])
def test_image_element_needs_a_picture_source(kwargs):
    with pytest.raises(Exception) as exc:
        auto.DashboardImg1("t", **kwargs)
    assert type(exc.value) is Exception
    assert exc.value.args == ("must provide grammar or bussiness_id",)


def test_elements_are_a_family_with_their_own_ids(monkeypatch):
    assert auto.DashboardElement.__bases__ == (object,)
    assert auto.DashboardElement.__doc__ is None
    assert vars(auto.DashboardElement).keys() <= {"__module__", "__qualname__", "__doc__", "__dict__",
                                                  "__weakref__"}
    a, b = auto.DashboardImg1("t", "b"), auto.DashboardImg1("t", "b")
    assert isinstance(a, auto.DashboardElement) and isinstance(auto.DashboardV7Title5("t"), auto.DashboardElement)
    assert a.value["id"] != b.value["id"]
    assert {**a.value, "id": None} == {**b.value, "id": None}
    assert a.value is a.value
    # The id comes from the module's `uuid` at each construction.
    fixed = uuid.UUID("12345678-1234-4234-8234-123456789abc")
    monkeypatch.setattr(auto, "uuid", types.SimpleNamespace(uuid4=lambda: fixed))
    assert auto.DashboardV7Title5("t").value["id"] == str(fixed)


# ------------------------------------------------------------- layout

def T(text="标题"):
    return auto.DashboardV7Title5(text)


def I(title="图", width=None, height=None):
    img = auto.DashboardImg1(title, bussiness_id="b-" + title)
    if width is not None:
        img.value["width"] = width
    if height is not None:
        img.value["height"] = height
    return img


def case_title_two_images_one_image():
    t, i1, i2, i3 = T(), I("a"), I("b"), I("c")
    return [[t], [i1, i2], [i3]], [(t, 0, 0), (i1, 30, 0), (i2, 30, 500), (i3, 370, 0)]


def case_one_row():
    i, t = I(), T()
    return [[i, t]], [(i, 0, 0), (t, 0, 500)]


def case_image_then_title_then_row():
    i, t, t2 = I(), T(), T("下")
    return [[i, t], [t2]], [(i, 0, 0), (t, 0, 500), (t2, 340, 0)]


def case_row_never_wraps():
    imgs = [I(str(k)) for k in range(5)]
    return [imgs], [(img, 0, 500 * k) for k, img in enumerate(imgs)]


def case_mixed_sizes():
    # heights 30 / 170 / 340 / 400 and widths 250 / 500 / 333, empty rows between
    t, small, wide, tall, t2, last = T(), I("s", width=250, height=170), I("w"), I("h", width=333, height=400), \
        T("尾"), I("l")
    rows = [[t, small, wide], [], [tall, t2], (), [last]]
    return rows, [(t, 0, 0), (small, 0, 500), (wide, 0, 750), (tall, 340, 0), (t2, 340, 333), (last, 740, 0)]


def case_short_row_after_tall_row():
    # the next row starts below the tallest element, not the last one
    tall, t, t2 = I(height=600), T(), T("二")
    return [(tall, t), [t2]], [(tall, 0, 0), (t, 0, 500), (t2, 600, 0)]


def case_element_used_twice():
    # both entries are the same mapping: they show the last placement
    t, i = T(), I()
    return [[t, i], [i, t]], [(t, 340, 500), (i, 340, 0), (i, 340, 0), (t, 340, 500)]


def case_element_twice_in_one_row():
    i, t = I(), T()
    return [[i, i, t]], [(i, 0, 500), (i, 0, 500), (t, 0, 1000)]


def case_titles_with_quotes_and_chinese():
    t1, t2, i = T('铜 "升水" \\ 走势'), T("Tab\tline\n😀"), I("图'一'")
    return [[t1, t2], [i]], [(t1, 0, 0), (t2, 0, 500), (i, 30, 0)]


LAYOUTS = [case_title_two_images_one_image, case_one_row, case_image_then_title_then_row, case_row_never_wraps, case_mixed_sizes,
           case_short_row_after_tall_row, case_element_used_twice, case_element_twice_in_one_row,
           case_titles_with_quotes_and_chinese]


def expected_value(element, top, left):
    v = element.value
    out = {"id": v["id"], "name": v["name"], "propsData": dict(v["propsData"]), "left": left, "top": top,
           "width": v["width"], "height": v["height"]}
    if v["name"] == "Img1":
        out["param"] = {"background": "T", "height": v["height"] / 340, "width": v["width"] / 500}
    return out


@pytest.mark.parametrize("case", LAYOUTS, ids=[c.__name__[5:] for c in LAYOUTS])
def test_dashboard_layout(platform, case):
    rows, placements = case()
    expected = [expected_value(e, top, left) for e, top, left in placements]
    platform.route("POST", "/officetemplate/add", json=reply("dash-1"))

    assert auto.dashboard_create("/看板", "布局", rows) == "dash-1"

    body = the_request(platform).json
    assert list(body) == ["kind", "type", "path", "name", "content"]
    assert body["content"] == json.dumps(expected)  # the interpreter's default JSON text, byte for byte
    # The elements' own mappings were written in place.
    for element, top, left in placements:
        assert (element.value["top"], element.value["left"]) == (top, left)
        assert element.value == expected_value(element, top, left)
        assert ("param" in element.value) == (element.value["name"] == "Img1")


def test_content_text_is_ascii_json_with_escapes(platform):
    t = T('铜 "升水"')
    i = I("图", width=250, height=170)
    platform.route("POST", "/officetemplate/add", json=reply("d"))
    auto.dashboard_create("/p", "n", [[t, i]])
    content = the_request(platform).json["content"]
    assert content == (
        '[{"id": "%s", "name": "V7Title5", "propsData": {"content": "\\u94dc \\"\\u5347\\u6c34\\""}, '
        '"left": 0, "top": 0, "width": 500, "height": 30}, '
        '{"id": "%s", "name": "Img1", "propsData": {"title": "\\u56fe", "bussinessId": "b-\\u56fe"}, '
        '"left": 500, "top": 0, "width": 250, "height": 170, '
        '"param": {"background": "T", "height": 0.5, "width": 0.5}}]' % (t.value["id"], i.value["id"]))
    assert list(i.value) == ["id", "name", "propsData", "left", "top", "width", "height", "param"]


def test_second_layout_overwrites_the_first(platform):
    t, i = T(), I()
    platform.route("POST", "/officetemplate/add", json=reply("d"))
    auto.dashboard_create("/p", "n", [[t], [i]])
    assert (i.value["top"], i.value["left"]) == (30, 0)
    i.value["height"] = 680
    auto.dashboard_create("/p", "n", [[t, i]])
    assert (i.value["top"], i.value["left"]) == (0, 500)
    assert i.value["param"] == {"background": "T", "height": 2.0, "width": 1.0}
    assert list(i.value)[-1] == "param"
    second = json.loads(platform.requests[1].json["content"])
    assert second == [t.value, i.value]


class NoValue:
    pass


class Partial:
    def __init__(self, **value):
        self.value = value


@pytest.mark.parametrize("bad, error, text", [
    (NoValue(), AttributeError, "'NoValue' object has no attribute 'value'"),
    (Partial(name="Img1", width=500), KeyError, "'height'"),
    (Partial(height=30, width=500), KeyError, "'name'"),
    (Partial(name="Img1", height=340), KeyError, "'width'"),
    (Partial(name="Img1", height="340", width=500), TypeError, None),
])
def test_bad_element_fails_before_any_request_and_leaves_every_element_as_it_was(platform, monkeypatch, bad,
                                                                                  error, text):
    reads = []
    monkeypatch.setattr(auto, "_get_global_var", lambda: reads.append(1) or api._get_global_var())
    t, i, i2 = T(), I(), I("二")
    i.value["top"] = 99  # left over from an earlier layout
    before = [json.dumps(e.value) for e in (t, i, i2)]
    bad_before = json.dumps(getattr(bad, "value", None))
    with pytest.raises(error) as exc:
        auto.dashboard_create("/p", "n", [[t, i], [i2, bad]])
    if text is not None:
        assert str(exc.value) == text
    assert [json.dumps(e.value) for e in (t, i, i2)] == before
    assert json.dumps(getattr(bad, "value", None)) == bad_before
    assert reads == [] and platform.requests == []


def test_unserialisable_element_leaves_every_element_as_it_was(platform):
    t, i = T(), I()
    i.value["propsData"]["extra"] = object()
    before = dict(t.value)
    with pytest.raises(TypeError):
        auto.dashboard_create("/p", "n", [[t], [i]])
    assert t.value == before and i.value["top"] == 0 and "param" not in i.value
    assert platform.requests == []


# ------------------------------------------------------------- end to end

class Platform:
    """Chart centre and dashboard service with storage, as far as the client uses them."""

    def __init__(self, server):
        self.images, self.dashboards = {}, {}
        server.route("POST", "/graphcenter2/uploaduserdefine", json=self.upload)
        server.route("POST", "/officetemplate/add", json=self.add)
        server.route("POST", "/officetemplate/query", json=self.query)
        server.route("POST", "/officetemplate/delete2", json=self.delete)

    def upload(self, req):
        if req.headers.get("Authorization") != HEADERS["Authorization"]:
            return 200, {"code": 401, "msg": "未登录"}
        bid = "img-%d" % (len(self.images) + 1)
        self.images[bid] = dict(req.json)
        return 200, reply(bid)

    def add(self, req):
        bid = "dash-%d" % (len(self.dashboards) + 1)
        self.dashboards[bid] = dict(req.json, bussiness_id=bid)
        return 200, reply(bid)

    def query(self, req):
        return 200, reply([{"bussiness_id": k, "path": d["path"], "name": d["name"]}
                           for k, d in self.dashboards.items() if req.json["path"] in (None, d["path"])])

    def delete(self, req):
        return 200, reply("deleted" if self.dashboards.pop(req.json["bussiness_id"], None) else "missing")


def draw_chart():
    """A one-series line chart drawn by the system (its renderer draws on a new
    pyplot figure, which stays the current one)."""
    import pandas as pd

    from vexo_data_api.base import Serie
    from vexo_data_api.chart import chart_with_data

    frame = pd.DataFrame({"date": pd.date_range("2024-01-01", periods=6).date,
                          "value": [68100.0, 68350.5, 67900.0, 68800.0, 69120.0, 68950.0]})
    serie = Serie(frame, "cu_index:close", "铜价", "交易所", "元/吨", "日")
    return chart_with_data("UNVAR", serie, {"title": "铜价走势"})


def test_end_to_end_uploaded_chart_in_a_dashboard(platform):
    from vexo_data_api.chart import chart_save_current_plt_to_base64_str

    service = Platform(platform)

    chart = draw_chart()
    assert chart.renderer._current_ax1.figure is plt.gcf()
    # Base64 PNG text of the current figure, saved at 300 dpi.
    base64_str = chart_save_current_plt_to_base64_str()
    width, height = (round(v * 300) for v in plt.gcf().get_size_inches())

    bid = auto.graph_upload_user_define("/看板图", "铜价", base64_str)
    assert bid == "img-1"
    stored = service.images[bid]
    assert list(stored) == ["path", "name", "base64_str"]
    png = base64.b64decode(stored["base64_str"], validate=True)
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    assert plt.imread(io.BytesIO(png)).shape[:2] == (height, width)

    title = auto.DashboardV7Title5("铜周报")
    image = auto.DashboardImg1("铜价", bussiness_id=bid)
    dashboard_id = auto.dashboard_create("/周报", "铜", [[title], [image]])
    assert dashboard_id == "dash-1"

    content = json.loads(service.dashboards[dashboard_id]["content"])
    assert [(e["name"], e["top"], e["left"]) for e in content] == [("V7Title5", 0, 0), ("Img1", 30, 0)]
    assert content[0]["propsData"] == {"content": "铜周报"}
    assert content[1]["propsData"] == {"title": "铜价", "bussinessId": "img-1"}
    assert content[1]["param"] == {"background": "T", "height": 1.0, "width": 1.0}

    assert auto.dashboard_query("/周报") == [{"bussiness_id": "dash-1", "path": "/周报", "name": "铜"}]
    assert auto.dashboard_delete(dashboard_id) == "deleted"
    assert auto.dashboard_query() == []
