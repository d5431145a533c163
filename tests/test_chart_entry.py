"""Chart entry functions of vexo_data_api.chart end to end: formulas evaluated
against the real MariaDB and the local HTTP data interface, and charts stored
in a local chart centre."""

import datetime as dt

import pytest
import requests
from sqlalchemy.engine import make_url

from _chartkit import png_of
from _entrykit import ORE, REBAR, TOKEN, column, platform, probe  # noqa: F401 (platform, probe are fixtures)
from vexo_data_api import api, chart
from vexo_data_api._service import MysqlDatabase
from vexo_data_api._service.tavic import ServiceTavicMysql

D = dt.date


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
