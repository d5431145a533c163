"""A chart that cannot draw a series of a formula without rows says in its note
why the series has none, from what the fetch or the operation kept on it: a
reason only where the data show that it holds."""

import datetime as dt
import re

import pandas as pd
import pytest

from _entrykit import serve_series
from vexo_data_api import api, chart
from vexo_data_api._mychart.grammar import Sexp

DAYS = [dt.date(2024, 1, d) for d in range(1, 6)]
SIX_DAYS = [dt.date(2024, 1, d) for d in range(1, 7)]


class DatedService:
    """Series of dates of their own, cut to the dates asked for."""

    def __init__(self, database):
        self.database = database

    def get_info(self, param):
        return {"morvik_id": param.morvik_id, "name": param.morvik_id, "unit": "", "freq": "", "data_source": ""}

    def get_data(self, param):
        days, values, *more = self.database[param.morvik_id]
        frame = pd.DataFrame({"date": days, "value": values, **(more[0] if more else {})})
        start, end = param.start_date or days[0], param.end_date or days[-1]
        return frame[frame["date"].between(start, end)].reset_index(drop=True)


@pytest.fixture
def dated(config):
    feb = [dt.date(2024, 2, d) for d in range(1, 4)]
    weekly = [dt.date(2023, 12, 31), dt.date(2024, 1, 7)]  # Sundays around DAYS
    nan, inf = float("nan"), float("inf")
    afternoons = [pd.Timestamp(d) + pd.Timedelta(hours=15) for d in DAYS]
    api.configure(service_tavic={"name": "mysql", "class_obj": DatedService, "option": {"database": {
        "ID000001": (DAYS, [1.0] * 5), "ID000002": (feb, [2.0] * 3), "ID000003": (weekly, [3.0] * 2),
        "ID000004": (DAYS, [nan] * 5), "ID000005": (DAYS[:1], [1.0]), "ID000006": (afternoons, [6.0] * 5),
        "ID000007": (DAYS, [1.0, nan, 2.0, 3.0, nan]), "ID000008": (DAYS[:3], [nan, nan, 1.0]),
        "ID000009": (DAYS[:4], [inf, nan, 1.0, inf]),
        # a column besides the values, as the HTTP service makes of a row's other members
        "ID000010": (DAYS, [1.0] * 5, {"oi": [nan, 1.0, nan, 1.0, 1.0]}),
        "ID000011": (DAYS, [1.0] * 5, {"oi": [nan, nan, nan, 1.0, 1.0]}),
        # values whose sums pass the float range
        "ID000012": (SIX_DAYS, [85.3, inf, 1e308, 1e308, 888.8, -741.4]), "ID000013": (DAYS, [1.0, 1e308, 1e308, 2.0, 3.0]),
        "ID000014": (DAYS, ["n/a"] * 5)}}})


MA_LONGER = "the window 6 of MA is longer than its operand 'ID000001' (5 rows); take a window of at most 5"


@pytest.mark.parametrize("formula, name, why", [
    ("(UNVAR (- (SERIE ID000001) (SERIE ID000002)))", "ID000001-ID000002",
     "the operands of - have no date in common: 'ID000001' (2024-01-01 to 2024-01-05), "
     "'ID000002' (2024-02-01 to 2024-02-03)"),
    # dates interleaved: the note proposes resampling
    ("(UNVAR (+ (SERIE ID000001) 1 (SERIE ID000003)))", "ID000001+1.0+ID000003",
     "the operands of + have no date in common: 'ID000001' (2024-01-01 to 2024-01-05), 'ID000003' (2023-12-31 to "
     "2024-01-07); RESAMPLE them to one frequency first, as (RESAMPLE (SERIE ID000101) (freq M))"),
    ("(UNVAR (SERIE ID000001 (start_date 20240104) (end_date 2024-01-02)))", "ID000001",
     "the start_date 2024-01-04 of SERIE ID000001 is after its end_date 2024-01-02; swap them"),
    ("(UNVAR (SERIE ID000002 (end_date 2024-01-31)))", "ID000002",
     "the data service has no rows of ID000002 up to 2024-01-31"),
    ("(UNVAR (SERIE ID000003 (remove_date \"2023-12-31, 2024-01-07\")))", "ID000003",
     "the remove_date '2023-12-31, 2024-01-07' of SERIE ID000003 removes each of its rows"),
    ("(UNVAR (MA (SERIE ID000001) (window 6)))", "ID000001", MA_LONGER),
    # the reason comes through the operations above
    ("(UNVAR (* 100 (MA (SERIE ID000001) (window 6))))", "100.0*ID000001", MA_LONGER),
    ("(UNVAR (SHIFT (SERIE ID000001) (period -5)))", "ID000001",
     "the period -5 of SHIFT moves every value of its operand 'ID000001' (5 rows) out of it; take a period between "
     "-4 and 4"),
])
def test_a_series_without_rows_says_why(dated, formula, name, why):
    with pytest.raises(IndexError) as exc:
        chart.chart_with_grammar(formula)
    assert type(exc.value) is IndexError and exc.value.args == ("index 0 is out of bounds for axis 0 with size 0",)
    assert exc.value.__notes__ == [f"UNVAR cannot draw a series without rows: series 1 ({name!r}) has none: {why}"]
    advice_holds(formula, why)


def rows_with(formula, key, n):
    """The rows of the formula's series with its MA window or SHIFT period made `n`."""
    (serie,) = Sexp(re.sub(rf"\({key} -?\d+\)", f"({key} {n})", formula)).get_result()["serie_lst"]
    return len(serie.df)


def advice_holds(formula, why):
    """The window or periods a note advises, tried: its bounds keep rows, a step beyond them none."""
    if found := re.search(r"take a window of at most (\d+)", why):
        most = int(found[1])
        assert rows_with(formula, "window", most) > 0 and rows_with(formula, "window", most + 1) == 0
    if found := re.search(r"take a period between (-?\d+) and (-?\d+)|only a period of (0) keeps it", why):
        low, high = (int(found[3]),) * 2 if found[3] else (int(found[1]), int(found[2]))
        assert rows_with(formula, "period", low) > 0 and rows_with(formula, "period", high) > 0
        assert rows_with(formula, "period", low - 1) == 0 and rows_with(formula, "period", high + 1) == 0


TAKE_0 = "only a period of 0 keeps it"


# Each reason only where the operand's data show it: rows all NaN are not too
# few rows, and dates a time of day apart share their frequency.
@pytest.mark.parametrize("formula, name, why", [
    ("(UNVAR (MA (SERIE ID000004) (window 3)))", "ID000004", "every value of its operand 'ID000004' (5 rows) is NaN"),
    ("(UNVAR (SHIFT (SERIE ID000004) (period 1)))", "ID000004",
     "every value of its operand 'ID000004' (5 rows) is NaN"),
    ("(UNVAR (MA (SERIE ID000001) (window 0)))", "ID000001", "the window 0 of MA gives no rows: take one from 1"),
    ("(UNVAR (MA (SERIE ID000005) (window 2)))", "ID000005",
     "the window 2 of MA is longer than its operand 'ID000005' (1 row); take a window of at most 1"),
    ("(UNVAR (SHIFT (SERIE ID000005) (period 1)))", "ID000005",
     f"the period 1 of SHIFT moves the one value of its operand 'ID000005' (1 row) out of it; {TAKE_0}"),
    ("(UNVAR (SHIFT (SERIE ID000005) (period -1)))", "ID000005",
     f"the period -1 of SHIFT moves the one value of its operand 'ID000005' (1 row) out of it; {TAKE_0}"),
    # NaN between the values: the window fits no run of them
    ("(UNVAR (MA (SERIE ID000007) (window 3)))", "ID000007",
     "the window 3 of MA takes in a NaN wherever it stands in its operand 'ID000007' (5 rows, at most 2 in a row "
     "without one); take a window of at most 2"),
    ("(UNVAR (MA (SERIE ID000007) (window 6)))", "ID000007",
     "the window 6 of MA is longer than its operand 'ID000007' (5 rows, at most 2 in a row without a NaN); take a "
     "window of at most 2"),
    ("(UNVAR (MA (SERIE ID000009) (window 2)))", "ID000009",
     "the window 2 of MA takes in a NaN or infinite value wherever it stands in its operand 'ID000009' (4 rows, at "
     "most 1 in a row without one); take a window of at most 1"),
    # runs of finite values long enough, spoilt by pandas' running sum: the runs as they are, the advice as tried
    ("(UNVAR (MA (SERIE ID000012) (window 3)))", "ID000012",
     "the window 3 of MA keeps no row of its operand 'ID000012' (6 rows, at most 4 in a row without a NaN or "
     "infinite value): pandas' rolling mean of 3 rows gives NaN at each, its running sum spoilt by a sum past the "
     "float range; take a window of at most 2"),
    ("(UNVAR (MA (SERIE ID000013) (window 7)))", "ID000013",
     "the window 7 of MA is longer than its operand 'ID000013' (5 rows); take a window of at most 3: pandas' rolling "
     "mean of 4 rows gives NaN at each, its running sum spoilt by a sum past the float range"),
    # the periods offered are those that keep a value
    ("(UNVAR (SHIFT (SERIE ID000008) (period 2)))", "ID000008",
     "the period 2 of SHIFT keeps only NaN values of its operand 'ID000008' (3 rows); take a period between -2 and 0"),
    ("(UNVAR (SHIFT (SERIE ID000008) (period -3)))", "ID000008",
     "the period -3 of SHIFT moves every value of its operand 'ID000008' (3 rows) out of it; take a period between "
     "-2 and 0"),
    ("(UNVAR (- (SERIE ID000001) (SERIE ID000006)))", "ID000001-ID000006",
     "the operands of - have no date in common: 'ID000001' (2024-01-01 to 2024-01-05), 'ID000006' (2024-01-01 "
     "15:00:00 to 2024-01-05 15:00:00); the dates differ in their time of day: on 2024-01-01 'ID000001' 00:00:00, "
     "'ID000006' 15:00:00"),
    # a date in common, taken out by the operation's own option
    ("(UNVAR (- (SERIE ID000001) (SERIE ID000005) (remove_date 2024-01-01)))", "ID000001-ID000005",
     "the remove_date '2024-01-01' of - removes each of its rows"),
    ("(UNVAR (* (SERIE ID000005) 2 (remove_date 2024-01-01)))", "ID000005*2.0",
     "the remove_date '2024-01-01' of * removes each of its rows"),
])
def test_a_reason_only_where_the_data_show_it(dated, formula, name, why):
    test_a_series_without_rows_says_why(dated, formula, name, why)


# What MA and SHIFT keep, by the operations' own rule: a row with a NaN in any
# column goes, not only in the value column.
@pytest.mark.parametrize("formula, name, why", [
    ("(UNVAR (MA (SERIE ID000010) (window 6)))", "ID000010",
     "the window 6 of MA is longer than its operand 'ID000010' (5 rows, at most 2 in a row without a NaN); take a "
     "window of at most 2"),
    ("(UNVAR (MA (SERIE ID000010) (window 3)))", "ID000010",
     "the window 3 of MA takes in a NaN wherever it stands in its operand 'ID000010' (5 rows, at most 2 in a row "
     "without one); take a window of at most 2"),
    ("(UNVAR (SHIFT (SERIE ID000011) (period 3)))", "ID000011",
     "the period 3 of SHIFT keeps only NaN values of its operand 'ID000011' (5 rows); take a period between -4 and 1"),
    ("(UNVAR (SHIFT (SERIE ID000011) (period 5)))", "ID000011",
     "the period 5 of SHIFT moves every value of its operand 'ID000011' (5 rows) out of it; take a period between "
     "-4 and 1"),
])
def test_a_reason_by_what_the_operation_keeps(dated, formula, name, why):
    with pytest.raises(ValueError) as exc:  # the chart's own, of a frame of three columns
        chart.chart_with_grammar(formula)
    assert exc.value.__notes__ == [f"UNVAR cannot draw a series without rows: series 1 ({name!r}) has none: {why}"]
    advice_holds(formula, why)


def interrupted_once(base, method):
    """A subclass of `base` whose first call of `method` is interrupted, as by a signal handler's exception."""
    calls = []

    def interrupted(self, *args):
        calls.append(None)
        if len(calls) == 1:
            raise TimeoutError("timed out")
        return getattr(base, method)(self, *args)

    return type(f"Interrupted{base.__name__}", (base,), {method: interrupted})


def test_an_interruption_while_a_fetch_reason_is_found_goes_on(dated, monkeypatch):
    frame = interrupted_once(pd.DataFrame, "__len__")
    monkeypatch.setattr(DatedService, "get_data", lambda self, param: frame({"date": [], "value": []}))
    with pytest.raises(Exception) as exc:
        Sexp("(UNVAR (SERIE ID000001))")
    # the fetch's guard replaces it, as any error of the fetch
    assert exc.value.args == ("数据错误",) and type(exc.value.__context__) is TimeoutError


@pytest.mark.parametrize("formula", ["(UNVAR (MA (SERIE ID000004) (window 3)))",
                                     "(UNVAR (- (SERIE ID000001) (SERIE ID000002)))"])
def test_an_interruption_while_the_reason_is_found_goes_on(dated, monkeypatch, formula):
    name = interrupted_once(str, "__repr__")
    monkeypatch.setattr(DatedService, "get_info", lambda self, param: {
        "morvik_id": param.morvik_id, "name": name(param.morvik_id), "unit": "", "freq": "", "data_source": ""})
    with pytest.raises(TimeoutError):
        Sexp(formula)


# ------------------------------------------------ no rows over the HTTP service

MONTHS = [dt.date(2021 + m // 12, m % 12 + 1, 1) for m in range(36)]  # enough for the seasonal types
SERVED = {"ID000001": [{"date": d.isoformat(), "value": float(i % 7)} for i, d in enumerate(MONTHS)],
          "ID000009": []}


@pytest.fixture
def served(config, http_server):
    """The HTTP data service on a local server: ID000001 has rows, ID000009 none (the empty list)."""
    return serve_series(http_server, SERVED, lambda mid: {
        "morvik_id": mid, "name": "库存" if mid == "ID000009" else "产量", "unit": "万吨", "freq": "月",
        "data_source": "统计局"})


LIST_INDICES = (TypeError, "list indices must be integers or slices, not str")


def setting_on_a_list(name):
    """The interpreter's own text for setting an attribute on a list (3.13 words it longer)."""
    try:
        setattr([], name, None)
    except AttributeError as e:
        return str(e)


# What drawing the service's empty list raises, by chart type.
NO_ROWS_OVER_HTTP = {key: LIST_INDICES for key in chart.CHART_DICT} | {
    "MIVANE": (AttributeError, "'list' object has no attribute 'set_index'"),
    "ZORVANE": (AttributeError, setting_on_a_list("columns")),
}
ONE_OR_MORE = {"CRAVEL", "DOLQUIN", "DRUMVEL", "HALVOC", "PLOVEK", "YDROVEL"}  # of any number, one too


def http_cases():
    for key, (error, text) in sorted(NO_ROWS_OVER_HTTP.items()):
        num = chart.CHART_DICT[key]["chart"].num
        if num == "1" or key in ONE_OR_MORE:
            yield key, f"({key} (SERIE ID000009))", error, text, 1
        if num != "1":
            yield key, f"({key} ((SERIE ID000001) (SERIE ID000009)))", error, text, 2


@pytest.mark.parametrize("key, formula, error, text, position", list(http_cases()))
def test_a_series_the_http_service_has_no_rows_of(served, key, formula, error, text, position):
    """Alone or beside a series with rows: the error drawing the empty list gives, with the note."""
    with pytest.raises(Exception) as exc:
        chart.chart_with_grammar(formula)
    assert type(exc.value) is error and exc.value.args == (text,)
    assert exc.value.__notes__ == [f"{key} cannot draw a series without rows: series {position} ('库存') has none: "
                                   "the data service has no rows of ID000009"]


@pytest.mark.parametrize("dates, within", [("(start_date 20240201)", " from 2024-02-01 on"),
                                           ("(start_date 20240201) (end_date 20240229)",
                                            " from 2024-02-01 to 2024-02-29")])
def test_the_http_service_note_names_the_dates_asked(served, dates, within):
    with pytest.raises(TypeError) as exc:
        chart.chart_with_grammar(f"(UNVAR (SERIE ID000009 {dates}))")
    assert exc.value.__notes__ == ["UNVAR cannot draw a series without rows: series 1 ('库存') has none: "
                                   f"the data service has no rows of ID000009{within}"]
    (asked,) = served.requests_to("/dataapi/tavic")
    assert asked.json["start_date"] == "2024-02-01"


@pytest.mark.parametrize("key, formula, error, text", [
    ("MA", "(UNVAR (MA (SERIE ID000009) (window 2)))", AttributeError, "'list' object has no attribute 'set_index'"),
    ("SHIFT", "(UNVAR (SHIFT (SERIE ID000009) (period 1)))", AttributeError,
     "'list' object has no attribute 'set_index'"),
    ("RESAMPLE", "(CRAVEL ((SERIE ID000001) (RESAMPLE (SERIE ID000009) (freq M))))", TypeError,
     "list indices must be integers or slices, not str"),
])
def test_an_operation_on_a_series_the_http_service_has_no_rows_of(served, key, formula, error, text):
    """The operation's own error, the series without rows named before what the operation takes."""
    with pytest.raises(Exception) as exc:
        chart.chart_with_grammar(formula)
    assert type(exc.value) is error and exc.value.args == (text,)
    (note,) = exc.value.__notes__
    rowless, usage = note.split("\n")
    assert rowless == (f"{key} cannot work on a series without rows: operand 1 ('库存') has none: the data service "
                       "has no rows of ID000009")
    assert usage.startswith(f"{key} takes one series, then the options ")


# A series without rows is named only where the step that failed read its rows:
# not where a step before it, what the caller wrote beside it, or another
# operand failed first (the four operators take it as an empty frame).
@pytest.mark.parametrize("formula, key, error", [
    ("(UNVAR (/ 1050 0 (SERIE ID000009)))", "/", ZeroDivisionError),  # the numbers' own division
    ("(UNVAR (MA (SERIE ID000009) (window x)))", "MA", ValueError),
    ("(UNVAR (MA (SERIE ID000009) (window (SERIE ID000001))))", "MA", TypeError),
    ("(UNVAR (SHIFT (SERIE ID000009)))", "SHIFT", KeyError),
    ("(UNVAR (MA (SERIE ID000009) (SERIE ID000001) (window 2)))", "MA", AssertionError),
    ("(CRAVEL ((SERIE ID000001) (RESAMPLE (SERIE ID000009) (freq Q))))", "RESAMPLE", AssertionError),
    ("(UNVAR (+ (SERIE ID000009) (SERIE ID000001) (remove_date nodate)))", "+", Exception),
])
def test_a_step_that_fails_beside_a_series_without_rows(served, formula, key, error):
    with pytest.raises(Exception) as exc:
        chart.chart_with_grammar(formula)
    assert type(exc.value) is error
    (note,) = exc.value.__notes__
    assert note.startswith(f"{key} takes ") and "without rows" not in note


def test_an_operand_that_fails_beside_an_empty_frame(dated):
    with pytest.raises(ValueError) as exc:  # the text values' own
        chart.chart_with_grammar("(UNVAR (+ (SERIE ID000002 (end_date 2024-01-31)) (SERIE ID000014)))")
    (note,) = exc.value.__notes__
    assert note.startswith("+ takes ") and "without rows" not in note


# Taking dates out of the service's empty list fails, with the note every other
# step on it has; a text that is no date fails as it would on rows.
@pytest.mark.parametrize("options, rowless", [
    ("(remove_date 2024-01-05)", "the data service has no rows of ID000009"),
    ("(start_date 20240201) (remove_date \"2024-02-05, 2024-02-06\")",
     "the data service has no rows of ID000009 from 2024-02-01 on"),
    ("(remove_date nodate)", None),
])
def test_remove_date_on_a_series_the_http_service_has_no_rows_of(served, capsys, options, rowless):
    with pytest.raises(Exception) as exc:
        chart.chart_with_grammar(f"(UNVAR (SERIE ID000009 {options}))")
    assert exc.value.args == ("数据错误",)
    cause = exc.value.__context__
    assert type(cause) is Exception and cause.args[0].startswith("invalid remove date input ")
    (note,) = exc.value.__notes__
    lines = note.split("\n")
    assert lines[0] == f"could not fetch SERIE ID000009: Exception: {cause.args[0]}"
    if rowless:
        assert cause.args == ("invalid remove date input list indices must be integers or slices, not str",)
        assert lines[1:] == [f"SERIE's remove_date cannot work on a series without rows: {rowless}"]
    else:
        assert lines[1:] == []
