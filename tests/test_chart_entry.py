"""Chart entry functions of vexo_data_api.chart end to end: formulas evaluated
against the real MariaDB and the local HTTP data interface, charts stored in a
local chart centre, charts from ready series, and the current figure as base64
PNG text."""

import base64
import collections
import datetime as dt
import io

import matplotlib.pyplot as plt
import pandas as pd
import pytest
import requests
from PIL import Image
from sqlalchemy.engine import make_url

from _chartkit import png_of, serie
from vexo_data_api import api, chart
from vexo_data_api._service import MysqlDatabase
from vexo_data_api._service.tavic import ServiceTavicHttp, ServiceTavicMysql

D = dt.date
TOKEN = {"Authorization": "Bearer tok-chart-entry"}
REBAR = [4000.0 + d for d in range(1, 9)]  # ID100001 on 2024-01-01 .. 2024-01-08
ORE = [900.0 + d for d in range(1, 9)]     # ID100002 on the same days


@pytest.fixture(scope="module")
def chart_db(mysql_engine, mysql_url):
    """A catalogue database (tavic_info) and a data database of their own."""
    import sqlalchemy

    with mysql_engine.begin() as conn:
        for stmt in [
            "DROP DATABASE IF EXISTS vexo_chart", "CREATE DATABASE vexo_chart CHARACTER SET utf8mb4",
            "DROP DATABASE IF EXISTS vexo_chart_data", "CREATE DATABASE vexo_chart_data CHARACTER SET utf8mb4",
            "CREATE TABLE vexo_chart.tavic_info (morvik_id VARCHAR(20), name VARCHAR(40), unit VARCHAR(20), "
            "freq VARCHAR(20), data_source VARCHAR(40), data_dbname VARCHAR(64), data_tbname VARCHAR(64))",
            "INSERT INTO vexo_chart.tavic_info VALUES "
            "('ID100001', '螺纹钢价格', '元/吨', '日', '钢联', 'vexo_chart_data', 'edb'), "
            "('ID100002', '铁矿石价格', '元/吨', '日', '钢联', 'vexo_chart_data', 'edb')",
            "CREATE TABLE vexo_chart_data.edb (morvik_id VARCHAR(20), date DATE, value DECIMAL(20,4), "
            "serial INT, create_dt DATETIME)",
        ]:
            conn.exec_driver_sql(stmt, execution_options={"no_parameters": True})
        rows = [{"m": "ID100001", "d": D(2024, 1, i + 1), "v": v, "s": 0} for i, v in enumerate(REBAR)]
        rows += [{"m": "ID100002", "d": D(2024, 1, i + 1), "v": v, "s": 0} for i, v in enumerate(ORE)]
        rows += [{"m": "ID100001", "d": D(2024, 1, 2), "v": -1, "s": 1}]  # a revision, never read
        conn.execute(sqlalchemy.text("INSERT INTO vexo_chart_data.edb VALUES (:m, :d, :v, :s, NOW())"), rows)
    yield make_url(mysql_url).set(database="vexo_chart").render_as_string(hide_password=False)
    with mysql_engine.begin() as conn:
        conn.exec_driver_sql("DROP DATABASE IF EXISTS vexo_chart")
        conn.exec_driver_sql("DROP DATABASE IF EXISTS vexo_chart_data")


@pytest.fixture
def mariadb(config, chart_db):
    db = MysqlDatabase(chart_db)
    api.configure(service_tavic={"name": "mysql", "class_obj": ServiceTavicMysql, "option": {"database": db}})
    yield db
    db.close()


class Platform:
    """The platform's data interface and chart centre on the local HTTP server."""

    SERIES = {"ID100001": REBAR, "ID100002": ORE}
    NAMES = {"ID100001": "螺纹钢价格", "ID100002": "铁矿石价格"}

    def __init__(self, server):
        self.server = server
        self.graphs = {}
        server.route("POST", "/dataapi/tavic", json=self.tavic)
        server.route("POST", "/dataapi/tavicinfo", json=self.info)
        server.route("POST", "/graphcenter2/query", json=self.query)

    def tavic(self, req):
        if req.headers.get("Authorization") != TOKEN["Authorization"]:
            return 200, {"code": 401, "msg": "未登录"}
        values = self.SERIES[req.json["morvik_id"]]
        rows = [{"date": "2024-01-%02d" % (i + 1), "value": v} for i, v in enumerate(values)]
        return 200, {"code": 0, "data": [r for r in rows if r["date"] >= req.json.get("start_date", "")]}

    def info(self, req):
        mid = req.json["morvik_id"]
        return 200, {"code": 0, "data": {"morvik_id": mid, "name": self.NAMES[mid], "unit": "元/吨", "freq": "日",
                                         "data_source": "平台"}}

    def query(self, req):
        if req.json.get("bussiness_id") not in self.graphs:
            return 200, {"code": 404, "msg": "图表不存在"}
        return 200, {"code": 0, "data": self.graphs[req.json["bussiness_id"]]}

    def data_requests(self):
        return [r for r in self.server.requests if r.url_path.startswith("/dataapi/")]


@pytest.fixture
def platform(config, http_server):
    api.configure(url=http_server.url, headers=dict(TOKEN),
                  service_tavic={"name": "http", "class_obj": ServiceTavicHttp, "option": {}})
    return Platform(http_server)


class Probe:
    """A chart type class that records how it was constructed."""

    name, desc = "probe", "记录"

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs


@pytest.fixture
def probe(monkeypatch):
    monkeypatch.setitem(chart.CHART_DICT, "PROBE", {"chart": Probe, "vmpl": object, "desc": Probe.desc})
    return Probe


def column(chart_obj, i=0):
    return chart_obj.element.data.iloc[:, i].tolist()


# ------------------------------------------------------------------ formulas

def test_grammar_against_mariadb(mariadb):
    formula = '(UNVAR (SERIE ID100001 (start_date 2024-01-03)) (title "螺纹") (legend_loc best))'
    caller = {"title": "螺纹钢现货", "skip_set_xtick": 1}
    c = chart.chart_with_grammar(formula, caller)
    assert type(c) is chart.CHART_DICT["UNVAR"]["chart"]
    assert (c.grammar, c.type_name, c.var) == (formula, "UNVAR", {})
    # the caller's items win over the formula's and are added after them
    assert list(c.element.param.items()) == [("title", "螺纹钢现货"), ("legend_loc", "best"), ("skip_set_xtick", 1)]
    assert c.element.title == "螺纹钢现货"
    assert caller == {"title": "螺纹钢现货", "skip_set_xtick": 1}
    assert column(c) == REBAR[2:] and list(c.element.data.index) == [D(2024, 1, d) for d in range(3, 9)]
    assert c.element.info[0]["name"] == "螺纹钢价格"
    assert png_of(c).size[0] > 100


def test_grammar_with_several_series_and_variables(mariadb):
    formula = ("(CRAVEL ((SERIE var_rebar) (- (SERIE var_rebar) (SERIE ID100002) (name \"价差\")))"
               " (SETVAR var_rebar ID100001))")
    c = chart.chart_with_grammar(formula)
    assert type(c) is chart.CHART_DICT["CRAVEL"]["chart"]
    assert c.var == {"var_rebar": "ID100001"} and c.element.param == {}
    assert [i["name"] for i in c.element.info] == ["螺纹钢价格", "价差"]
    assert column(c, 0) == REBAR and column(c, 1) == [r - o for r, o in zip(REBAR, ORE)]
    png_of(c)


def test_grammar_against_the_http_data_interface(platform):
    c = chart.chart_with_grammar("(CRAVEL ((SERIE ID100001 (start_date 2024-01-05)) (SERIE ID100002)))",
                                 {"title": "钢与矿"})
    assert c.element.param == {"title": "钢与矿"}
    assert [i["name"] for i in c.element.info] == ["螺纹钢价格", "铁矿石价格"]
    assert [r.url_path for r in platform.data_requests()] == ["/dataapi/tavic", "/dataapi/tavicinfo"] * 2
    assert all(r.headers["Authorization"] == TOKEN["Authorization"] for r in platform.server.requests)
    data = c.element.data
    assert data.iloc[:, 1].tolist() == ORE and data.iloc[:, 0].dropna().tolist() == REBAR[4:]
    png_of(c)


@pytest.mark.parametrize("param", [None, {}])
def test_no_caller_parameters_leave_the_formulas(mariadb, probe, param):
    formula = '(PROBE (SERIE ID100001) (title "t") (SETVAR var_x ID100002))'
    c = chart.chart_with_grammar(formula, param)
    assert c.args == ()
    assert list(c.kwargs) == ["grammar", "type_name", "serie_lst", "param", "var"]
    kw = c.kwargs
    assert (kw["grammar"], kw["type_name"], kw["param"], kw["var"]) == (formula, "PROBE", {"title": "t"},
                                                                        {"var_x": "ID100002"})
    assert [s.name for s in kw["serie_lst"]] == ["螺纹钢价格"]


@pytest.mark.parametrize("head", ["unvar", "Unvar", "FOO"])
def test_unregistered_head_fails_after_the_data_are_fetched(platform, head):
    with pytest.raises(Exception) as exc:
        chart.chart_with_grammar("(%s (SERIE ID100001))" % head, {"title": "x"})
    assert type(exc.value) is Exception and exc.value.args == (head + " chart type error",)
    assert [r.url_path for r in platform.data_requests()] == ["/dataapi/tavic", "/dataapi/tavicinfo"]


@pytest.mark.parametrize("formula, error, text", [
    ("(UNVAR (SERIE ID999999))", Exception, "数据错误"),  # the data interface knows no such series
    ("(UNVAR (" + "(SERIE ID100002) " * 16 + "))", Exception, "max allow data len = 15"),
])
def test_evaluator_errors_pass_through(platform, capsys, formula, error, text):
    with pytest.raises(error) as exc:
        chart.chart_with_grammar(formula)
    assert type(exc.value) is error and str(exc.value) == text


# ------------------------------------------------------------ chart centre

def test_graphid_draws_the_stored_formula(platform):
    formula = '(UNVAR (SERIE ID100002 (start_date 2024-01-04)) (title "铁矿石"))'
    platform.graphs["g-17"] = {"bussiness_id": "g-17", "kind": "grammar", "path": "/钢铁", "name": "铁矿石",
                               "content": formula}
    c = chart.chart_with_graphid("g-17", {"title": "铁矿石现货"})
    queries = platform.server.requests_to("/graphcenter2/query")
    assert len(queries) == 1 and queries[0].method == "POST" and queries[0].json == {"bussiness_id": "g-17"}
    assert queries[0].headers["Authorization"] == TOKEN["Authorization"]
    assert type(c) is chart.CHART_DICT["UNVAR"]["chart"]
    assert c.grammar == formula and c.element.param == {"title": "铁矿石现货"}
    assert column(c) == ORE[3:]
    png_of(c)


@pytest.mark.parametrize("stored, error, args", [
    ({"content": 7}, TypeError, ("Argument 'grammar' has incorrect type (expected str, got int)",)),
    ({"content": None}, TypeError, ("Argument 'grammar' has incorrect type (expected str, got NoneType)",)),
    ({"name": "no content"}, KeyError, ("content",)),
    (["content"], TypeError, None),
    ({"content": "(foo (SERIE ID100001))"}, Exception, ("foo chart type error",)),
    (None, Exception, ({"code": 404, "msg": "图表不存在"},)),  # not stored: the request fails
])
def test_graphid_failures(platform, stored, error, args):
    if stored is not None:
        platform.graphs["g-1"] = stored
    with pytest.raises(error) as exc:
        chart.chart_with_graphid("g-1")
    assert type(exc.value) is error
    if args is not None:
        assert exc.value.args == args


def test_graphid_reply_status_error(platform):
    platform.server.route("POST", "/graphcenter2/query", status=502, body="bad gateway")
    with pytest.raises(Exception) as exc:
        chart.chart_with_graphid("g-1", {"title": "x"})
    assert exc.value.args == (502,)
    assert platform.data_requests() == []


def test_without_a_platform_url_requests_error_says_how_to_set_it(platform, capsys):
    """requests' own MissingSchema, its text untouched; what to do in a note."""
    api.configure(url="")  # as before any configuration
    note = "the platform URL is not configured: set it with vexo_data_api.api.configure(url=...)"

    def own_text(path):
        with pytest.raises(requests.exceptions.MissingSchema) as exc:
            requests.Request("GET", path).prepare()
        return str(exc.value)

    with pytest.raises(requests.exceptions.MissingSchema) as exc:
        chart.chart_with_graphid("g-1")
    assert type(exc.value) is requests.exceptions.MissingSchema
    assert str(exc.value) == own_text("/graphcenter2/query") and exc.value.__notes__ == [note]
    with pytest.raises(Exception) as exc:
        chart.chart_with_grammar("(UNVAR (SERIE ID100001))")
    assert type(exc.value) is Exception and exc.value.args == ("数据错误",)
    assert exc.value.__context__.__notes__ == [note]
    assert capsys.readouterr().out.splitlines() == [own_text("/dataapi/tavic")]
    assert platform.server.requests == []


# ------------------------------------------------------------- ready series

def rebar():
    return serie(pd.date_range("2024-01-01", periods=8).date, REBAR, name="螺纹钢价格", unit="元/吨")


def ore():
    return serie(pd.date_range("2024-01-01", periods=8).date, ORE, name="铁矿石价格", unit="元/吨")


def test_data_with_one_series_and_with_a_list():
    one = rebar()
    c = chart.chart_with_data("UNVAR", one, {"title": "螺纹钢"})
    assert type(c) is chart.CHART_DICT["UNVAR"]["chart"]
    assert (c.grammar, c.type_name, c.var) == ("", "UNVAR", None)
    assert c._data_series == [one] and c._data_series[0] is one
    assert c.element.param == {"title": "螺纹钢"} and column(c) == REBAR
    png_of(c)

    pair = [rebar(), ore()]
    c = chart.chart_with_data("CRAVEL", pair)
    assert type(c) is chart.CHART_DICT["CRAVEL"]["chart"] and c.element.param == {}
    assert [i["name"] for i in c.element.info] == ["螺纹钢价格", "铁矿石价格"]
    assert column(c, 1) == ORE
    png_of(c)


@pytest.mark.parametrize("series_arg, param", [("one", None), ("list", {"title": "x"}), ("list", {})])
def test_data_passes_its_arguments_as_given(probe, series_arg, param):
    series = rebar() if series_arg == "one" else [rebar(), ore()]
    c = chart.chart_with_data("PROBE", series, param)
    assert c.args == () and list(c.kwargs) == ["grammar", "type_name", "serie_lst", "param"]
    assert c.kwargs["grammar"] == "" and c.kwargs["type_name"] == "PROBE"
    assert c.kwargs["serie_lst"] is series and c.kwargs["param"] is param


# ------------------------------------------------------------ argument checks

class Text(str):
    pass


class Mapping(dict):
    pass


def expect(arg, expected, got):
    return "Argument '%s' has incorrect type (expected %s, got %s)" % (arg, expected, got)


FORMULA = "(UNVAR (SERIE ID100001))"


@pytest.mark.parametrize("call, message", [
    (lambda: chart.chart_with_grammar(b"(UNVAR)"), expect("grammar", "str", "bytes")),
    (lambda: chart.chart_with_grammar(Text(FORMULA)), expect("grammar", "str", "Text")),
    (lambda: chart.chart_with_grammar(None), expect("grammar", "str", "NoneType")),
    (lambda: chart.chart_with_grammar(FORMULA, Mapping(title="x")), expect("param", "dict", "Mapping")),
    (lambda: chart.chart_with_grammar(FORMULA, [("title", "x")]), expect("param", "dict", "list")),
    (lambda: chart.chart_with_grammar(1, []), expect("grammar", "str", "int")),
    (lambda: chart.chart_with_data(None, rebar()), expect("type_name", "str", "NoneType")),
    (lambda: chart.chart_with_data(Text("UNVAR"), rebar()), expect("type_name", "str", "Text")),
    (lambda: chart.chart_with_data("UNVAR", rebar(), collections.OrderedDict()),
     expect("param", "dict", "collections.OrderedDict")),
    (lambda: chart.chart_with_data("NOPE", rebar(), "x"), expect("param", "dict", "str")),
    (lambda: chart.chart_with_graphid(17), expect("bussiness_id", "str", "int")),
    (lambda: chart.chart_with_graphid(None), expect("bussiness_id", "str", "NoneType")),
    (lambda: chart.chart_with_graphid("g-1", {"title"}), expect("param", "dict", "set")),
])
def test_argument_types_are_checked_before_any_work(platform, call, message):
    with pytest.raises(TypeError) as exc:
        call()
    assert exc.value.args == (message,)
    assert platform.server.requests == []


@pytest.mark.parametrize("call", [
    lambda: chart.chart_with_data("UNVAR"),
    lambda: chart.chart_with_grammar(FORMULA, None, None),
    lambda: chart.chart_with_grammar(FORMULA, params={}),
    lambda: chart.chart_with_graphid("g-1", bussiness_id="g-2"),
    lambda: chart.chart_save_current_plt_to_base64_str(None),
])
def test_call_shape_errors(platform, call):
    with pytest.raises(TypeError):
        call()
    assert platform.server.requests == []


def test_keyword_arguments(probe):
    s = rebar()
    c = chart.chart_with_data(param={"a": 1}, serie_lst=s, type_name="PROBE")
    assert c.kwargs == {"grammar": "", "type_name": "PROBE", "serie_lst": s, "param": {"a": 1}}


@pytest.mark.parametrize("fn, summary", [
    ("chart_with_grammar", "根据自定义的语法绘图"),
    ("chart_with_data", "使用数据绘图"),
    ("chart_with_graphid", "通过图表中心的bussiness_id直接获得图表对象"),
    ("chart_save_current_plt_to_base64_str",
     "保存当前的plt对象至base64字符串，用户自定义图表的上传，参考auto.graph_upload_user_define"),
])
def test_docstrings(fn, summary):
    doc = getattr(chart, fn).__doc__
    assert doc.splitlines()[0] == summary and "Returns" in doc
    if fn == "chart_save_current_plt_to_base64_str":
        assert "str 图片的base64字符串" in doc


# ------------------------------------------------------------ base64 PNG

def decode(text):
    assert isinstance(text, str) and "\n" not in text and "\r" not in text
    png = base64.b64decode(text, validate=True)
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    img = Image.open(io.BytesIO(png))
    img.load()
    return png, img


def test_saves_the_chart_just_drawn():
    c = chart.chart_with_data("UNVAR", rebar(), {"title": "螺纹钢"})
    fig = c.renderer._current_ax1.figure
    assert plt.gcf() is fig
    text = chart.chart_save_current_plt_to_base64_str()
    _, img = decode(text)
    assert img.size == tuple(round(v * 300) for v in fig.get_size_inches())
    # the figure stays open and current, and can be saved again
    assert plt.gcf() is fig and plt.fignum_exists(fig.number)
    assert decode(chart.chart_save_current_plt_to_base64_str())[1].size == img.size


def test_saves_the_callers_own_figure_with_a_tight_layout():
    fig, ax = plt.subplots(figsize=(4, 2.5))
    ax.plot([1, 3, 2], label="线")
    ax.set_title("自绘")
    left_before = fig.subplotpars.left
    text = chart.chart_save_current_plt_to_base64_str()
    _, img = decode(text)
    assert img.size == (1200, 750)
    assert fig.subplotpars.left != left_before  # the layout change stays on the figure
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=300)
    assert base64.b64decode(text) == buf.getvalue()


def test_without_a_figure_saves_a_new_empty_one():
    plt.close("all")
    _, img = decode(chart.chart_save_current_plt_to_base64_str())
    width, height = plt.rcParams["figure.figsize"]
    assert img.size == (round(width * 300), round(height * 300))
    assert len(plt.get_fignums()) == 1
    assert img.convert("L").getextrema() == (255, 255)  # nothing drawn: all white
