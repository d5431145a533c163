"""Data service module: its members, the date condition, the interfaces and
the routing of the MySQL data service.

The query records are validated in test_tavic_records.py, the MySQL
repositories run against MariaDB in test_tavic_mysql.py, the data interface
against a local HTTP server in test_tavic_http.py.
"""

import datetime as dt
import subprocess
import sys
import types

import pydantic
import pytest

from vexo_data_api._service import tavic
from vexo_data_api._service.tavic import ParamMorvikid

D = dt.date


def test_module_members_in_order():
    # requests is bound when first used (see below)
    names = [k for k in vars(tavic) if not k.startswith("__") and k != "requests"]
    assert names == [
        "re", "datetime", "pd", "Optional", "parse", "BaseModel", "validator", "urljoin",
        "validator_morvik_id", "validator_date", "ParamMorvikid", "ParamTavicdata", "_se_condition",
        "RepoTavic", "RepoTavicMysql", "RepoTavicQuoMysql", "ServiceTavic", "ServiceTavicMysql",
        "json", "http", "ServiceTavicHttp"]
    assert tavic.__doc__ is None
    assert tavic.RepoTavic.__bases__ == (object,) and tavic.ServiceTavic.__bases__ == (object,)
    assert tavic.RepoTavicMysql.__bases__ == (tavic.RepoTavic,)
    assert tavic.RepoTavicQuoMysql.__bases__ == (tavic.RepoTavic,)
    assert tavic.ServiceTavicMysql.__bases__ == (tavic.ServiceTavic,)
    assert tavic.ServiceTavicHttp.__bases__ == (tavic.ServiceTavic,)
    assert all(c.__module__ == "vexo_data_api._service.tavic"
               for c in (tavic.ParamMorvikid, tavic.RepoTavicMysql, tavic.ServiceTavicHttp))
    assert tavic.BaseModel is pydantic.BaseModel and tavic.validator is pydantic.validator


def test_requests_is_imported_when_first_used():
    code = ("import sys, vexo_data_api._service.tavic as t\n"
            "print('requests' in sys.modules)\n"
            "print(t.requests is sys.modules['requests'], 'requests' in vars(t))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "True", "True"]
    with pytest.raises(AttributeError, match="has no attribute 'nothing'"):
        tavic.nothing


def test_default_data_service_is_the_http_service():
    from vexo_data_api.api import _get_global_var

    assert _get_global_var()["service_tavic"]["class_obj"] is tavic.ServiceTavicHttp


# ------------------------------------------------------------ date condition

class EvilDate(dt.date):
    def __str__(self):
        return "2018-01-01' or '1'='1"


@pytest.mark.parametrize("start, end, condition", [
    (None, None, ""),
    (D(2018, 1, 2), None, " and date>='2018-01-02' "),
    (None, D(2018, 12, 31), " and date<='2018-12-31' "),
    (D(2018, 1, 2), D(2018, 12, 31), " and date>='2018-01-02'  and date<='2018-12-31' "),
    (D(2019, 1, 1), D(2018, 1, 1), " and date>='2019-01-01'  and date<='2018-01-01' "),
    (D(999, 1, 2), None, " and date>='0999-01-02' "),
    (dt.datetime(2018, 1, 2, 9, 30), None, " and date>='2018-01-02 09:30:00' "),
    (EvilDate(2018, 1, 2), None, " and date>='2018-01-02' "),   # its own str() is not used
])
def test_se_condition(start, end, condition):
    assert tavic._se_condition(start, end) == condition


@pytest.mark.parametrize("start, end", [
    ("2018-01-02", None),
    (None, "2018-01-02' or '1'='1"),
    (20180102, None),
    (None, b"2018-01-02"),
    ("", None),
])
def test_se_condition_accepts_only_real_dates(start, end):
    with pytest.raises(TypeError, match="_se_condition: (start|end)_date must be a datetime.date or None"):
        tavic._se_condition(start, end)


# --------------------------------------------------------------- interfaces

@pytest.mark.parametrize("cls", [tavic.RepoTavic, tavic.ServiceTavic])
@pytest.mark.parametrize("op", ["get_data", "get_data_detail", "get_info"])
def test_interface_operations_raise_bare_exception(cls, op):
    obj = cls()
    for call in (lambda: getattr(obj, op)(None), lambda: getattr(obj, op)(param=object())):
        with pytest.raises(Exception) as exc:
            call()
        assert type(exc.value) is Exception and exc.value.args == ()


# ------------------------------------------------- MySQL data service routing

class RecordingRepo:
    def __init__(self, name, info=None):
        self.name, self.info, self.calls = name, info, []

    def _record(self, op, param):
        self.calls.append((op, param))
        return (self.name, op)

    def get_data(self, param):
        return self._record("get_data", param)

    def get_data_detail(self, param):
        return self._record("get_data_detail", param)

    def get_info(self, param):
        self._record("get_info", param)
        return self.info if self.info is not None else {"repo": self.name}


@pytest.mark.parametrize("morvik_id, repo", [
    ("ID001473", "indicator"),
    ("cu_index:close", "quotation"),
    ("cu_index：close", "quotation"),      # full-width colon
    (" cu_index : close ", "quotation"),
    (":close", "quotation"),
    ("cu_index:", "quotation"),
    ("a:b:c", "indicator"),              # two colons
    ("cu_index，close", "indicator"),     # full-width comma is no separator
    ("\tcu\t:close", "quotation"),
])
def test_service_mysql_routes_by_identifier_form(morvik_id, repo):
    indicator, quotation = RecordingRepo("indicator"), RecordingRepo("quotation")
    service = tavic.ServiceTavicMysql(object(), indicator, quotation)
    param = types.SimpleNamespace(morvik_id=morvik_id)
    assert service.get_data(param) == (repo, "get_data")
    assert service.get_data_detail(param=param) == (repo, "get_data_detail")
    assert service.get_info(param) == {"repo": repo}
    chosen, other = (indicator, quotation) if repo == "indicator" else (quotation, indicator)
    assert [op for op, _ in chosen.calls] == ["get_data", "get_data_detail", "get_info"]
    assert all(p is param for _, p in chosen.calls) and other.calls == []


def test_service_mysql_default_repositories():
    database = object()
    for falsy in (None, False, 0, ""):
        service = tavic.ServiceTavicMysql(database, falsy, repo_tavic_quo=falsy)
        assert type(service._repo_tavic) is tavic.RepoTavicMysql
        assert type(service._repo_tavic_quo) is tavic.RepoTavicQuoMysql
        assert service._repo_tavic._database is database and service._repo_tavic_quo._database is database
    repo = RecordingRepo("x")
    assert tavic.ServiceTavicMysql(database, repo_tavic=repo)._repo_tavic is repo
    with pytest.raises(TypeError):
        tavic.ServiceTavicMysql()
    with pytest.raises(TypeError):
        tavic.ServiceTavicMysql(database, None, None, None)


def test_service_mysql_get_info_result_must_be_a_dict_or_none():
    class Info(dict):
        pass

    param = ParamMorvikid(morvik_id="ID000001")
    assert tavic.ServiceTavicMysql(None, RecordingRepo("i", info={"a": 1})).get_info(param) == {"a": 1}
    none_repo = RecordingRepo("i")
    none_repo.get_info = lambda p: None
    assert tavic.ServiceTavicMysql(None, none_repo).get_info(param) is None
    for bad in (Info(a=1), [("a", 1)]):
        with pytest.raises(TypeError, match=f"dict.*{type(bad).__name__}"):
            tavic.ServiceTavicMysql(None, RecordingRepo("i", info=bad)).get_info(param)
    # data results pass through whatever they are
    assert tavic.ServiceTavicMysql(None, RecordingRepo("i")).get_data(param) == ("i", "get_data")


def test_service_mysql_record_without_identifier():
    indicator = RecordingRepo("indicator")
    with pytest.raises(AttributeError):
        tavic.ServiceTavicMysql(None, indicator, indicator).get_data(object())
    assert indicator.calls == []


def test_quotation_info_is_made_up_without_database():
    repo = tavic.RepoTavicQuoMysql(None)
    info = repo.get_info(ParamMorvikid(morvik_id="cu_index：close"))
    assert list(info.items()) == [("morvik_id", "cu_index:close"), ("name", "cu_index:close"),
                                  ("unit", ""), ("freq", ""), ("data_source", "Talvessa期货")]
    assert type(info) is dict
