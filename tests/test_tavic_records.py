"""Data service module: the query records, their identifiers and dates and
how they are validated under the installed pydantic release."""

import copy
import datetime as dt
import decimal
import inspect
import pickle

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
FORMS = ("an identifier is ID and six digits (ID000101), or a contract code, a colon and a quote field "
         "(cu2401:close), the field one of " + ", ".join(QUOTE_FIELDS))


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
    several = message.startswith("not support morvik_id ")
    assert exc.value.__notes__ == [("one identifier per series: " if several else "") + FORMS]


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
