"""The formula dry run: identifiers used by a formula, with nothing fetched."""

import datetime as dt

import pytest
import sqlalchemy

from vexo_data_api import api
from vexo_data_api._mychart import orlenx
from vexo_data_api._mychart.grammar import Sexp
from vexo_data_api._mychart.orlenx import CalculateMock, SexpMock
from vexo_data_api._service import MysqlDatabase
from vexo_data_api._service.tavic import ServiceTavicHttp, ServiceTavicMysql
from vexo_data_api.base import Serie

D = dt.date
EXAMPLE = ('(UNVAR (- (SERIE cu_index:close (start_date 20180101)) (+ (* 1.65 (/(SERIE ID001473) 0.92)) '
           '(* 0.5(/(SERIE ID026017) 0.93)) 1050) (name "热卷加工利润") (unit "吨")))')


class Untouchable:
    """A data service that records its construction and fails on any call."""

    built = []

    def __init__(self, *args, **kwargs):
        Untouchable.built.append((args, kwargs))

    def __getattr__(self, name):
        raise AssertionError(f"the dry run called {name}")


@pytest.fixture
def config(config):
    Untouchable.built = []
    api.configure(url="http://platform", headers={"token": "t"},
                  service_tavic={"name": "http", "class_obj": Untouchable, "option": {}})
    return config


@pytest.mark.parametrize("formula, ids", [
    (EXAMPLE, ["cu_index:close", "ID001473", "ID026017"]),
    ("(UNVAR ((SERIE ID001473) (SERIE ID001473)))", ["ID001473", "ID001473"]),
    ("(UNVAR (SERIE VARA) (SETVAR VARA ID026017))", ["ID026017"]),
    ("(UNVAR (SERIE vara) (SETVAR VARA ID026017))", ["vara"]),
    ("(UNVAR (SERIE VARB) (SETVAR VARA ID026017))", ["VARB"]),
    ("(UNVAR (SERIE xVARA) (SETVAR xVARA ID026017))", ["xVARA"]),
    ("(UNVAR ((SERIE VARA) (SERIE VARB)) (SETVAR (VARA ID001473) (VARB ID026017)))", ["ID001473", "ID026017"]),
    ("(UNVAR (SERIE abc))", ["abc"]),
    ("(UNVAR (/ (RESAMPLE (SERIE a) (freq w)) (SHIFT (MA (SERIE b) (window 5)) (period 1)) (name r)))", ["a", "b"]),
    ("(UNVAR (* (+ (SERIE a) (SERIE b)) (- (SERIE c) 2) (SERIE d)))", ["a", "b", "c", "d"]),
])
def test_used_identifiers(config, formula, ids):
    s = SexpMock(formula)
    assert s.get_used_id_lst() == ids
    assert s.get_used_id_lst() is s.get_used_id_lst()
    # the data service was built for every series node and nothing was called on it
    assert len(Untouchable.built) == len(ids)
    assert all(b == ((), {"url_prefix": "http://platform", "headers": {"token": "t"}}) for b in Untouchable.built)


def test_result_of_the_example(config):
    rec = SexpMock(EXAMPLE).get_result()
    assert list(rec) == ["grammar", "type_name", "serie_lst", "param", "var"]
    (serie,) = rec["serie_lst"]
    assert (rec["type_name"], rec["param"], rec["var"]) == ("UNVAR", {}, {})
    assert (serie.name, serie.unit) == ("热卷加工利润", "吨")


def test_placeholder_series(config):
    a = CalculateMock.serie("ID001473", {})
    b = CalculateMock.serie("ID026017", {"name": "x", "unit": "y", "start_date": "20180101"})
    assert a is not b and a.df is not b.df
    for s in (a, b):
        assert list(s.df.columns) == ["date", "value"] and s.df.index.tolist() == [0, 1]
        assert s.df["date"].tolist() == [D(2022, 7, 1), D(2023, 2, 1)] and s.df["value"].tolist() == [1.1, 1.2]
    assert (a.morvik_id, a.name) == ("mock", "mock") and (b.name, b.unit) == ("x", "y")
    assert CalculateMock.serie("a", {"remove_date": "2022-07-01"}).df["value"].tolist() == [1.2]
    assert CalculateMock.serie("a", {"remove_date": "2022-07-01,2023-02-01"}).df.empty
    shifted = SexpMock("(UNVAR (SHIFT (SERIE ID001473) (period 1)))").get_result()["serie_lst"][0]
    assert shifted.df["date"].tolist() == [D(2023, 2, 1)] and shifted.df["value"].tolist() == [1.1]


def test_ma_returns_its_operand():
    placeholder = Serie([], "mock", "mock")
    assert CalculateMock.ma([placeholder], {"window": "5"}) is placeholder
    with pytest.raises(AssertionError):
        CalculateMock.ma([placeholder, placeholder])


def test_nothing_reaches_mysql(config, mysql_url):
    db = MysqlDatabase(mysql_url)
    checkouts = []

    def checkout(*args):
        checkouts.append(args)

    sqlalchemy.event.listen(sqlalchemy.pool.Pool, "checkout", checkout)  # every pool of the process
    try:
        api.configure(service_tavic={"name": "mysql", "class_obj": ServiceTavicMysql, "option": {"database": db}})
        assert SexpMock(EXAMPLE).get_used_id_lst() == ["cu_index:close", "ID001473", "ID026017"]
    finally:
        sqlalchemy.event.remove(sqlalchemy.pool.Pool, "checkout", checkout)
    assert checkouts == []


def test_nothing_reaches_the_data_interface(config, http_server):
    api.configure(url=http_server.url, service_tavic={"name": "http", "class_obj": ServiceTavicHttp, "option": {}})
    SexpMock(EXAMPLE)
    assert http_server.requests == []


@pytest.mark.parametrize("formula, exc_type, message, recorded", [
    ("(UNVAR ())", IndexError, None, []),  # the evaluator accepts an empty series part
    ("(UNVAR (FOO (SERIE ID001473)))", KeyError, "'FOO'", ["ID001473"]),
    ("(UNVAR (+ (SERIE ID001473) -x (name x)))", ValueError, None, ["ID001473"]),
    ("(UNVAR (+))", Exception, "operator + has no operand", []),
    ("(UNVAR (MA (SERIE ID001473) (SERIE ID026017)))", AssertionError, "", ["ID001473", "ID026017"]),
    ("(UNVAR (SERIE ID001473) (SETVAR VARA))", Exception, "please check ['SETVAR', 'VARA']", None),
    ("(UNVAR (SERIE ID001473) (SETVAR (VARA ID001473 x)))", Exception,
     "please check ['SETVAR', ['VARA', 'ID001473', 'x']]", None),
    ("(UNVAR (+ 1 2))", AttributeError, None, []),
    ("(UNVAR (SERIE ID001473 (start_date notadate)))", Exception, "数据错误", ["ID001473"]),
])
def test_failures(config, monkeypatch, capsys, formula, exc_type, message, recorded):
    walking = []  # the object under construction, to read what it recorded
    handle = SexpMock._handle
    monkeypatch.setattr(SexpMock, "_handle", lambda self: (walking.append(self), handle(self))[1])
    with pytest.raises(exc_type) as exc:
        SexpMock(formula)
    if message is not None:
        assert str(exc.value) == message
    if recorded is not None:
        assert walking[0]._used_id_lst == recorded


def test_limit_counts_after_evaluation(config):
    ok = "(UNVAR (" + " ".join(f"(SERIE ID{i:06d})" for i in range(15)) + "))"
    names = [s.name for s in SexpMock(ok).get_result()["serie_lst"]]
    assert names == ["mock"] + [f"mock_{i}" for i in range(14)]
    with pytest.raises(Exception) as exc:
        SexpMock("(UNVAR (" + " ".join(f"(SERIE ID{i:06d})" for i in range(16)) + "))")
    assert str(exc.value) == "max allow data len = 15"
    assert len(Untouchable.built) == 15 + 16


@pytest.mark.parametrize("entry, fails", [
    ({"name": "other", "class_obj": Untouchable, "option": {}}, False),
    ({"name": "mysql", "class_obj": Untouchable, "option": {}}, True),  # no database
    ({"class_obj": Untouchable}, True),
    (None, True),
])
def test_configuration_failures(config, capsys, entry, fails):
    if entry is None:
        del config["service_tavic"]
    else:
        config["service_tavic"] = entry
    if not fails:
        assert SexpMock("(UNVAR (SERIE a))").get_used_id_lst() == ["a"] and Untouchable.built == []
        return
    with pytest.raises(Exception) as exc:
        SexpMock("(UNVAR (SERIE a))")
    assert exc.value.args == ("数据错误",) and isinstance(exc.value.__context__, KeyError)
    out, err = capsys.readouterr()
    # the traceback ends with the error (3.11 and later print its notes after it)
    assert out and any(line.startswith("KeyError: ") for line in err.splitlines())


def test_http_entry_with_a_bad_url_fails_in_the_service(config):
    config["url"] = None
    api.configure(service_tavic={"name": "http", "class_obj": ServiceTavicHttp, "option": {}})
    with pytest.raises(Exception, match="数据错误") as exc:
        SexpMock("(UNVAR (SERIE a))")
    assert isinstance(exc.value.__context__, TypeError)


def test_same_walk_as_the_evaluator(config):
    # the evaluator's keys in its order, but MA, which the dry run passes through, last
    assert list(SexpMock._SUPPORT_OP) == [key for key in Sexp._SUPPORT_OP if key != "MA"] + ["MA"]
    assert SexpMock._SUPPORT_OP["MA"] is CalculateMock.ma
    assert CalculateMock().parse() is None and CalculateMock.parse.__isabstractmethod__
    # shared operations call the dry run's own siblings
    assert CalculateMock.op_sub([5.0], {}) == -5.0
    assert not hasattr(orlenx, "Sexp") and not hasattr(orlenx, "grammar") and not hasattr(orlenx, "obj")
    for name in ["abc", "datetime", "dateutil", "pd", "Union", "List", "_get_global_var", "Serie", "Tool",
                 "grammar_to_list", "ParamMorvikid", "ParamTavicdata"]:
        assert hasattr(orlenx, name), name


def test_main_program_prints_the_example(run_as_main):
    printed, attrs = run_as_main("vexo_data_api._mychart.orlenx", "grammar")
    assert printed[-1] == "['cu_index:close', 'ID001473', 'ID026017']"
    assert printed[0].startswith("{'grammar': ") and "'type_name': 'UNVAR'" in printed[0]
    assert "(SERIE cu_index:close (start_date 20180101))" in attrs["grammar"]

