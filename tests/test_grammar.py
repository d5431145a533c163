"""The formula evaluator: formulas evaluated against real back ends (MariaDB,
the local HTTP data interface) and against a small in-process data service."""

import datetime as dt

import pandas as pd
import pytest
from sqlalchemy.engine import make_url

from vexo_data_api import api
from vexo_data_api._mychart import grammar
from vexo_data_api._mychart.grammar import Calculate, Sexp
from vexo_data_api._service import MysqlDatabase
from vexo_data_api._service.tavic import ServiceTavicHttp, ServiceTavicMysql
from vexo_data_api.base import Serie

D = dt.date


# ------------------------------------------------------- in-process service

DAYS = [D(2024, 1, d) for d in range(1, 6)]
SERIES = {
    "ID000001": (DAYS, [1.0, 2.0, 3.0, 4.0, 5.0]),
    "ID000002": (DAYS[1:], [10.0, 20.0, 30.0, 40.0]),
    "ID000003": (DAYS, [2.0, 2.0, 2.0, 2.0, 2.0]),
}


class MemoryService:
    """A data service over the SERIES table; records what it was asked."""

    calls = []

    def __init__(self, database):
        self.database = database

    def get_data(self, param):
        MemoryService.calls.append(("get_data", param.morvik_id, param.start_date, param.end_date))
        dates, values = SERIES[param.morvik_id]
        rows = [(d, v) for d, v in zip(dates, values)
                if (not param.start_date or d >= param.start_date) and (not param.end_date or d <= param.end_date)]
        return pd.DataFrame(rows, columns=["date", "value"])

    def get_info(self, param):
        MemoryService.calls.append(("get_info", param.morvik_id))
        return {"morvik_id": param.morvik_id, "name": "n" + param.morvik_id[-1], "unit": "吨", "freq": "日",
                "data_source": "测试"}


@pytest.fixture
def memory(config):
    MemoryService.calls = []
    api.configure(service_tavic={"name": "mysql", "class_obj": MemoryService, "option": {"database": "db"}})
    return MemoryService


def values(serie):
    return serie.df["value"].tolist()


def result(formula):
    return Sexp(formula).get_result()


# --------------------------------------------------------------- real back ends

@pytest.fixture(scope="module")
def grammar_db(mysql_engine, mysql_url):
    """A catalogue database of its own (tavic_info) and a data database."""
    import sqlalchemy

    with mysql_engine.begin() as conn:
        for stmt in [
            "DROP DATABASE IF EXISTS vexo_grammar", "CREATE DATABASE vexo_grammar CHARACTER SET utf8mb4",
            "DROP DATABASE IF EXISTS vexo_grammar_data",
            "CREATE DATABASE vexo_grammar_data CHARACTER SET utf8mb4",
            "CREATE TABLE vexo_grammar.tavic_info (morvik_id VARCHAR(20), name VARCHAR(40), unit VARCHAR(20), "
            "freq VARCHAR(20), data_source VARCHAR(40), data_dbname VARCHAR(64), data_tbname VARCHAR(64))",
            "INSERT INTO vexo_grammar.tavic_info VALUES "
            "('ID059345', '热卷价格', '元/吨', '日', '钢联', 'vexo_grammar_data', 'edb'), "
            "('ID001473', '铁矿石价格', '元/吨', '日', '钢联', 'vexo_grammar_data', 'edb')",
            "CREATE TABLE vexo_grammar_data.edb (morvik_id VARCHAR(20), date DATE, value DECIMAL(20,4), "
            "serial INT, create_dt DATETIME)",
        ]:
            conn.exec_driver_sql(stmt, execution_options={"no_parameters": True})
        rows = [{"m": "ID059345", "d": D(2024, 1, d), "v": 4000 + d, "s": 0} for d in range(1, 6)]
        rows += [{"m": "ID001473", "d": D(2024, 1, d), "v": 900 + d, "s": 0} for d in range(2, 7)]
        rows += [{"m": "ID059345", "d": D(2024, 1, 3), "v": 1, "s": 1}]  # a revision, never read
        conn.execute(sqlalchemy.text("INSERT INTO vexo_grammar_data.edb VALUES (:m, :d, :v, :s, NOW())"), rows)
    return make_url(mysql_url).set(database="vexo_grammar").render_as_string(hide_password=False)


def test_formula_against_mariadb(config, grammar_db):
    db = MysqlDatabase(grammar_db)
    api.configure(service_tavic={"name": "mysql", "class_obj": ServiceTavicMysql, "option": {"database": db}})
    rec = result('(UNVAR ((SERIE ID059345 (start_date 20240102)) '
                 '(- (SERIE ID059345) (SERIE ID001473) (name "价差") (unit "元"))) (title "t"))')
    first, spread = rec["serie_lst"]
    assert first.df["date"].tolist() == [D(2024, 1, d) for d in range(2, 6)]
    assert values(first) == [4002.0, 4003.0, 4004.0, 4005.0]
    assert (first.name, first.unit, first.freq, first.data_source) == ("热卷价格", "元/吨", "日", "钢联")
    assert spread.df["date"].tolist() == [D(2024, 1, d) for d in range(2, 6)]
    assert values(spread) == [3100.0] * 4
    assert (spread.name, spread.unit) == ("价差", "元")
    assert rec["param"] == {"title": "t"} and rec["type_name"] == "UNVAR"


def test_formula_against_the_http_data_interface(config, http_server):
    def tavic(request):
        mid = request.json["morvik_id"]
        assert request.json.get("start_date") in (None, "2024-01-02")
        rows = {"ID059345": [{"date": "2024-01-02", "value": 5.0}, {"date": "2024-01-03", "value": 6.0}],
                "ID001473": [{"date": "2024-01-03", "value": 2.0}]}[mid]
        return 200, {"code": 0, "data": rows}

    def info(request):
        mid = request.json["morvik_id"]
        return 200, {"code": 0, "data": {"morvik_id": mid, "name": mid, "unit": "吨", "freq": "日",
                                         "data_source": "平台"}}

    http_server.route("POST", "/dataapi/tavic", json=tavic)
    http_server.route("POST", "/dataapi/tavicinfo", json=info)
    api.configure(url=http_server.url, headers={"token": "secret"},
                  service_tavic={"name": "http", "class_obj": ServiceTavicHttp, "option": {}})
    rec = result("(CRAVEL ((SERIE ID059345 (start_date 2024-01-02)) (/ (SERIE ID059345) (SERIE ID001473))))")
    plain, ratio = rec["serie_lst"]
    assert values(plain) == [5.0, 6.0] and plain.name == "ID059345"
    assert ratio.df["date"].tolist() == [D(2024, 1, 3)] and values(ratio) == [3.0]
    assert {r.headers["token"] for r in http_server.requests} == {"secret"}
    assert [r.url_path for r in http_server.requests] == ["/dataapi/tavic", "/dataapi/tavicinfo"] * 3


# ------------------------------------------------------------------- walk

def test_result_record(memory):
    s = Sexp('(UNVAR (SERIE ID000001) (title "标题") (SETVAR var_a ID000002) (legend_loc best extra))')
    r1, r2 = s.get_result(), s.get_result()
    assert list(r1) == ["grammar", "type_name", "serie_lst", "param", "var"]
    assert r1 is not r2 and r1["param"] is r2["param"] and r1["serie_lst"] is r2["serie_lst"]
    assert r1["param"] == {"title": "标题", "legend_loc": "best"} and r1["var"] == {"var_a": "ID000002"}
    assert r1["grammar"].startswith("(UNVAR") and len(r1["serie_lst"]) == 1


@pytest.mark.parametrize("formula, names", [
    ("(X ())", []),
    ("(X (SERIE ID000001))", ["n1"]),
    ("(X ((SERIE ID000001) (SERIE ID000001) (SERIE ID000001)))", ["n1", "n1_0", "n1_1"]),
    ('(X ((SERIE ID000001) (SERIE ID000002 (name n1_0)) (SERIE ID000001)))', ["n1", "n1_0", "n1_1"]),
    ("(X (+ (SERIE ID000001) (SERIE ID000002)))", ["n1+n2"]),
])
def test_series_part_and_unique_names(memory, formula, names):
    s = Sexp(formula)
    assert [x.name for x in s.get_result()["serie_lst"]] == names
    assert all(i["name"] in ("n1", "n2", "n1_0", "n1+n2") for i in s._info)  # names before de-duplication


@pytest.mark.parametrize("ident, fetched", [
    ("var_a", "ID000002"),   # VAR prefix, defined: substituted
    ("VAR_B", "ID000001"),
    ("Var_a", None),         # prefix test ignores case, the lookup does not
    ("p_a", None),           # no VAR prefix: never substituted
    ("var_zz", None),        # undefined: goes on unchanged
])
def test_variables(memory, capsys, ident, fetched):
    formula = f"(X (SERIE {ident}) (SETVAR (var_a ID000002) (p_a ID000003)) (SETVAR VAR_B ID000001))"
    if fetched:
        rec = result(formula)
        assert rec["var"] == {"var_a": "ID000002", "p_a": "ID000003", "VAR_B": "ID000001"}
        assert memory.calls[0][:2] == ("get_data", fetched)
    else:
        with pytest.raises(Exception, match="数据错误"):
            Sexp(formula)
        assert f"not support morvikid {ident}" in capsys.readouterr().out


def test_sixteen_series_hit_the_limit_after_fetching_all(memory):
    ok = "(X (" + " ".join(["(SERIE ID000001)"] * 15) + "))"
    assert len(result(ok)["serie_lst"]) == 15
    memory.calls.clear()
    with pytest.raises(Exception) as exc:
        Sexp("(X (" + " ".join(["(SERIE ID000001)"] * 16) + "))")
    assert exc.value.args == ("max allow data len = 15",)
    assert sum(c[0] == "get_data" for c in memory.calls) == 16


# ------------------------------------------------------------- arithmetic

@pytest.mark.parametrize("formula, expected", [
    ("(+ (SERIE ID000001) (SERIE ID000002))", [12.0, 23.0, 34.0, 45.0]),
    ("(- (SERIE ID000002) (SERIE ID000001))", [8.0, 17.0, 26.0, 35.0]),
    ("(* (SERIE ID000001) (SERIE ID000003))", [2.0, 4.0, 6.0, 8.0, 10.0]),
    ("(/ (SERIE ID000002) (SERIE ID000003))", [5.0, 10.0, 15.0, 20.0]),
    ("(+ (SERIE ID000001) 2)", [3.0, 4.0, 5.0, 6.0, 7.0]),
    ("(+ 1 2 (SERIE ID000001))", [4.0, 5.0, 6.0, 7.0, 8.0]),
    ("(- 10 (SERIE ID000001))", [9.0, 8.0, 7.0, 6.0, 5.0]),
    ("(- (SERIE ID000001) 1)", [0.0, 1.0, 2.0, 3.0, 4.0]),
    ("(- 2 2 (SERIE ID000001))", [-1.0, -2.0, -3.0, -4.0, -5.0]),
    ("(* 0 (SERIE ID000001))", [0.0] * 5),
    ("(* -1 (SERIE ID000001))", [-1.0, -2.0, -3.0, -4.0, -5.0]),
    ("(- (SERIE ID000001))", [-1.0, -2.0, -3.0, -4.0, -5.0]),
    ("(/ (* 1.5 (SERIE ID000003)) 0.5)", [6.0] * 5),
    ("(+ (* 2 (SERIE ID000001)) (/ (SERIE ID000002) 10) 1e1)", [15.0, 18.0, 21.0, 24.0]),
])
def test_arithmetic(memory, formula, expected):
    serie = result(f"(X {formula})")["serie_lst"][0]
    assert isinstance(serie, Serie)
    assert values(serie) == pytest.approx(expected)


def test_numbers_only_and_options_on_operators(memory):
    assert Calculate.op_add([1.0, -1.0], {}) == 0.0
    assert Calculate.op_sub([5.0], {}) == -5.0
    assert Calculate.handle_num_op(2.0, 3.0, "/") == pytest.approx(2 / 3)
    assert Calculate.handle_num_op(2.0, 3.0, "%") is None
    s = result('(X (- (SERIE ID000001) (name neg) (unit "元") (freq "月") (data_source "源")))')["serie_lst"][0]
    assert (s.name, s.unit, s.freq, s.data_source) == ("neg", "元", "月", "源")
    assert values(s) == [-1.0, -2.0, -3.0, -4.0, -5.0]
    with pytest.raises(ZeroDivisionError):
        Calculate.op_div([1.0, 0.0], {})


def test_init_data():
    s = Serie(pd.DataFrame({"date": DAYS[:2], "value": [1.0, 2.0]}), "ID1", "a")
    a, b = Calculate.init_data(2.0, s)
    assert b is s and values(a) == [2.0, 2.0]
    a, b = Calculate.init_data(s, 3.0)
    assert a is s and values(b) == [3.0, 3.0]
    assert Calculate.init_data(s, s) == (s, s)
    with pytest.raises(Exception) as exc:
        Calculate.init_data(1.0, 2.0)
    assert exc.value.args == ("d1 d2 must has one VSeries object",)


# ----------------------------------------------------------------- options

def test_series_options(memory):
    rec = result('(X ((SERIE ID000001 (start_date 20240102) (end_date 2024-01-04) (name a) (unit u) '
                 '(freq f) (data_source d) (window 3)) (SERIE ID000001 (remove_date "2024-01-02, 2024-01-04,2030-01-01"))))')
    a, b = rec["serie_lst"]
    assert memory.calls[0] == ("get_data", "ID000001", D(2024, 1, 2), D(2024, 1, 4))
    assert values(a) == [2.0, 3.0, 4.0] and (a.name, a.unit, a.freq, a.data_source) == ("a", "u", "f", "d")
    assert values(b) == [1.0, 3.0, 5.0] and b.df.index.tolist() == [0, 1, 2]


def test_adjust_with_option_directly():
    assert Calculate.adjust_with_option(3.0, {}) == 3.0
    with pytest.raises(AttributeError):
        Calculate.adjust_with_option(3.0, {"name": "x"})
    s = Serie(pd.DataFrame({"date": DAYS[:2], "value": [1.0, 2.0]}), "ID1", "a")
    with pytest.raises(Exception) as exc:
        Calculate.adjust_with_option(s, {"name": "b", "remove_date": "2024-13-45"})
    assert exc.value.args[0].startswith("invalid remove date input ")
    assert isinstance(exc.value.__context__, Exception)
    assert s.name == "b"  # attribute options were applied before the failure


# --------------------------------------------------------------- transforms

def frame_serie(dates, vals, name="s"):
    return Serie(pd.DataFrame({"date": dates, "value": vals}), "ID1", name, "src", "吨", "日")


@pytest.mark.parametrize("freq, dates, vals", [
    ("M", [D(2024, 1, 31), D(2024, 2, 29), D(2024, 3, 31)], [1.0, 1.0, 2.0]),
    ("m", [D(2024, 1, 31), D(2024, 2, 29), D(2024, 3, 31)], [1.0, 1.0, 2.0]),
    ("W", [D(2024, 1, 7), D(2024, 1, 14), D(2024, 1, 21), D(2024, 1, 28), D(2024, 2, 4), D(2024, 2, 11),
           D(2024, 2, 18), D(2024, 2, 25), D(2024, 3, 3), D(2024, 3, 10), D(2024, 3, 17), D(2024, 3, 24)],
     [1.0] * 11 + [2.0]),
    ("y", [D(2024, 12, 31)], [2.0]),
])
def test_resample(freq, dates, vals):
    s = frame_serie([D(2024, 1, 3), D(2024, 3, 20)], [1.0, 2.0])
    out = Calculate.resample([s], {"freq": freq, "name": "r", "remove_date": "bad"})  # warnings are errors
    assert out.df["date"].tolist() == dates and values(out) == vals
    assert (out.freq, out.name, out.unit, out.morvik_id) == (freq, "r", "吨", "ID1")
    assert values(s) == [1.0, 2.0]


def test_resample_weekly_keeps_the_latest_of_the_week():
    s = frame_serie([D(2024, 1, 3), D(2024, 1, 5), D(2024, 1, 7)], [1.0, 2.0, 3.0])
    out = Calculate.resample([s], {"freq": "w"})
    assert out.df["date"].tolist() == [D(2024, 1, 7)] and values(out) == [3.0]


@pytest.mark.parametrize("op, key, n, dates, vals", [
    ("shift", "period", "1", DAYS[1:], [1.0, 2.0, 3.0, 4.0]),
    ("shift", "period", "-1", DAYS[:-1], [2.0, 3.0, 4.0, 5.0]),
    ("shift", "period", "0", DAYS, [1.0, 2.0, 3.0, 4.0, 5.0]),
    ("ma", "window", "3", DAYS[2:], [2.0, 3.0, 4.0]),
    ("ma", "window", "1", DAYS, [1.0, 2.0, 3.0, 4.0, 5.0]),
    ("ma", "window", "9", [], []),
])
def test_shift_and_ma(op, key, n, dates, vals):
    s = frame_serie(DAYS, [1.0, 2.0, 3.0, 4.0, 5.0])
    out = getattr(Calculate, op)([s], {key: n, "unit": "元"})
    assert out.df["date"].tolist() == dates and values(out) == pytest.approx(vals)
    assert out.unit == "元" and out.name == "s" and list(out.df.columns) == ["date", "value"]
    assert values(s) == [1.0, 2.0, 3.0, 4.0, 5.0]


def test_transforms_in_a_formula(memory):
    rec = result("(X ((MA (SERIE ID000001) (window 2)) (SHIFT (SERIE ID000001) (period 2)) "
                 "(RESAMPLE (SERIE ID000001) (freq M))))")
    ma, shifted, monthly = rec["serie_lst"]
    assert values(ma) == [1.5, 2.5, 3.5, 4.5] and values(shifted) == [1.0, 2.0, 3.0]
    assert monthly.df["date"].tolist() == [D(2024, 1, 31)] and values(monthly) == [5.0]


# ----------------------------------------------------------------- failures

@pytest.mark.parametrize("formula, exc_type, message", [
    ("(X (SERIE ID000001) (SETVAR var_a))", Exception, "please check ['SETVAR', 'var_a']"),
    ("(X (SERIE ID000001) (SETVAR (a b c)))", Exception, "please check ['SETVAR', ['a', 'b', 'c']]"),
    ("(X (ma (SERIE ID000001)))", KeyError, "'ma'"),
    ("(X (+))", Exception, "operator + has no operand"),
    ("(X (MA))", Exception, "operator MA has no operand"),
    ("(X (+ (SERIE ID000001)))", AssertionError, ""),
    ("(X (RESAMPLE (SERIE ID000001) (freq Q)))", AssertionError, ""),
    ("(X (+ (SERIE ID000001) abc))", Exception, None),  # abc starts the options: one operand, assertion
    ("(X (+ (SERIE ID000001) 1 (remove_date nope)))", Exception, "invalid remove date input"),
    ("(X (SERIE ID000001) (SETVAR))", IndexError, None),
    ("(X ())", None, None),
])
def test_failures(memory, formula, exc_type, message):
    if exc_type is None:
        Sexp(formula)
        return
    with pytest.raises(exc_type) as exc:
        Sexp(formula)
    if message is not None:
        assert str(exc.value).startswith(message)


def test_failed_fetch_prints_and_raises_with_context(memory, capsys):
    with pytest.raises(Exception) as exc:
        Sexp("(X (SERIE ID05934))")
    assert type(exc.value) is Exception and exc.value.args == ("数据错误",)
    assert exc.value.__cause__ is None and exc.value.__context__ is not None
    out, err = capsys.readouterr()
    assert "not support morvikid ID05934" in out
    assert err.startswith("Traceback (most recent call last):")


def test_unknown_service_name_prints_a_readable_line(config, capsys):
    api.configure(service_tavic={"name": "MYSQL", "class_obj": MemoryService, "option": {"database": 1}})
    with pytest.raises(Exception, match="数据错误"):
        Sexp("(X (SERIE ID000001))")
    out, _ = capsys.readouterr()
    assert "unknown data service name 'MYSQL'" in out


@pytest.mark.parametrize("call, name, got", [
    (lambda: Sexp(b"(X)"), "grammar", "bytes"),
    (lambda: Calculate.serie(["ID1"], {}), "morvik_id", "list"),
    (lambda: Calculate.serie("ID000001", None), "option", "NoneType"),
    (lambda: Calculate.op_add((1.0, 2.0), {}), "data_list", "tuple"),
    (lambda: Calculate.handle_num_op(1.0, 2.0, None), "op", "NoneType"),
    (lambda: Calculate.adjust_with_option(1.0, None), "option", "NoneType"),
])
def test_argument_types(call, name, got, capsys):
    with pytest.raises(TypeError) as exc:
        call()
    assert f"Argument '{name}' has incorrect type" in str(exc.value) and f"got {got})" in str(exc.value)
    assert capsys.readouterr().out == ""  # not printed as a failed fetch


def test_interrupt_during_fetch_passes_through(config):
    class Interrupting(MemoryService):
        def get_data(self, param):
            raise KeyboardInterrupt

    api.configure(service_tavic={"name": "mysql", "class_obj": Interrupting, "option": {"database": 1}})
    with pytest.raises(KeyboardInterrupt):
        Sexp("(X (SERIE ID000001))")


def test_module_layout():
    assert Sexp._SUPPORT_OP["SERIE"] is Calculate.serie and Sexp.__bases__ == (object,)
    assert Calculate().parse() is None and Calculate.parse.__isabstractmethod__
    for name in ["abc", "dateutil", "pd", "Union", "List", "_get_global_var", "Serie", "get_service_tavic",
                 "ParamMorvikid", "ParamTavicdata", "Tool", "grammar_to_list"]:
        assert hasattr(grammar, name), name
