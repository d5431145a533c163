"""A platform reply that echoes the request's headers never shows the
credentials among them (the token), nor their credential parts, nor an error
that names the address the key in its query: not in the error's arguments or
text, its notes, its printed traceback, nor in what a formula's fetch prints on
stdout and stderr. What carries no credential (a page number, a version, the
Accept header, an id in the query) is left as it is, and masking a long text
costs its length, not the number of headers."""

import base64
import json
import random
import re
import socket
import time
import traceback
from urllib.parse import unquote, unquote_plus

import pytest
import requests

from vexo_data_api import auto, util
from vexo_data_api._service import tavic
from vexo_data_api._service.tavic import ParamTavicdata, ServiceTavicHttp
from vexo_data_api.api import _get_global_var, configure
from vexo_data_api.chart import chart_with_graphid, chart_with_grammar

TOKEN = "tok-3f9a-secret"
PASSWORD = "pw-secret-8c1"
BASIC = base64.b64encode(f"ana:{PASSWORD}".encode()).decode()


def echo(request):
    """A refusal that quotes every header it got, in its message, a list and a key."""
    sent = dict(request.headers)
    return 200, {"code": 401, "msg": f"token rejected: {sent!r}", "seen": [sent.get("token"), 1, None],
                 f"for {sent.get('token')}": True}


def leaks(error, *texts, secret=TOKEN):
    shown = [repr(error.args), str(error), *(getattr(error, "__notes__", None) or []),
             "".join(traceback.format_exception(error)), *texts]
    return [t for t in shown if secret in t or "secret" in t]


def quote_bare(text):
    """A refusal that quotes `text` alone, as a peer names the token without its scheme."""
    return lambda request: (200, {"code": 1, "msg": f"token {text} expired", "seen": [text]})


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


@pytest.mark.parametrize("setting, reply, printed", [
    (lambda url: {"url": url, "headers": {"token": TOKEN}}, echo, "token rejected"),
    (lambda url: {"url": url, "headers": {"Authorization": "Bearer " + TOKEN}}, quote_bare(TOKEN), "token *** expired"),
    (lambda url: {"url": f"http://127.0.0.1:{closed_port()}/api?key={TOKEN}", "headers": {}}, None, "/api?key=***"),
], ids=["echoed header", "bearer quoted bare", "key in the URL, closed port"])
def test_a_formula_fetch_prints_and_notes_no_token(http_server, config, capsys, setting, reply, printed):
    setting = setting(http_server.url)
    configure(**setting, service_tavic={"name": "http", "class_obj": ServiceTavicHttp, "option": {}})
    http_server.route("POST", "/dataapi/tavic", json=reply)
    with pytest.raises(Exception) as exc:
        chart_with_grammar("(UNVAR (SERIE ID000001))")
    out, err = capsys.readouterr()
    assert exc.value.args == ("数据错误",)
    assert printed in out and printed in err and printed in exc.value.__notes__[0]
    for name, value in setting["headers"].items():
        assert http_server.requests[0].headers[name] == value  # sent as configured
    assert leaks(exc.value, out, err, repr(exc.value.__context__.args)) == []


@pytest.mark.parametrize("headers, quoted", [
    ({"Authorization": "Bearer " + TOKEN}, TOKEN),
    ({"authorization": "bearer " + TOKEN}, TOKEN),
    ({"AUTHORIZATION": "TOKEN  " + TOKEN + " "}, TOKEN),
    ({"token": b"Bearer " + TOKEN.encode()}, TOKEN),
    ({"Authorization": "Basic " + BASIC}, BASIC),
    ({"Authorization": "basic " + BASIC}, f"ana:{PASSWORD}"),
    ({"Authorization": "Basic " + BASIC}, PASSWORD),
], ids=["Bearer", "lower case", "Token, spaced", "bytes", "Basic", "Basic decoded", "Basic password"])
def test_a_credential_quoted_without_its_scheme_is_masked(http_server, config, headers, quoted):
    configure(headers=headers)
    http_server.route("POST", "/e", json=quote_bare(quoted))
    with pytest.raises(Exception) as exc:
        util.http(http_server.url + "/e", {"a": 1}, headers)
    assert exc.value.args == ({"code": 1, "msg": "token *** expired", "seen": ["***"]},)
    assert leaks(exc.value, secret=quoted) == []


@pytest.mark.parametrize("setting, msg, shown", [
    ({"headers": {"Authorization": "Bearer x1"}}, "token x1 expired; key=x1&", "token *** expired; key=***&"),
    ({"headers": {"Authorization": "Bearer x1"}}, "box1 x1y 2x1 x1.5 /x1", "box1 x1y 2x1 x1.5 /x1"),
    # Only ASCII letters and digits make a word: text without spaces (Chinese) does not hide a secret.
    ({"headers": {"Authorization": "Bearer x1"}}, "令牌x1过期 éx1 x1ü Σx1 ٣x1 x1２ x1²", "令牌***过期 é*** ***ü Σ*** ٣*** ***２ ***²"),
    ({"headers": {"Authorization": "Bearer x1"}}, "令牌：x1，过期 «x1» 【x1】 x1　", "令牌：***，过期 «***» 【***】 ***　"),
    ({"headers": {"X-Api-Key": "7"}}, "code 407, try 7", "code 407, try ***"),
    ({"headers": {"Authorization": "Bearer " + TOKEN}}, f"tok{TOKEN}en", "tok***en"),
    ({"url": "http://h/api?fmt=json&key=ab%2Bcd-k9&empty="}, "jsonp as json for ab+cd-k9 and ab%2Bcd-k9",
     "jsonp as json for *** and ***"),
    # Where a secret stands tells it: by name, by length, never in a standard header.
    ({"headers": {"X-Page": "1", "X-Version": "2"}}, "page 1 of 3, version 2", "page 1 of 3, version 2"),
    ({"headers": {"Accept": "application/json", "Content-Type": "application/json; charset=utf-8",
                  "User-Agent": "report-bot/2.0 (internal)", "Accept-Language": "zh-CN,zh;q=0.9"}},
     "wanted application/json; charset=utf-8 from report-bot/2.0 (internal) in zh-CN,zh;q=0.9",
     "wanted application/json; charset=utf-8 from report-bot/2.0 (internal) in zh-CN,zh;q=0.9"),
    ({"headers": {"X-Access": "k3y-0f-9a2c-e71d"}}, "denied k3y-0f-9a2c-e71d", "denied ***"),
    ({"headers": {"X-Tenant": "acme-eu"}}, "tenant acme-eu unknown", "tenant acme-eu unknown"),
    ({"headers": {"X-Tenant": "acme-eu1"}}, "tenant acme-eu1 unknown", "tenant *** unknown"),
    ({"headers": {"x-SESSION-id": "42", "Cookie": "sid=9", "X-Signature": "ab12"}},
     "session 42 with sid=9 signed ab12 ended", "session *** with *** signed *** ended"),
    ({"headers": {"Proxy-Authorization": "Basic " + base64.b64encode(b"ana:pw").decode()}}, "proxy pw refused",
     "proxy *** refused"),
    ({"headers": {"X-Access": "Bearer abcdefgh12", "X-Client": "app v2.0"}},
     "key abcdefgh12 expired; app v2.0 too old, use v2.1 not v2.0", "key *** expired; *** too old, use v2.1 not v2.0"),
    ({"url": "http://h/api?id=1&page=2&api_key=k9&access_token=t0k&X-Amz-Signature=5ig&Token=77"},
     "id 1 page 2 keys k9 t0k 5ig 77", "id 1 page 2 keys *** *** *** ***"),
    ({"url": "http://ana:p%40ss-1@h/api?id=1"}, "login ana:p@ss-1 or p%40ss-1 refused, id 1",
     "login ana:*** or *** refused, id 1"),
    ({"url": "http://ana:p%40ss-1@h/api"}, "got Basic " + base64.b64encode(b"ana:p@ss-1").decode(), "got Basic ***"),
], ids=["short alone", "short inside words", "short next to letters of other scripts",
        "short next to punctuation of other scripts", "short whole value", "long inside a word",
        "query values", "short values of other headers", "standard headers", "custom header with a key",
        "7 characters", "8 characters", "credential names in any case", "Proxy-Authorization",
        "scheme in another header", "credential query keys", "user-info password", "user-info as Basic"])
def test_what_is_masked_where(http_server, config, setting, msg, shown):
    configure(**setting)
    http_server.route("GET", "/e", json={"code": 1, "msg": msg})
    with pytest.raises(Exception) as exc:
        util.http(http_server.url + "/e", None, setting.get("headers"))
    assert exc.value.args == ({"code": 1, "msg": shown},)


def _headers():
    return _get_global_var()["headers"]


ENTRY_POINTS = [
    pytest.param(lambda url: util.http(util.urljoin(url, "/e"), {"a": 1}, _headers()), id="util.http"),
    pytest.param(lambda url: tavic.http(util.urljoin(url, "/e"), {"a": 1}, _headers()), id="tavic.http"),
    pytest.param(lambda url: ServiceTavicHttp(url_prefix=url, headers=_headers()).get_data(
        ParamTavicdata(morvik_id="ID000001")), id="data service"),
    pytest.param(lambda url: chart_with_graphid("g-1"), id="chart_with_graphid"),
    pytest.param(lambda url: auto.graph_query("/"), id="graph_query"),
    pytest.param(lambda url: auto.dashboard_query(), id="dashboard_query"),
]


@pytest.mark.parametrize("call", ENTRY_POINTS)
def test_every_entry_point_masks_a_bearer_token_quoted_bare(http_server, config, call):
    configure(url=http_server.url, headers={"Authorization": "Bearer " + TOKEN})
    for path in ["/e", "/dataapi/tavic", "/graphcenter2/query", "/officetemplate/query"]:
        http_server.route("POST", path, json=quote_bare(TOKEN))
    with pytest.raises(Exception) as exc:
        call(http_server.url)
    assert exc.value.args == ({"code": 1, "msg": "token *** expired", "seen": ["***"]},)
    assert leaks(exc.value) == []


@pytest.mark.parametrize("call", ENTRY_POINTS)
def test_every_entry_point_masks_a_key_in_the_configured_url(config, call):
    url = f"http://127.0.0.1:{closed_port()}/api?key={TOKEN}"
    configure(url=url, headers={})
    with pytest.raises(requests.exceptions.ConnectionError) as exc:
        call(url)
    assert "Max retries exceeded with url: /api?key=*** (Caused by NewConnectionError(" in str(exc.value)
    assert leaks(exc.value) == []


def test_the_exception_the_caller_handles_is_left_as_it_is(http_server, config):
    http_server.route("GET", "/e", json=echo)
    mine = ValueError(f"retrying after {TOKEN} failed")
    try:
        raise mine
    except ValueError:
        with pytest.raises(Exception) as exc:
            util.http(http_server.url + "/e", None, {"token": TOKEN})
    assert exc.value.__context__ is mine and mine.args == (f"retrying after {TOKEN} failed",)
    assert "***" in str(exc.value)


@pytest.mark.parametrize("url, error, text", [
    ("ftp://127.0.0.1/api?key={token}", requests.exceptions.InvalidSchema,
     "No connection adapters were found for 'ftp://127.0.0.1/api?key=***'"),
    ("http://127.0.0.1:{port}/api?v=1&key={token}#top", requests.exceptions.ConnectionError,
     "Max retries exceeded with url: /api?v=1&key=*** (Caused by NewConnectionError("),
], ids=["refused scheme", "closed port"])
def test_a_key_in_the_requests_own_url_is_masked(config, url, error, text):
    with pytest.raises(error) as exc:
        util.http(url.format(token=TOKEN, port=closed_port()))
    assert text in str(exc.value)
    assert leaks(exc.value) == []


def forms(value, *wire):
    """A query value as written, decoded, and as it goes on the wire, decoded too."""
    return {value, unquote_plus(value), *wire, *map(unquote, wire)}


def shown_anywhere(error):
    """Every text of an error: arguments, text and notes, along its chain, and its printed traceback."""
    texts, seen = ["".join(traceback.format_exception(error))], set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        texts += [repr(error.args), str(error), *(getattr(error, "__notes__", None) or [])]
        error = error.__cause__ or error.__context__
    return texts


# What requests (with urllib3 upper-casing escapes and escaping a lone % first) sends for a query value.
REQUOTED = [
    ("ab cd7k9q", "ab%20cd7k9q"), ("kéy7k9q2x", "k%C3%A9y7k9q2x"), ("ab|cd7k9q", "ab%7Ccd7k9q"),
    ("{ab}cd7k9q", "%7Bab%7Dcd7k9q"), ("ab\\cd7k9q", "ab%5Ccd7k9q"), ("ab^cd7k9q", "ab%5Ecd7k9q"),
    ("ab%zzcd7k9q", "ab%25zzcd7k9q"), ("ab%2fcd7k9q", "ab%2Fcd7k9q"), ("ab%41%zz7k9q", "ab%2541%25zz7k9q"),
]


@pytest.mark.parametrize("value, wire", REQUOTED, ids=["space", "non-ASCII letter", "|", "{", "\\", "^", "lone %",
                                                       "lower-case escape", "escape and lone %"])
@pytest.mark.parametrize("road", [
    lambda url: util.http(url),
    lambda url: configure(url=url) or chart_with_graphid("g-1"),
], ids=["util.http", "configured URL"])
def test_a_key_requests_re_quotes_is_masked_in_every_form(config, road, value, wire):
    url = f"http://127.0.0.1:{closed_port()}/api?id=1&api_key={value}"
    with pytest.raises(requests.exceptions.ConnectionError) as exc:
        road(url)
    assert "?id=1&api_key=***" in str(exc.value)
    shown = shown_anywhere(exc.value)
    assert [(form, text) for form in forms(value, wire) for text in shown if form in text] == []


@pytest.mark.parametrize("query, headers", [
    ("?id=1", None),
    ("", {"X-Page": "1"}),
    ("", {"Accept": "application/json"}),
    ("?id=1&page=1&token=" + TOKEN, {"X-Api-Key": TOKEN, "X-Version": "1"}),
], ids=["id in the query", "page header", "Accept", "with credentials beside"])
def test_an_error_that_quotes_no_credential_keeps_its_text(http_server, config, query, headers):
    http_server.route("GET", "/api/series", body="<html>bad gateway</html>")
    with pytest.raises(json.JSONDecodeError) as exc:
        util.http(http_server.url + "/api/series" + query, None, headers)
    assert str(exc.value) == "Expecting value: line 1 column 1 (char 0)"


def test_masking_costs_the_text_not_the_number_of_headers(http_server, config):
    rnd = random.Random(7)
    headers = {f"X-Client-{i}": "%032x" % rnd.getrandbits(128) for i in range(1000)}
    words = ("".join(rnd.choice("abcdef0123456789xyz") for _ in range(rnd.randint(2, 12))) for _ in range(160_000))
    quoted = [headers["X-Client-3"], headers["X-Client-998"]]
    text = f"{quoted[0]} " + " ".join(words)[: 1 << 20] + f" {quoted[1]}"
    configure(headers=headers)
    http_server.route("GET", "/e", json={"code": 1, "msg": text})
    took = []
    for _ in range(3):  # the best of three: the bound is for the work, not for a busy machine
        began = time.perf_counter()
        with pytest.raises(Exception) as exc:
            util.http(http_server.url + "/e")
        took.append(time.perf_counter() - began)
        assert exc.value.args[0]["msg"] == text.replace(quoted[0], "***").replace(quoted[1], "***")
    assert min(took) < 0.5, took


@pytest.mark.parametrize("seed", range(4))
def test_one_pass_masks_as_a_pattern_of_all_secrets_would(http_server, config, seed):
    """Overlapping secrets, one inside another, short ones next to word characters:
    the longest at each place wins and the scan goes on after it."""
    rnd = random.Random(seed)
    pick = lambda low, high, among: "".join(rnd.choice(among) for _ in range(rnd.randint(low, high)))
    secrets = {pick(1, 9, "ab1-.x令é") for _ in range(12)}  # no space: no "<scheme> <credential>" in them
    pieces = [*secrets, *(s[1:] for s in secrets), *(s[:-1] for s in secrets)]  # whole, overlapping, cut short
    texts = ["".join(rnd.choice([pick(0, 4, "ab1-. x令é，٣"), rnd.choice(pieces)]) for _ in range(rnd.randint(0, 9)))
             for _ in range(300)]
    alone = r"(?<![A-Za-z0-9_.~+/-]){}(?![A-Za-z0-9_.~+/-])"
    pattern = re.compile("|".join(re.escape(s) if len(s) >= 6 else alone.format(re.escape(s))
                                  for s in sorted(secrets, key=len, reverse=True)))
    configure(headers={f"X-Key-{i}": s for i, s in enumerate(secrets)})
    http_server.route("GET", "/e", json={"code": 1, "msg": texts})
    with pytest.raises(Exception) as exc:
        util.http(http_server.url + "/e")
    assert exc.value.args[0]["msg"] == [pattern.sub("***", t) for t in texts]
