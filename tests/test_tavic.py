"""Data service module: query records and their validation, the date
condition, the interfaces and the routing of the MySQL data service.

The MySQL repositories run against MariaDB in test_tavic_mysql.py, the data
interface against a local HTTP server in test_tavic_http.py.
"""

import copy
import datetime as dt
import decimal
import inspect
import pickle
import subprocess
import sys
import types

import numpy as np
import pandas as pd
import pydantic
import pytest
from pydantic import ValidationError

from vexo_data_api._service import tavic
from vexo_data_api._service.tavic import ParamMorvikid, ParamTavicdata

D = dt.date
RECORDS = [ParamMorvikid, ParamTavicdata]
# The records are models of the installed release: the same outcomes under
# both, inspected through each release's own interface.
PYDANTIC_2 = hasattr(pydantic, "field_validator")
QUOTE_FIELDS = ["close", "open", "high", "low", "settle", "presettle", "preclose", "vol", "oi", "amount"]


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


# -------------------------------------------------------------- identifiers

@pytest.mark.parametrize("raw, normalised", [
    (" ID001473 ", "ID001473"),
    ("ID 001 473", "ID001473"),
    ("\tID001473\n", "ID001473"),
    ("\u3000ID001473\u3000", "ID001473"),          # ideographic space stripped at the ends
    ("cu_index：close", "cu_index:close"),          # full-width colon
    (" cu_index ： close ", "cu_index:close"),
    ("cu_index:close", "cu_index:close"),
    (":close", ":close"),                           # contract code not tested
    ("cu\tindex:vol", "cu\tindex:vol"),             # nor its characters
    ("a'b\"c\\%:oi", "a'b\"c\\%:oi"),
])
@pytest.mark.parametrize("record", RECORDS)
def test_identifier_normalised(record, raw, normalised):
    assert record(morvik_id=raw).morvik_id == normalised


@pytest.mark.parametrize("field", QUOTE_FIELDS)
def test_every_quote_field_accepted(field):
    assert ParamMorvikid(morvik_id=f"rb2405:{field}").morvik_id == f"rb2405:{field}"


@pytest.mark.parametrize("raw, message", [
    ("ID001473,ID001474", "not support morvik_id ID001473,ID001474"),
    ("ID001473 ， ID001474", "not support morvik_id ID001473,ID001474"),
    ("cu:close,cu:open", "not support morvik_id cu:close,cu:open"),   # comma wins over the colon test
    ("cu_index:CLOSE", "quo not supprt field CLOSE"),
    ("cu_index:", "quo not supprt field "),
    ("cu_index:close\tx", "quo not supprt field close\tx"),
    ("cu:close:open", "not support morvikid cu:close:open"),
    ("id001473", "not support morvikid id001473"),
    ("ID00147", "not support morvikid ID00147"),
    ("ID0014733", "not support morvikid ID0014733"),
    ("ID\t001473", "not support morvikid ID\t001473"),
    ("ID００１４７３", "not support morvikid ID００１４７３"),  # full-width digits
    ("ID001473x", "not support morvikid ID001473x"),
    ("", "not support morvikid "),
    ("   ", "not support morvikid "),
])
@pytest.mark.parametrize("record", RECORDS)
def test_identifier_rejected_with_plain_exception(record, raw, message):
    with pytest.raises(Exception) as exc:
        record(morvik_id=raw)
    assert type(exc.value) is Exception and exc.value.args == (message,)


@pytest.mark.parametrize("value", [None, 1473, 14.73, True, ["ID001473"]])
def test_identifier_that_is_not_text(value):
    with pytest.raises(AttributeError, match="strip"):
        ParamMorvikid(morvik_id=value)


@pytest.mark.parametrize("value", [b"ID001473", bytearray(b"ID001473")])
def test_identifier_in_bytes_is_a_validation_error(value):
    # strip() works on bytes, the replacement by text does not: a TypeError,
    # which pydantic 1 reports as its own error
    with pytest.raises(ValidationError) as exc:
        ParamMorvikid(morvik_id=value)
    assert [e["loc"] for e in exc.value.errors()] == [("morvik_id",)]


def test_missing_identifier_is_the_libraries_error_without_running_the_validator(monkeypatch):
    calls = []
    monkeypatch.setattr(tavic, "validator_morvik_id", lambda v: calls.append(v) or v)
    for record in RECORDS:
        with pytest.raises(ValidationError) as exc:
            record()
        assert exc.value.errors()[0]["loc"] == ("morvik_id",)
        assert exc.value.errors()[0]["type"] == ("missing" if PYDANTIC_2 else "value_error.missing")
    assert calls == []


def test_validators_look_the_module_function_up_at_every_call(monkeypatch):
    monkeypatch.setattr(tavic, "validator_morvik_id", lambda v: "X" + v)
    monkeypatch.setattr(tavic, "validator_date", lambda v: D(2001, 2, 3))
    assert ParamMorvikid(morvik_id="a").morvik_id == "Xa"
    p = ParamTavicdata(morvik_id="b")
    assert (p.morvik_id, p.start_date, p.end_date) == ("Xb", D(2001, 2, 3), D(2001, 2, 3))
    monkeypatch.undo()
    assert ParamMorvikid(morvik_id="ID000001").morvik_id == "ID000001"


def field_validators(record):
    """{field: validator function} of a record, checking each runs before the
    field's own test and also on a default."""
    found = {}
    if PYDANTIC_2:
        for d in record.__pydantic_decorators__.field_validators.values():
            assert d.info.mode == "before" and len(d.info.fields) == 1
            assert str(inspect.signature(d.func)) == "(v)"     # pydantic passes no info
            found[d.info.fields[0]] = d.func.__func__
        for name, field in record.model_fields.items():
            assert field.is_required() if name == "morvik_id" else field.validate_default
        return found
    for name, field in record.__fields__.items():
        (v,) = field.class_validators.values()
        assert (v.pre, v.always, v.each_item, v.check_fields) == (True, True, False, True)
        found[name] = v.func
    return found


def test_records_are_models_of_the_installed_pydantic():
    assert isinstance(ParamMorvikid(morvik_id="ID000001"), pydantic.BaseModel)
    assert isinstance(ParamTavicdata(morvik_id="ID000001"), pydantic.BaseModel)


def test_validators_are_separate_pre_always_functions():
    seen = {}
    for record in RECORDS:
        for name, func in field_validators(record).items():
            seen[(record.__name__, name)] = func
    assert {k: f.__qualname__ for k, f in seen.items()} == {
        ("ParamMorvikid", "morvik_id"): "ParamMorvikid.set_morvik_id",
        ("ParamTavicdata", "morvik_id"): "ParamTavicdata.set_morvik_id",
        ("ParamTavicdata", "start_date"): "ParamTavicdata.set_start_date",
        ("ParamTavicdata", "end_date"): "ParamTavicdata.set_end_date",
    }
    assert seen[("ParamMorvikid", "morvik_id")] is not seen[("ParamTavicdata", "morvik_id")]
    assert all(f.__module__ == "vexo_data_api._service.tavic" for f in seen.values())
    fields = ParamTavicdata.model_fields if PYDANTIC_2 else ParamTavicdata.__fields__
    assert list(fields) == ["morvik_id", "start_date", "end_date"]


def test_subclassing_a_record_keeps_its_validators():
    class Sub(ParamMorvikid):
        pass

    assert Sub(morvik_id=" ID 000001").morvik_id == "ID000001"


# -------------------------------------------------------------------- dates

@pytest.mark.parametrize("given, expected", [
    ({}, None),
    ({"start_date": None, "end_date": None}, None),
    ({"start_date": 20180101, "end_date": 20180101}, D(2018, 1, 1)),
    ({"start_date": "2018-01-02", "end_date": "2018/1/2"}, D(2018, 1, 2)),
    ({"start_date": dt.datetime(2018, 1, 2, 23, 59), "end_date": dt.datetime(2018, 1, 2)}, D(2018, 1, 2)),
    ({"start_date": D(2018, 1, 2), "end_date": D(2018, 1, 2)}, D(2018, 1, 2)),
    ({"start_date": "20180102", "end_date": "2 Jan 2018"}, D(2018, 1, 2)),
])
def test_dates_normalised(given, expected):
    p = ParamTavicdata(morvik_id="ID001473", **given)
    assert (p.start_date, p.end_date) == (expected, expected)
    assert all(type(d) is D for d in (p.start_date, p.end_date) if d is not None)


def test_date_without_a_day_takes_todays_day():
    p = ParamTavicdata(morvik_id="ID001473", start_date="2018-03")
    assert p.start_date == D(2018, 3, D.today().day)


def test_dates_are_independent_of_each_other():
    p = ParamTavicdata(morvik_id="cu:close", start_date="2020-01-01", end_date="2019-01-01")
    assert (p.start_date, p.end_date) == (D(2020, 1, 1), D(2019, 1, 1))


@pytest.mark.parametrize("field", ["start_date", "end_date"])
def test_unreadable_date_is_a_validation_error_of_that_field(field):
    with pytest.raises(ValidationError) as exc:
        ParamTavicdata(morvik_id="ID001473", **{field: "not a date"})
    assert [e["loc"] for e in exc.value.errors()] == [(field,)]


@pytest.mark.parametrize("value, outcome", [
    # falsy values go unchanged to the library's date test: a zero is the Unix time 0
    (False, D(1970, 1, 1)),
    (0, D(1970, 1, 1)),
    (0.0, D(1970, 1, 1)),
    (decimal.Decimal(0), D(1970, 1, 1)),
    (np.int64(0), D(1970, 1, 1)),
    ("", ValidationError),
    (b"", ValidationError),
    ([], ValidationError),
    ({}, ValidationError),
    (0j, ValidationError),
    (dt.timedelta(0), ValidationError),
    # anything else is read through its text
    (True, ValidationError),
    (b"2018-01-02", ValidationError),              # its text is "b'2018-01-02'"
    (pd.Timestamp("2018-01-02 09:30"), D(2018, 1, 2)),
    (np.datetime64("2018-01-02"), D(2018, 1, 2)),
    (pd.NaT, ValidationError),
    (float("nan"), ValidationError),
    (10**20, OverflowError),                       # the parser's own error passes through
])
@pytest.mark.parametrize("field", ["start_date", "end_date"])
def test_date_outcomes_are_the_same_on_every_release(field, value, outcome):
    if isinstance(outcome, D):
        p = ParamTavicdata(morvik_id="ID001473", **{field: value})
        assert type(getattr(p, field)) is D and getattr(p, field) == outcome
        return
    with pytest.raises(outcome) as exc:
        ParamTavicdata(morvik_id="ID001473", **{field: value})
    if outcome is ValidationError:
        assert [e["loc"] for e in exc.value.errors()] == [(field,)]


def test_every_field_refused_by_the_library_is_reported_at_once():
    with pytest.raises(ValidationError) as exc:
        ParamTavicdata(morvik_id=b"ID001473", start_date="not a date", end_date=[])
    assert [e["loc"] for e in exc.value.errors()] == [("morvik_id",), ("start_date",), ("end_date",)]


def test_identifier_rejected_before_dates_are_looked_at():
    with pytest.raises(Exception) as exc:
        ParamTavicdata(morvik_id="ID1", start_date="not a date")
    assert type(exc.value) is Exception and exc.value.args == ("not support morvikid ID1",)


@pytest.mark.parametrize("falsy", [None, "", 0, False, []])
def test_validator_date_returns_falsy_values_unchanged(falsy):
    assert tavic.validator_date(falsy) is falsy


def test_record_as_mapping_and_no_revalidation_on_assignment():
    p = ParamTavicdata(morvik_id="ID001473", end_date="2018-01-02", other="ignored")
    assert list(dict(p).items()) == [("morvik_id", "ID001473"), ("start_date", None),
                                     ("end_date", D(2018, 1, 2))]
    p.morvik_id = "anything: goes"
    assert p.morvik_id == "anything: goes"


@pytest.mark.parametrize("copy_of", [
    copy.copy, copy.deepcopy, lambda p: pickle.loads(pickle.dumps(p)),
    lambda p: p.model_copy() if PYDANTIC_2 else p.copy(),
], ids=["copy", "deepcopy", "pickle", "model-copy"])
def test_record_copies(copy_of):
    p = ParamTavicdata(morvik_id="cu：close", end_date="2018-01-02")
    c = copy_of(p)
    assert type(c) is ParamTavicdata and c is not p
    assert list(dict(c).items()) == [("morvik_id", "cu:close"), ("start_date", None), ("end_date", D(2018, 1, 2))]


def test_records_as_fields_of_a_users_model():
    class Request(pydantic.BaseModel):
        data: ParamTavicdata
        info: ParamMorvikid

    r = Request(data={"morvik_id": " ID 000001", "start_date": 20180101},
                info=ParamMorvikid(morvik_id="cu：close"))
    assert (r.data.morvik_id, r.data.start_date, r.data.end_date) == ("ID000001", D(2018, 1, 1), None)
    assert type(r.data) is ParamTavicdata and r.info.morvik_id == "cu:close"
    with pytest.raises(ValidationError) as exc:
        Request(data={"morvik_id": "ID000001", "end_date": "not a date"}, info={"morvik_id": "ID000002"})
    assert [e["loc"] for e in exc.value.errors()] == [("data", "end_date")]
    with pytest.raises(Exception) as exc:
        Request(data={"morvik_id": "ID1"}, info={"morvik_id": "ID000002"})
    assert type(exc.value) is Exception and exc.value.args == ("not support morvikid ID1",)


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
