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
    ('(UNVAR (SERIE ID000001) (title "#1"))', pyparsing.ParseException,
     ('(UNVAR (SERIE ID000001) (title "', 24, "Expected ')'"),
     "the double quote at position 31 is not closed on its line"),
    (") (UNVAR (SERIE ID000001))", pyparsing.ParseException, (") (UNVAR (SERIE ID000001))", 0, "Expected '0'"),
     "the ')' at position 0 closes no parenthesis"),
    ("(UNVAR [hint])", pyparsing.ParseException, ("(UNVAR [hint])", 7, "Expected ')'"),
     "the display hint at position 7 has no value after it"),
])
def test_unreadable_text(memory, text, error, args, note):
    with pytest.raises(Exception) as exc:
        chart.chart_with_grammar(text)
    assert type(exc.value) is error and exc.value.args == args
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
