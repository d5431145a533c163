"""A platform reply that echoes the request's headers never shows their values
(the token): not in the error's arguments or text, its notes, nor in what a
formula's fetch prints on stdout and stderr."""

import pytest

from vexo_data_api import util
from vexo_data_api._service import tavic
from vexo_data_api._service.tavic import ParamTavicdata, ServiceTavicHttp
from vexo_data_api.api import configure
from vexo_data_api.chart import chart_with_grammar

TOKEN = "tok-3f9a-secret"


def echo(request):
    """A refusal that quotes every header it got, in its message, a list and a key."""
    sent = dict(request.headers)
    return 200, {"code": 401, "msg": f"token rejected: {sent!r}", "seen": [sent.get("token"), 1, None],
                 f"for {sent.get('token')}": True}


def leaks(error, *texts):
    shown = [repr(error.args), str(error), *(getattr(error, "__notes__", None) or []), *texts]
    return [t for t in shown if TOKEN in t or "secret" in t]


def quote_configured(request):
    """A refusal that names the configured token though the request did not send it."""
    return 200, {"code": 401, "msg": f"no token header; the account's is {TOKEN}"}


@pytest.mark.parametrize("call, reply", [
    (lambda url: util.http(url + "/e", None, {"token": TOKEN}), echo),
    (lambda url: util.http(url + "/e", {"a": 1}, {"token": TOKEN}), echo),
    (lambda url: util.http(url + "/e", None, {"token": TOKEN.encode()}), echo),
    (lambda url: util.http(url + "/e", None, None), quote_configured),
    (lambda url: tavic.http(url + "/e", {"a": 1}, {"token": TOKEN}), echo),
    (lambda url: ServiceTavicHttp(url_prefix=url, headers={"token": TOKEN}).get_data(
        ParamTavicdata(morvik_id="ID000001")), echo),
], ids=["util GET", "util POST", "bytes value", "configured only", "tavic.http", "data service"])
def test_an_echoed_header_value_is_masked(http_server, config, call, reply):
    configure(headers={"token": TOKEN})
    for method, path in [("GET", "/e"), ("POST", "/e"), ("POST", "/dataapi/tavic")]:
        http_server.route(method, path, json=reply)
    with pytest.raises(Exception) as exc:
        call(http_server.url)
    assert type(exc.value) is Exception and len(exc.value.args) == 1 and type(exc.value.args[0]) is dict
    assert exc.value.args[0]["code"] == 401 and "***" in str(exc.value)
    assert leaks(exc.value) == []


def test_a_reply_that_echoes_nothing_secret_is_the_error_as_it_came(http_server, config):
    configure(headers={"token": TOKEN})
    http_server.route("GET", "/e", json={"code": 7, "msg": "denied *** for python-requests", "data": [1]})
    with pytest.raises(Exception) as exc:
        util.http(http_server.url + "/e", None, {"token": TOKEN, "empty": ""})
    assert exc.value.args == ({"code": 7, "msg": "denied *** for python-requests", "data": [1]},)


def test_a_formula_fetch_prints_and_notes_no_token(http_server, config, capsys):
    configure(url=http_server.url, headers={"token": TOKEN},
              service_tavic={"name": "http", "class_obj": ServiceTavicHttp, "option": {}})
    http_server.route("POST", "/dataapi/tavic", json=echo)
    with pytest.raises(Exception) as exc:
        chart_with_grammar("(UNVAR (SERIE ID000001))")
    out, err = capsys.readouterr()
    assert exc.value.args == ("数据错误",)
    assert "token rejected" in out and "token rejected" in err and "***" in exc.value.__notes__[0]
    assert http_server.requests[0].headers["token"] == TOKEN  # sent as configured
    assert leaks(exc.value, out, err, repr(exc.value.__context__.args)) == []
