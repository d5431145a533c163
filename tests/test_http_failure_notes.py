"""A failed platform request names itself: its error keeps its type and
arguments and gains a note with the method, the URL (credentials masked) and
the start of the reply's body where one came; `chart_with_graphid` of an id the
chart centre has no chart for says so."""

import json
import socket

import pytest
import requests

from vexo_data_api import auto, util
from vexo_data_api._service import tavic
from vexo_data_api.api import configure
from vexo_data_api.chart import chart_with_graphid

KEY = "k9-secret-77"
TOKEN = "tok-3f9a-secret"
LONG_PAGE = "<html><body><h1>500 Internal Server Error</h1>" + "trace line\n" * 60 + "</body></html>"


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def json_error(text):
    with pytest.raises(json.JSONDecodeError) as exc:
        json.loads(text)
    return exc.value.args


# route keywords, path called, post data, (error type, args), the reply's line of the note
SHAPES = {
    "500 with a long page": (dict(status=500, body=LONG_PAGE), "/p?api_key=" + KEY, None, (Exception, (500,)),
                             "its reply's first 200 characters: %r" % LONG_PAGE[:200]),
    "500, the token across the cut": (dict(status=500, body="x" * 190 + TOKEN + "y" * 100), "/p", None,
                                      (Exception, (500,)),
                                      "its reply's first 200 characters: %r" % ("x" * 190 + "***")),
    # Masking the first token shortens the text: the cut still falls after 200 characters of the reply.
    "500, a token after the cut": (dict(status=500, body=TOKEN + "x" * 186 + TOKEN + "y" * 50), "/p", None,
                                   (Exception, (500,)), "its reply's first 200 characters: %r" % ("***" + "x" * 185)),
    "404 with JSON": (dict(status=404, json={"code": 404, "msg": "no route"}), "/p", {"a": 1}, (Exception, (404,)),
                      "its reply: '{\"code\": 404, \"msg\": \"no route\"}'"),
    "502 without a body": (dict(status=502), "/p", None, (Exception, (502,)), None),
    "no JSON": (dict(body="<html>bad gateway</html>"), "/p", None,
                (json.JSONDecodeError, json_error("<html>bad gateway</html>")), "its reply: '<html>bad gateway</html>'"),
    "empty body": (dict(body=""), "/p", {"a": 1}, (json.JSONDecodeError, json_error("")), None),
    "JSON, not the envelope": (dict(json=[{"code": 0}]), "/p", None, (Exception, ([{"code": 0}],)),
                               "its reply: '[{\"code\": 0}]'"),
    "code not 0, echoing the token": (dict(json={"code": 3, "msg": "bad token " + TOKEN}), "/p", None,
                                      (Exception, ({"code": 3, "msg": "bad token ***"},)),
                                      "its reply: '{\"code\": 3, \"msg\": \"bad token ***\"}'"),
}


@pytest.mark.parametrize("route, path, post_data, error, reply", SHAPES.values(), ids=SHAPES)
def test_a_failed_request_names_itself(http_server, config, route, path, post_data, error, reply):
    http_server.route("POST" if post_data else "GET", "/p", **route)
    url = http_server.url + path
    with pytest.raises(Exception) as exc:
        util.http(url, post_data, {"token": TOKEN})
    assert (type(exc.value), exc.value.args) == error
    request = "the failed request: %s %s" % ("POST" if post_data else "GET", url.replace(KEY, "***"))
    assert exc.value.__notes__ == [request + ("\n" + reply if reply else "")]


def test_a_refused_connection_names_the_request_with_its_key_masked(config):
    url = f"http://127.0.0.1:{closed_port()}/api?id=1&api_key={KEY}"
    with pytest.raises(requests.exceptions.ConnectionError) as exc:
        util.http(url)
    assert exc.value.__notes__ == ["the failed request: GET " + url.replace(KEY, "***")]


@pytest.mark.parametrize("call, path", [
    (lambda: auto.graph_query("/a"), "/graphcenter2/query"),
    (lambda: auto.graph_delete("0b7c-id"), "/graphcenter2/delete"),
    (lambda: auto.dashboard_query(), "/officetemplate/query"),
    (lambda: chart_with_graphid("g-1"), "/graphcenter2/query"),
], ids=["graph_query", "graph_delete", "dashboard_query", "chart_with_graphid"])
def test_the_research_platform_client_names_its_request(http_server, config, call, path):
    configure(url=http_server.url, headers={"token": TOKEN})
    http_server.route("POST", path, status=503, body="service down for " + TOKEN)
    with pytest.raises(Exception) as exc:
        call()
    assert (type(exc.value), exc.value.args) == (Exception, (503,))
    assert exc.value.__notes__ == [f"the failed request: POST {http_server.url}{path}\nits reply: 'service down for ***'"]


@pytest.mark.parametrize("data, error", [
    (None, TypeError("'NoneType' object is not subscriptable")),
    ([], TypeError("list indices must be integers or slices, not str")),
    ({"title": "CPI"}, KeyError("content")),
], ids=["null", "empty list", "no content"])
def test_a_graph_id_without_a_chart_says_so(http_server, config, data, error):
    configure(url=http_server.url, headers={})
    http_server.route("POST", "/graphcenter2/query", json={"code": 0, "data": data})
    with pytest.raises(type(error)) as exc:
        chart_with_graphid("g-404")
    assert (type(exc.value), exc.value.args) == (type(error), error.args)
    assert exc.value.__notes__ == ["the chart centre returned no chart for bussiness_id 'g-404'"]


# The reply's start is masked once, before it is quoted: a "***" of a secret masked
# beside it, or a quote's escape, is no word's edge (secrets under 6 characters are
# masked only where they stand alone).
@pytest.mark.parametrize("headers, body, reply", [
    ({"token": TOKEN, "X-Api-Key": "x1"}, f"x1{TOKEN} and {TOKEN}x1", f"'x1*** and ***x1'"),
    ({"X-Api-Key": "n"}, "line one\n next n", r"'line one\n next ***'"),
    ({"X-Api-Key": "ab\\"}, "ab'\" or ab\\", r"""'ab\'" or ***'"""),
    ({"X-Api-Key": "k9-secret\\"}, "k9-secret\nk9-secret\\", r"'k9-secret\n***'"),
], ids=["short beside a masked one", "one letter and a newline", "ending in a backslash, beside a quote",
        "long, ending in a backslash, beside a newline"])
def test_a_reply_start_is_masked_once_before_it_is_quoted(http_server, config, headers, body, reply):
    http_server.route("GET", "/p", status=500, body=body)
    with pytest.raises(Exception) as exc:
        util.http(http_server.url + "/p", None, headers)
    assert exc.value.__notes__ == [f"the failed request: GET {http_server.url}/p\nits reply: {reply}"]


# A time-out's note names the setting that bounds it; the error keeps requests' type and text.
@pytest.mark.parametrize("timeout, deadline, error, text, setting", [
    ((1, 0.2), 5, requests.exceptions.ReadTimeout, "(read timeout=0.2)",
     "the time-out of each connect and each read is set by vexo_data_api.util.TIMEOUT, now (1, 0.2)"),
    (5, 0.3, requests.exceptions.Timeout, "no complete reply within the deadline of 0.3 s",
     "the deadline of a whole request is set by vexo_data_api.util.DEADLINE"),
    (5, 0, requests.exceptions.Timeout, "no complete reply within the deadline of *** s",
     "the deadline of a whole request is set by vexo_data_api.util.DEADLINE"),
], ids=["read time-out", "deadline", "deadline already past, a key 0 masked in its text"])
@pytest.mark.parametrize("http", [util.http, tavic.http], ids=["util.http", "tavic.http"])
def test_a_time_out_names_its_setting(http_server, config, monkeypatch, http, timeout, deadline, error, text,
                                      setting):
    monkeypatch.setattr(util, "TIMEOUT", timeout)
    monkeypatch.setattr(util, "DEADLINE", deadline)
    http_server.route("GET", "/slow", json={"code": 0, "data": 1}, delay=0.6)
    with pytest.raises(requests.exceptions.Timeout) as exc:
        http(http_server.url + "/slow?api_key=" + KEY, None, {"X-Api-Key": "0"})
    assert type(exc.value) is error and text in str(exc.value)
    assert exc.value.__notes__ == [f"the failed request: GET {http_server.url}/slow?api_key=***", setting]
