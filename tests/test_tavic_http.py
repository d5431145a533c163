"""The data interface request function `http` and the HTTP data service
against a real local HTTP server."""

import collections
import datetime as dt
import json
import socket
import time

import pandas as pd
import pytest
import requests

from vexo_data_api import util
from vexo_data_api._service import tavic
from vexo_data_api._service.tavic import ParamMorvikid, ParamTavicdata, ServiceTavicHttp, http

D = dt.date
TOKEN = "tok-3f9a-secret"
HEADERS = {"Authorization": TOKEN}


def ok(data):
    return {"code": 0, "data": data}


# --------------------------------------------------------------------- http

@pytest.mark.parametrize("post_data, headers, method, body, sends_token", [
    (None, HEADERS, "GET", None, True),
    (None, None, "GET", None, False),
    (None, {}, "GET", None, False),
    ({"a": [1, "二"]}, HEADERS, "POST", {"a": [1, "二"]}, True),
    ({}, None, "POST", {}, False),               # an empty mapping still posts
    ({}, {}, "POST", {}, False),
])
def test_http_get_or_post(http_server, post_data, headers, method, body, sends_token):
    http_server.route(method, "/p", json=ok({"x": 1}))
    assert http(http_server.url + "/p", post_data, headers) == {"x": 1}
    (req,) = http_server.requests
    assert req.method == method and req.json == body
    assert ("Authorization" in req.headers) is sends_token
    if sends_token:
        assert req.headers["Authorization"] == TOKEN
    if method == "POST":
        assert req.headers["Content-Type"] == "application/json"


@pytest.mark.parametrize("reply, result", [
    (ok([]), []),
    (ok(None), None),
    (ok("text"), "text"),
    (ok([{"date": "2024-01-01", "value": 1}]), [{"date": "2024-01-01", "value": 1}]),
    ({"code": 0.0, "data": 5}, 5),
    ({"code": False, "data": 6}, 6),
])
def test_http_success_envelopes(http_server, reply, result):
    http_server.route("POST", "/p", json=reply)
    assert http(url=http_server.url + "/p", post_data={"a": 1}) == result


@pytest.mark.parametrize("status, reply, arg", [
    (201, ok(1), 201),
    (204, None, 204),
    (302, ok(1), 302),     # a redirect without a location is not followed
    (500, ok(1), 500),
    (200, {"code": 1, "msg": "无权限"}, {"code": 1, "msg": "无权限"}),
    (200, {"msg": "no code"}, {"msg": "no code"}),
    (200, {"code": "0", "data": 1}, {"code": "0", "data": 1}),
    (200, [1, 2], [1, 2]),
])
def test_http_failures_carry_status_or_reply(http_server, status, reply, arg):
    if reply is None:
        http_server.route("GET", "/p", status=status)
    else:
        http_server.route("GET", "/p", status=status, json=reply)
    with pytest.raises(Exception) as exc:
        http(http_server.url + "/p", headers=HEADERS)
    assert type(exc.value) is Exception and exc.value.args == (arg,)
    assert type(exc.value.args[0]) is type(arg)
    assert TOKEN not in repr(exc.value) and TOKEN not in str(exc.value)


def test_http_reply_without_data_or_not_json(http_server):
    http_server.route("GET", "/nodata", json={"code": 0})
    http_server.route("GET", "/text", body="<html>oops</html>")
    with pytest.raises(KeyError, match="data"):
        http(http_server.url + "/nodata")
    with pytest.raises(json.JSONDecodeError):
        http(http_server.url + "/text")


@pytest.mark.parametrize("kwargs, name, got", [
    ({"url": None}, "url", "NoneType"),
    ({"url": b"http://x"}, "url", "bytes"),
    ({"url": type("S", (str,), {})("http://x")}, "url", "S"),
    ({"post_data": [("a", 1)]}, "post_data", "list"),
    ({"post_data": collections.OrderedDict(a=1)}, "post_data", "collections.OrderedDict"),
    ({"headers": [("k", "v")]}, "headers", "list"),
])
def test_http_argument_types(http_server, kwargs, name, got):
    args = {"url": http_server.url + "/p", **kwargs}
    expected = "str" if name == "url" else "dict"
    with pytest.raises(TypeError) as exc:
        http(**args)
    assert str(exc.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    assert http_server.requests == []


def test_http_times_out_with_the_package_setting(http_server, monkeypatch):
    monkeypatch.setattr(util, "TIMEOUT", (1, 0.2))
    http_server.route("POST", "/slow", json=ok(1), delay=10)
    started = time.monotonic()
    with pytest.raises(requests.exceptions.Timeout) as exc:
        http(http_server.url + "/slow", {"a": 1}, HEADERS)
    assert time.monotonic() - started < 5  # the read time-out, not the reply
    assert TOKEN not in str(exc.value)


def test_http_transport_failure_is_the_librarys_error():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(requests.exceptions.ConnectionError) as exc:
        http(f"http://127.0.0.1:{port}/p", headers=HEADERS)
    assert TOKEN not in str(exc.value)


# ----------------------------------------------------------- HTTP service

@pytest.fixture
def service(http_server):
    return ServiceTavicHttp(http_server.url, dict(HEADERS))


def test_service_constructor_types(http_server):
    for args, name, expected, got in [((None, {}), "url_prefix", "str", "NoneType"),
                                      ((http_server.url, None), "headers", "dict", "NoneType"),
                                      ((http_server.url, [("a", "b")]), "headers", "dict", "list")]:
        with pytest.raises(TypeError) as exc:
            ServiceTavicHttp(*args)
        assert str(exc.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    s = ServiceTavicHttp(url_prefix=http_server.url, headers={})
    assert (s._url_prefix, s._headers) == (http_server.url, {})


def test_service_keeps_its_headers_out_of_repr_and_errors(http_server, service):
    assert TOKEN not in repr(service) and TOKEN not in str(service)
    http_server.route("POST", "/dataapi/tavic", json={"code": 7, "msg": "denied"})
    with pytest.raises(Exception) as exc:
        service.get_data(ParamTavicdata(morvik_id="ID000001"))
    assert exc.value.args == ({"code": 7, "msg": "denied"},) and TOKEN not in repr(exc.value)


def test_service_get_info_posts_the_record(http_server, service):
    info = {"morvik_id": "ID000001", "name": "螺纹钢", "unit": "元/吨", "freq": "日", "data_source": "钢联"}
    http_server.route("POST", "/dataapi/tavicinfo", json=ok(info))
    assert service.get_info(ParamMorvikid(morvik_id=" ID 000001 ")) == info
    (req,) = http_server.requests
    assert (req.method, req.url_path, req.json) == ("POST", "/dataapi/tavicinfo", {"morvik_id": "ID000001"})
    assert req.headers["Authorization"] == TOKEN


@pytest.mark.parametrize("dates, body", [
    ({}, {"morvik_id": "ID000001"}),
    ({"start_date": "2024/1/2"}, {"morvik_id": "ID000001", "start_date": "2024-01-02"}),
    ({"end_date": 20240105}, {"morvik_id": "ID000001", "end_date": "2024-01-05"}),
    ({"start_date": dt.datetime(2024, 1, 2, 8), "end_date": D(2023, 1, 5)},
     {"morvik_id": "ID000001", "start_date": "2024-01-02", "end_date": "2023-01-05"}),
])
def test_service_series_bodies(http_server, service, dates, body):
    http_server.route("POST", "/dataapi/tavic", json=ok([]))
    http_server.route("POST", "/dataapi/tavicdetail", json=ok([]))
    param = ParamTavicdata(morvik_id="ID000001", **dates)
    assert service.get_data(param) == [] and type(service.get_data(param)) is list
    assert service.get_data_detail(param) == [] and type(service.get_data_detail(param)) is list
    assert [r.json for r in http_server.requests] == [body] * 4
    assert [list(r.json) for r in http_server.requests] == [list(body)] * 4   # member order
    assert [r.url_path for r in http_server.requests] == ["/dataapi/tavic"] * 2 + ["/dataapi/tavicdetail"] * 2


def test_service_indicator_series(http_server, service):
    rows = [{"date": "2024-01-03 15:00:00", "value": "3.5", "note": "x"},   # time of day dropped
            {"date": "2024-01-01 00:00:00", "value": 1, "note": "y"},
            {"date": "2024-01-02 23:59:59", "value": -2.25, "note": "z"}]
    http_server.route("POST", "/dataapi/tavic", json=ok(rows))
    df = service.get_data(ParamTavicdata(morvik_id="ID000001"))
    assert list(df.columns) == ["date", "value", "note"]          # extra members kept
    assert df.values.tolist() == [[D(2024, 1, 3), 3.5, "x"], [D(2024, 1, 1), 1.0, "y"],
                                  [D(2024, 1, 2), -2.25, "z"]]    # order as served
    assert df["value"].dtype == "float64" and list(df.index) == [0, 1, 2]
    assert all(type(d) is D for d in df["date"])


def test_service_quotation_series_relabelled_by_position(http_server, service):
    http_server.route("POST", "/dataapi/tavic", json=ok([{"trade_day": "2024-01-02", "close": "10.5"},
                                                         {"trade_day": "2024-01-01", "close": 9}]))
    df = service.get_data(ParamTavicdata(morvik_id="cu_index：close"))
    assert http_server.requests[0].json == {"morvik_id": "cu_index:close"}
    assert list(df.columns) == ["date", "value"]
    assert df.values.tolist() == [[D(2024, 1, 2), 10.5], [D(2024, 1, 1), 9.0]]

    http_server.route("POST", "/dataapi/tavic", json=ok([{"d": "2024-01-02", "v": 1, "x": 2}]))
    with pytest.raises(ValueError, match="Length mismatch"):
        service.get_data(ParamTavicdata(morvik_id="cu_index:close"))


def test_service_detail_sorted_ascending_without_relabelling(http_server, service):
    rows = [{"date": "2024-01-03", "value": "3", "serial": 0, "create_dt": "c3"},
            {"date": "2024-01-01", "value": 1, "serial": 0, "create_dt": "c1"},
            {"date": "2024-01-02", "value": 2.5, "serial": 0, "create_dt": "c2"}]
    http_server.route("POST", "/dataapi/tavicdetail", json=ok(rows))
    for morvik_id in ("ID000001", "cu_index:close"):
        df = service.get_data_detail(ParamTavicdata(morvik_id=morvik_id))
        assert list(df.columns) == ["date", "value", "serial", "create_dt"]
        assert df.values.tolist() == [[D(2024, 1, 1), 1.0, 0, "c1"], [D(2024, 1, 2), 2.5, 0, "c2"],
                                      [D(2024, 1, 3), 3.0, 0, "c3"]]
        assert list(df.index) == [0, 1, 2]


ROW = {"date": "2024-01-01", "value": 1}
NOT_A_LIST = "its reply's data is not a list of rows: "
FIRST_ROW = "its reply's first row that does not read: "


# payload, identifier, (error type, args), the note's line on the rows (the same for get_data_detail where None)
@pytest.mark.parametrize("payload, ident, error, line", [
    (None, "ID000001", (TypeError, ("object of type 'NoneType' has no len()",)), NOT_A_LIST + "None"),
    (3, "ID000001", (TypeError, ("object of type 'int' has no len()",)), NOT_A_LIST + "3"),
    ({"rows": [ROW], "note": "for " + TOKEN}, "ID000001", (KeyError, ("value",)),
     NOT_A_LIST + "{'rows': [{'date': '2024-01-01', 'value': 1}], 'note': 'for ***'}"),
    ({"rows": ["x" * 300]}, "ID000001", (KeyError, ("value",)),
     NOT_A_LIST + repr({"rows": ["x" * 300]})[:200] + " ..."),
    ([{"date": "2024-01-01", "value": None}], "ID000001",
     (TypeError, ("float() argument must be a string or a real number, not 'NoneType'",)),
     FIRST_ROW + "data[0] of 1, {'date': '2024-01-01', 'value': None}"),
    ([ROW, {"date": "2024-01-02", "value": "1.5"}, {"date": "2024-01-03", "value": None}], "ID000001",
     (TypeError, ("float() argument must be a string or a real number, not 'NoneType'",)),
     FIRST_ROW + "data[2] of 3, {'date': '2024-01-03', 'value': None}"),  # a text column
    ([ROW] * 5 + [{"date": "2024-01-06", "value": "n/a " + TOKEN}] + [ROW] * 10, "ID000001",
     (ValueError, ("could not convert string to float: 'n/a %s'" % TOKEN,)),
     FIRST_ROW + "data[5] of 16, {'date': '2024-01-06', 'value': 'n/a ***'}"),
    ([{"date": "2024-01-01"}, {"day": "2024-01-02"}], "ID000001", (KeyError, ("value",)),
     FIRST_ROW + "data[0] of 2, {'date': '2024-01-01'}"),
    ([["2024-01-01", 1]], "ID000001", (KeyError, ("value",)), FIRST_ROW + "data[0] of 1, ['2024-01-01', 1]"),
    ([ROW, ROW, {"date": "2024-13-45", "value": 1}], "ID000001", None,
     FIRST_ROW + "data[2] of 3, {'date': '2024-13-45', 'value': 1}"),
    ([{"d": "2024-01-01", "v": 1}, {"d": "2024-01-02", "v": 2, "x": 3}], "cu2401:close",
     (ValueError, ("Length mismatch: Expected axis has 3 elements, new values have 2 elements",)),
     FIRST_ROW + "data[1] of 2, {'d': '2024-01-02', 'v': 2, 'x': 3}"),
], ids=["null", "a number", "a mapping", "a long mapping", "null value", "null in a text column",
        "n/a among rows", "no value member", "rows as lists", "a month 13", "a quotation row of three"])
def test_service_rows_that_do_not_read_are_named(http_server, service, payload, ident, error, line):
    http_server.route("POST", "/dataapi/tavic", json=ok(payload))
    http_server.route("POST", "/dataapi/tavicdetail", json=ok(payload))
    ops = [("get_data", "/dataapi/tavic"), ("get_data_detail", "/dataapi/tavicdetail")]
    for op, path in ops[:1] if ":" in ident else ops:  # only get_data relabels a quotation's rows
        with pytest.raises(Exception) as exc:
            getattr(service, op)(ParamTavicdata(morvik_id=ident))
        if error:
            assert (type(exc.value), exc.value.args) == error
        else:
            assert isinstance(exc.value, ValueError)  # pandas' own date error, worded by its release
        assert exc.value.__notes__ == [f"the request: POST {http_server.url}{path}\n{line}"]


def test_a_formula_fetch_names_the_row_that_does_not_read(http_server, config, capsys):
    from vexo_data_api.api import configure
    from vexo_data_api.chart import chart_with_grammar

    configure(url=http_server.url, headers=dict(HEADERS),
              service_tavic={"name": "http", "class_obj": ServiceTavicHttp, "option": {}})
    http_server.route("POST", "/dataapi/tavic", json=ok([ROW, {"date": "2024-01-02", "value": "n/a"}]))
    with pytest.raises(Exception) as exc:
        chart_with_grammar("(UNVAR (SERIE ID000101))")
    capsys.readouterr()
    assert exc.value.args == ("数据错误",)
    assert exc.value.__notes__[0] == (
        "could not fetch SERIE ID000101: ValueError: could not convert string to float: 'n/a'\n"
        f"the request: POST {http_server.url}/dataapi/tavic\n"
        + FIRST_ROW + "data[1] of 2, {'date': '2024-01-02', 'value': 'n/a'}")


def test_service_menu(http_server, service):
    menu = [{"morvik_id": "ID000001", "name": "螺纹钢"}, {"morvik_id": "ID000002", "name": "热卷"}]
    http_server.route("GET", "/dataapi/tavicmenu", json=ok(menu))
    df = service.get_tavic_menu()
    pd.testing.assert_frame_equal(df, pd.DataFrame(menu))
    (req,) = http_server.requests
    assert (req.method, req.url_path, req.body) == ("GET", "/dataapi/tavicmenu", b"")
    assert req.headers["Authorization"] == TOKEN


def test_service_without_headers_sends_none(http_server):
    http_server.route("GET", "/dataapi/tavicmenu", json=ok([]))
    assert ServiceTavicHttp(http_server.url, {}).get_tavic_menu().empty
    assert "Authorization" not in http_server.requests[0].headers


def test_service_uses_the_modules_http_and_urljoin(http_server, service, monkeypatch):
    calls = []
    monkeypatch.setattr(tavic, "urljoin", lambda base, path: calls.append((base, path)) or base + "/x" + path)
    monkeypatch.setattr(tavic, "http", lambda url, post_data=None, headers=None:
                        calls.append((url, post_data, headers)) or {"k": 1})
    assert service.get_info(ParamMorvikid(morvik_id="ID000001")) == {"k": 1}
    assert calls == [(http_server.url, "/dataapi/tavicinfo"),
                     (http_server.url + "/x/dataapi/tavicinfo", {"morvik_id": "ID000001"}, HEADERS)]
