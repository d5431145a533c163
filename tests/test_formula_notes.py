"""Errors on the formula road keep their type and arguments; what went wrong,
where, and what to do is in an exception note (``__notes__`` on 3.10 too)."""

import datetime as dt

import pandas as pd
import pyparsing
import pytest
import requests
from sqlalchemy.engine import make_url

from _entrykit import platform  # noqa: F401 (a fixture)
from vexo_data_api import api, chart
from vexo_data_api._mychart.grammar import Sexp
from vexo_data_api._mychart.orlenx import SexpMock
from vexo_data_api._service import MysqlDatabase
from vexo_data_api._service.tavic import ServiceTavicMysql

DAYS = [dt.date(2024, 1, d) for d in range(1, 6)]
SHAPE = ("a formula is (TYPE SERIES (key value) ...): a chart type key, one series expression or a parenthesised "
         'list of them, then chart parameters; for example (UNVAR (SERIE ID000101) (title "CPI"))')
FORMS = ("an identifier is ID and six digits (ID000101), or a contract code, a colon and a quote field "
         "(cu2401:close), the field one of close, open, high, low, settle, presettle, preclose, vol, oi, amount")
UNDEFINED = ("{0} is no variable of this formula: an identifier beginning with VAR stands for a variable only when "
             "a (SETVAR {0} value) item after the series part defines it, written exactly so")
UNCONFIGURED = "the platform URL is not configured: set it with vexo_data_api.api.configure(url=...)"


class DictService:
    """Series by identifier from a dict; refuses a start date in the future."""

    calls = []

    def __init__(self, database):
        self.database = database

    def get_data(self, param):
        DictService.calls.append(param.morvik_id)
        if param.start_date and param.start_date > DAYS[-1]:
            raise ValueError(f"no rows from {param.start_date}")
        return pd.DataFrame({"date": DAYS, "value": self.database[param.morvik_id]})

    def get_info(self, param):
        return {"morvik_id": param.morvik_id, "name": param.morvik_id, "unit": "", "freq": "", "data_source": ""}


@pytest.fixture
def memory(config):
    DictService.calls = []
    api.configure(service_tavic={"name": "mysql", "class_obj": DictService,
                                 "option": {"database": {"ID000001": [1.0] * 5, "ID000002": [2.0] * 5}}})
    return DictService


def failed_fetch(formula, make=chart.chart_with_grammar):
    with pytest.raises(Exception) as exc:
        make(formula)
    assert type(exc.value) is Exception and exc.value.args == ("数据错误",)
    return exc.value


# ------------------------------------------------------------ failed fetches

@pytest.mark.parametrize("formula, note", [
    ("(CRAVEL ((SERIE ID000001) (SERIE ID000009)))", "could not fetch SERIE ID000009: KeyError: 'ID000009'"),
    # the same identifier twice: its place among them, counted in the order of the text
    ("(CRAVEL ((SERIE ID000001) (- (SERIE ID000002) (SERIE ID000001 (start_date 20300101)))))",
     "could not fetch the 2nd SERIE ID000001 of the formula: ValueError: no rows from 2030-01-01"),
    ("(CRAVEL ((SERIE ID000002 (start_date 20300101)) (SERIE ID000001) (SERIE ID000002)))",
     "could not fetch the 1st SERIE ID000002 of the formula: ValueError: no rows from 2030-01-01"),
    ("(UNVAR (SERIE var_a) (SETVAR var_a ID000009))", "could not fetch SERIE var_a (= ID000009): KeyError: 'ID000009'"),
    # a variable no SETVAR item defines exactly so is fetched as written
    ("(UNVAR (SERIE var_a) (SETVAR VAR_A ID000001))", "could not fetch SERIE var_a: Exception: not support morvikid "
     "var_a\n" + FORMS + "\nvar_a is no variable of this formula, VAR_A is: a variable is written exactly as its "
     "SETVAR item names it, case included"),
    ("(UNVAR (SERIE Var_a) (SETVAR var_b ID000001) (SETVAR var_c ID000002))", "could not fetch SERIE Var_a: "
     "Exception: not support morvikid Var_a\n" + FORMS + "\n" + UNDEFINED.format("Var_a") + "; the formula defines "
     "var_b, var_c"),
    ("(UNVAR (SERIE VAR_A))", "could not fetch SERIE VAR_A: Exception: not support morvikid VAR_A\n" + FORMS + "\n"
     + UNDEFINED.format("VAR_A")),
    ("(UNVAR (SERIE ID1))", "could not fetch SERIE ID1: Exception: not support morvikid ID1\n" + FORMS),
    ("(UNVAR (SERIE rb2405:CLOSE))", "could not fetch SERIE rb2405:CLOSE: Exception: quo not supprt field CLOSE\n"
     + FORMS),
    ("(UNVAR (SERIE ID000001 (start_date notadate)))",
     "could not fetch SERIE ID000001: dateutil.parser._parser.ParserError: Unknown string format: notadate"),
])
def test_the_note_names_the_series_and_the_cause(memory, capsys, formula, note):
    error = failed_fetch(formula)
    assert error.__notes__ == [note]
    # what the fetch prints is the cause's text alone, as before
    assert capsys.readouterr().out.splitlines() == str(error.__context__).splitlines()


def test_the_dry_run_names_the_series_too(memory):
    error = failed_fetch("(UNVAR (+ (SERIE ID000001) (SERIE ID000001 (start_date notadate))))", SexpMock)
    assert error.__notes__ == ["could not fetch the 2nd SERIE ID000001 of the formula: "
                               "dateutil.parser._parser.ParserError: Unknown string format: notadate"]


def test_unconfigured_platform(platform, capsys):
    api.configure(url="")
    error = failed_fetch("(UNVAR (SERIE ID100001))")
    cause = error.__context__
    assert type(cause) is requests.exceptions.MissingSchema and cause.__notes__ == [UNCONFIGURED]
    assert error.__notes__ == [f"could not fetch SERIE ID100001: requests.exceptions.MissingSchema: {cause}\n"
                               + UNCONFIGURED]
    assert platform.server.requests == []


def test_data_interface_refusals(platform, capsys):
    """The local data interface fails on an identifier it does not know;
    an identifier of neither form is refused before anything is sent."""
    error = failed_fetch("(CRAVEL ((SERIE ID100001) (SERIE ID999999)))")
    assert error.__notes__ == ["could not fetch SERIE ID999999: Exception: 500"]
    sent = len(platform.data_requests())
    error = failed_fetch("(CRAVEL ((SERIE ID100001) (SERIE \"ID100001,ID100002\")))")
    assert error.__notes__ == ["could not fetch SERIE ID100001,ID100002: Exception: not support morvik_id "
                               "ID100001,ID100002\none identifier per series: " + FORMS]
    assert len(platform.data_requests()) == sent + 2  # the first series only


def test_wrong_mysql_password(config, mysql_url, capsys):
    url = make_url(mysql_url)
    db = MysqlDatabase(url.set(password=url.password + "x").render_as_string(hide_password=False))
    api.configure(service_tavic={"name": "mysql", "class_obj": ServiceTavicMysql, "option": {"database": db}})
    try:
        error = failed_fetch("(UNVAR (SERIE ID000001))")
    finally:
        db.close()
    (note,) = error.__notes__
    # the driver's first line; SQLAlchemy's link to its documentation is cut
    assert note.startswith("could not fetch SERIE ID000001: sqlalchemy.exc.OperationalError: "
                           "(pymysql.err.OperationalError) (1045, \"Access denied for user ")
    assert note.endswith(" ...") and "\n" not in note and url.password not in note


@pytest.mark.parametrize("option, cause, help_text", [
    ({}, "KeyError: 'database'",
     'the "mysql" entry\'s option names its database object: '
     '{"database": MysqlDatabase("mysql+pymysql://user:password@host:3306/db")} '
     "(from vexo_data_api._service import MysqlDatabase)"),
    ({"database": "mysql+pymysql://user:pw@127.0.0.1:3306/db"},
     "AttributeError: 'str' object has no attribute 'with_conn'",
     'the "mysql" entry\'s database is a database object, not its URL text: wrap the URL, '
     '{"database": MysqlDatabase(url)} (from vexo_data_api._service import MysqlDatabase)'),
])
def test_mysql_entry_mistakes(config, capsys, option, cause, help_text):
    api.configure(service_tavic={"name": "mysql", "class_obj": ServiceTavicMysql, "option": option})
    error = failed_fetch("(UNVAR (SERIE ID000001))")
    assert error.__notes__ == [f"could not fetch SERIE ID000001: {cause}\n{help_text}"]
    assert error.__context__.__notes__ == [help_text]  # the cause keeps its type and text
    assert f"{type(error.__context__).__name__}: {error.__context__}" == cause


def test_a_service_of_its_own_taking_text_gets_no_mysql_help(config, capsys):
    class TextService(DictService):
        def get_data(self, param):
            return self.database.with_conn()

    api.configure(service_tavic={"name": "mysql", "class_obj": TextService, "option": {"database": "text"}})
    assert failed_fetch("(UNVAR (SERIE ID000001))").__context__.__notes__ == [
        'the "mysql" entry\'s database is a database object, not its URL text: wrap the URL, '
        '{"database": MysqlDatabase(url)} (from vexo_data_api._service import MysqlDatabase)']


# ------------------------------------------------------------ quoted text

WORD = "W" * 100_000


@pytest.mark.parametrize("formula, error, note", [
    (WORD, IndexError, "the formula is '" + "W" * 199 + "... (99802 more characters), a bare word where a "
     "parenthesised expression is expected\n" + SHAPE),
    (f"({WORD})", IndexError, "the formula's parenthesised expression ['" + "W" * 198 + "... (99804 more "
     "characters) holds no chart type and series part\n" + SHAPE),
    (f"(UNVAR (SERIE {WORD}:close))", Exception, "could not fetch SERIE " + "W" * 200 + "... (99806 more characters): "
     "KeyError: '" + "W" * 299 + " ..."),
    (f"(UNVAR (SERIE VAR{WORD}) (SETVAR VAR{WORD} ID000009))", Exception, "could not fetch SERIE VAR" + "W" * 197
     + "... (99803 more characters) (= ID000009): KeyError: 'ID000009'"),
])
def test_notes_quote_a_few_hundred_characters(memory, capsys, formula, error, note):
    with pytest.raises(error) as exc:
        chart.chart_with_grammar(formula)
    assert exc.value.__notes__ == [note]


# ------------------------------------------------------------ operations

RESAMPLE = ("RESAMPLE takes one series, then the options freq (W, M or Y), name, unit, data_source: "
            "(RESAMPLE (SERIE ID000101) (freq M))")
MA = "MA takes one series, then the options window (rows), name, unit, freq, data_source: (MA (SERIE ID000101) (window 3))"
PLUS = ("+ takes two or more series or numbers, then the options name, unit, freq, data_source, remove_date: "
        "(+ (SERIE ID000101) (SERIE ID000102) 1)")


@pytest.mark.parametrize("make, formula, error, note", [
    (chart.chart_with_grammar, "(UNVAR (RESAMPLE (SERIE ID000001) (freq Q)))", AssertionError, RESAMPLE),
    (chart.chart_with_grammar, "(UNVAR (MA (SERIE ID000001)))", KeyError, MA),
    (chart.chart_with_grammar, "(UNVAR (+ (SERIE ID000001) (name x)))", AssertionError, PLUS),
    # the operation that failed, not those around it
    (chart.chart_with_grammar, "(UNVAR (* 2 (RESAMPLE (SERIE ID000001) (freq Q))))", AssertionError, RESAMPLE),
    (SexpMock, "(UNVAR (MA (SERIE a) (SERIE b)))", AssertionError, MA),
    (chart.chart_with_grammar, "(UNVAR (ma (SERIE ID000001)))", KeyError,
     f"'ma' is no operation; the operations are {', '.join(Sexp._SUPPORT_OP)}; the keys are upper case: MA"),
    (SexpMock, "(UNVAR (Shift (SERIE a)))", KeyError,
     f"'Shift' is no operation; the operations are {', '.join(SexpMock._SUPPORT_OP)}; "
     "the keys are upper case: SHIFT"),
])
def test_a_failed_operation_says_what_it_takes(memory, make, formula, error, note):
    with pytest.raises(error) as exc:
        make(formula)
    assert exc.value.__notes__ == [note]


SHIFT = ("SHIFT takes one series, then the options period (rows), name, unit, freq, data_source: "
         "(SHIFT (SERIE ID000101) (period 1))")
NOT_A_SERIES = ("the series expression {} gives the number {}, not a series: every series expression holds a SERIE, "
                "as (* (SERIE ID000101) 2) does")


@pytest.mark.parametrize("make, formula, error, args, note", [
    (chart.chart_with_grammar, "(UNVAR (SETVAR var_a ID000001) (SERIE var_a))", KeyError, ("SETVAR",),
     "'SETVAR' is no operation: a SETVAR item goes after the series part, with the chart parameters, as in "
     "(UNVAR (SERIE var_a) (SETVAR var_a ID000101))"),
    # a variable outside SERIE is not replaced; the note gives its value
    (chart.chart_with_grammar, "(UNVAR (SHIFT (SERIE ID000001) (period var_n)) (SETVAR var_n -1))", ValueError,
     ("invalid literal for int() with base 10: 'var_n'",), SHIFT + "\n(period var_n): a variable stands only for "
     "the identifier of a SERIE, (SERIE var_n); write the value itself here: (period -1)"),
    (SexpMock, "(UNVAR (RESAMPLE (SERIE a) (freq VAR_F) (name VARIANCE)))", AssertionError, (),
     RESAMPLE + "\n(freq VAR_F): a variable stands only for the identifier of a SERIE, (SERIE VAR_F); write the value "
     "itself here"),
    (chart.chart_with_grammar, "(UNVAR (* 2 3))", AttributeError, ("'float' object has no attribute 'info_2_dict'",),
     NOT_A_SERIES.format("(* 2 3)", "6.0")),
    (SexpMock, "(CRAVEL ((SERIE a) 5))", AttributeError, ("'float' object has no attribute 'info_2_dict'",),
     NOT_A_SERIES.format("5", "5.0")),
    (chart.chart_with_grammar, "(CRAVEL (" + "(SERIE ID000001) " * 17 + "))", Exception, ("max allow data len = 15",),
     "a formula gives at most 15 series; its series part writes 17: split them over several charts, 15 at most each"),
])
def test_a_mistake_in_writing_a_formula_says_what_to_write(memory, make, formula, error, args, note):
    with pytest.raises(Exception) as exc:
        make(formula)
    assert type(exc.value) is error and exc.value.args == args
    assert exc.value.__notes__ == [note]


class DatedService(DictService):
    """Series of dates of their own, cut to the dates asked for."""

    def get_data(self, param):
        days, values = self.database[param.morvik_id]
        frame = pd.DataFrame({"date": days, "value": values})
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
        "ID000009": (DAYS[:4], [inf, nan, 1.0, inf])}}})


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


class Interrupting(str):
    """A name whose first repr is interrupted, as by a signal handler's exception."""

    calls = 0

    def __repr__(self):
        Interrupting.calls += 1
        if Interrupting.calls == 1:
            raise TimeoutError("timed out")
        return super().__repr__()


class InterruptedFrame(pd.DataFrame):
    """A frame whose first len() is interrupted, as by a signal handler's exception."""

    calls = 0

    def __len__(self):
        InterruptedFrame.calls += 1
        if InterruptedFrame.calls == 1:
            raise TimeoutError("timed out")
        return super().__len__()


def test_an_interruption_while_a_fetch_reason_is_found_goes_on(dated, monkeypatch):
    InterruptedFrame.calls = 0
    monkeypatch.setattr(DatedService, "get_data", lambda self, param: InterruptedFrame({"date": [], "value": []}))
    with pytest.raises(Exception) as exc:
        Sexp("(UNVAR (SERIE ID000001))")
    # the fetch's guard replaces it, as any error of the fetch
    assert exc.value.args == ("数据错误",) and type(exc.value.__context__) is TimeoutError


@pytest.mark.parametrize("formula", ["(UNVAR (MA (SERIE ID000004) (window 3)))",
                                     "(UNVAR (- (SERIE ID000001) (SERIE ID000002)))"])
def test_an_interruption_while_the_reason_is_found_goes_on(dated, monkeypatch, formula):
    Interrupting.calls = 0
    monkeypatch.setattr(DatedService, "get_info", lambda self, param: {
        "morvik_id": param.morvik_id, "name": Interrupting(param.morvik_id), "unit": "", "freq": "", "data_source": ""})
    with pytest.raises(TimeoutError):
        Sexp(formula)


# ------------------------------------------------------------ unreadable text

@pytest.mark.parametrize("text, error, args, note", [
    ("UNVAR", IndexError, ("string index out of range",),
     "the formula is 'UNVAR', a bare word where a parenthesised expression is expected"),
    ("()", IndexError, ("list index out of range",),
     "the formula's parenthesised expression [] holds no chart type and series part"),
    ("", pyparsing.ParseException, ("", 0, "Expected '0'"), "the formula text is empty (blanks and comments only)"),
    ("  # nothing but a comment\n", pyparsing.ParseException, ("", 0, "Expected '0'"),
     "the formula text is empty (blanks and comments only)"),
    ("(UNVAR (SERIE ID000001)", pyparsing.ParseException, ("(UNVAR (SERIE ID000001)", 23, "Expected ')'"),
     "a parenthesis is left open at position 0"),
    ("(UNVAR\n  (SERIE ID000001", pyparsing.ParseException, ("(UNVAR\n  (SERIE ID000001", 9, "Expected ')'"),
     "2 parentheses are left open, at positions 0 (line 1, column 1), 9 (line 2, column 3)"),
    ("(UNVAR (SERIE ID000001) (title 螺纹))", pyparsing.ParseException,
     ("(UNVAR (SERIE ID000001) (title 螺纹))", 24, "Expected ')'"),
     "'螺' at position 31 is outside the formula syntax: text of other characters than letters, digits and "
     "-./_:*+= goes in double quotes"),
    # a comment starts at # wherever it stands, inside quotes too
    ('(UNVAR (SERIE ID000001) (title "#1 series"))', pyparsing.ParseException,
     ('(UNVAR (SERIE ID000001) (title "', 24, "Expected ')'"),
     "the '#' at position 32 starts a comment, inside the double quotes opened at position 31 too: a comment runs "
     "to the end of its line, so # cannot be written in a formula; leave it out of the text"),
    ('(UNVAR (SERIE ID000001) (title "a\\"b" x "#"))', pyparsing.ParseException,
     ('(UNVAR (SERIE ID000001) (title "a\\"b" x "', 24, "Expected ')'"),
     "the '#' at position 41 starts a comment, inside the double quotes opened at position 40 too: a comment runs "
     "to the end of its line, so # cannot be written in a formula; leave it out of the text"),
    # a number and a colon begin a length-prefixed string
    ("(UNVAR (SERIE ID000001)\n  (title 10:30))", pyparsing.ParseFatalException,
     "invalid data length, 10 specified, found 30)) (4 chars)",
     'the word 10:30 at position 33 (line 2, column 10) starts with a number and a colon, so it is read as a '
     'length-prefixed string (that many characters after the colon): write it in double quotes, "10:30"'),
    ("0:30", pyparsing.ParseFatalException, "invalid data length, 0 specified, found 30 (2 chars)",
     'the word 0:30 at position 0 starts with a number and a colon, so it is read as a length-prefixed string (that '
     'many characters after the colon): write it in double quotes, "0:30"'),
    (") (UNVAR (SERIE ID000001))", pyparsing.ParseException, (") (UNVAR (SERIE ID000001))", 0, "Expected '0'"),
     "the ')' at position 0 closes no parenthesis"),
    ("(UNVAR [hint])", pyparsing.ParseException, ("(UNVAR [hint])", 7, "Expected ')'"),
     "the display hint at position 7 has no value after it"),
])
def test_unreadable_text(memory, text, error, args, note):
    with pytest.raises(Exception) as exc:
        chart.chart_with_grammar(text)
    # A fatal parse error by its message: the library's releases differ in its args.
    e = exc.value
    got = e.msg if isinstance(e, pyparsing.ParseFatalException) else e.args
    assert type(e) is error and got == args
    assert exc.value.__notes__ == [f"{note}\n{SHAPE}"]
    assert memory.calls == []


# ------------------------------------------------------------ unknown types

@pytest.mark.parametrize("head, hint", [("LINE", ""), ("unvar", "; the keys are upper case: UNVAR"),
                                        ("Cravel", "; the keys are upper case: CRAVEL")])
def test_unknown_chart_type_after_every_fetch(memory, head, hint):
    with pytest.raises(Exception) as exc:
        chart.chart_with_grammar(f"({head} ((SERIE ID000001) (SERIE ID000002)))")
    assert type(exc.value) is Exception and exc.value.args == (f"{head} chart type error",)
    assert exc.value.__notes__ == ["known chart types: " + ", ".join(sorted(chart.CHART_DICT)) + hint]
    assert memory.calls == ["ID000001", "ID000002"]
