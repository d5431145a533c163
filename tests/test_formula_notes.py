"""Errors on the formula road keep their type and arguments; what went wrong,
where, and what to do is in an exception note (``__notes__`` on 3.10 too)."""

import base64
import datetime as dt

import pandas as pd
import pyparsing
import pytest
import requests
from sqlalchemy.engine import make_url

from _entrykit import platform  # noqa: F401 (a fixture)
from vexo_data_api import api, chart
from vexo_data_api._mychart.brevlo import grammar_to_list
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
    reply = '{"code": 500, "msg": "KeyError(\'ID999999\')"}'  # what the stand-in's refusal holds
    assert error.__notes__ == ["could not fetch SERIE ID999999: Exception: 500\nthe failed request: POST "
                               f"{platform.server.url}/dataapi/tavic\nits reply: {reply!r}"]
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


# ------------------------------------------------------------ options first

FIRST = "the series come first, the options after: "
OWN = "; an option of one series goes inside its parentheses, after its operands: "
STANDS = "{} stands where the series go, and the items after it are read as chart parameters, the series too: "


@pytest.mark.parametrize("make, formula, error, args, notes", [
    (chart.chart_with_grammar, '(UNVAR (title "x") (SERIE ID000001))', IndexError, ("string index out of range",),
     [STANDS.format("(title x)") + FIRST + "(UNVAR (SERIE ID000001) (title x))"]),
    # a longer text: its second character read as an option, the head as an operation
    (Sexp, '(UNVAR (title "CPI 同比") (SERIE ID000001))', KeyError, ("title",),
     [f"'title' is no operation; the operations are {', '.join(Sexp._SUPPORT_OP)}", STANDS.format('(title "CPI 同比")') + FIRST + '(UNVAR (SERIE ID000001) (title "CPI 同比"))']),
    (chart.chart_with_grammar, "(UNVAR (freq M) (SERIE ID000001))", IndexError, ("string index out of range",),
     [STANDS.format("(freq M)") + FIRST + "(UNVAR (SERIE ID000001) (freq M))" + OWN + "(SERIE ID000001 (freq M))"]),
    (chart.chart_with_grammar, '(UNVAR ((name "x") (SERIE ID000001)))', IndexError, ("string index out of range",),
     ["the series part ((name x) (SERIE ID000001)) holds (name x) where a series expression goes: " + FIRST +
      "(UNVAR ((SERIE ID000001)) (name x))" + OWN + "(SERIE ID000001 (name x))"]),
    # several series: their list; the SETVAR item after them too
    (chart.chart_with_grammar, '(CRAVEL (title "x") (SETVAR var_a ID000002) (SERIE ID000001) (SERIE var_a))',
     IndexError, ("string index out of range",),
     [STANDS.format("(title x)") + FIRST +
      "(CRAVEL ((SERIE ID000001) (SERIE var_a)) (title x) (SETVAR var_a ID000002))"]),
    # a number for a value: the option is taken for an operation
    (chart.chart_with_grammar, "(UNVAR (title 2024) (SERIE ID000001))", KeyError, ("title",),
     [f"'title' is no operation; the operations are {', '.join(Sexp._SUPPORT_OP)}",
      STANDS.format("(title 2024)") + FIRST + "(UNVAR (SERIE ID000001) (title 2024))"]),
])
def test_options_before_the_series(memory, make, formula, error, args, notes):
    with pytest.raises(Exception) as exc:
        make(formula)
    assert type(exc.value) is error and exc.value.args == args
    assert exc.value.__notes__ == notes
    assert memory.calls == []
    # the formula as the note rewrites it draws
    chart.chart_with_grammar(notes[-1].split(FIRST)[1].split(OWN)[0]).close()


def test_no_series_to_put_first(memory):
    with pytest.raises(IndexError) as exc:
        chart.chart_with_grammar('(UNVAR (title "x") (unit y))')
    assert not hasattr(exc.value, "__notes__")


def base_64(text):
    return "|" + base64.b64encode(text.encode()).decode() + "|"


# Values as a formula writes them: bare, in double quotes (the reader keeps
# what stands between them, escapes as written), or a base-64 word (read as
# its text between two bars).
WRITTEN = ['"10:30"', '"1:30"', '"3:ab"', '"12:00"', '"0:5"', '"3:abc"', "x", "2024", "1.5", "a:b", "ID000002",
           '"CPI 同比"', '"中文"', '""', '" "', '"  lead"', '"x)"', '"(SERIE ID000002)"', '"[x]"', '"|x|"',
           '"a\\"b"', '"a""b"', '"a\\\\b"', '"C:\\data"', '"\\n"', '"\\x41"', "\"a'b\"",
           base_64('a"b'), base_64("#1"), base_64("第一\n第二"), base_64("\t"), base_64("CPI")]


@pytest.mark.parametrize("written", WRITTEN)
@pytest.mark.parametrize("key, listed", [("title", False), ("unit", False), ("unit", True)])
def test_the_formulas_an_options_note_shows_read_back(memory, written, key, listed):
    """Each reads as the formula written, reordered; the whole one draws."""
    item = f"({key} {written})"
    formula = f"(UNVAR ({item} (SERIE ID000001)))" if listed else f"(UNVAR {item} (SERIE ID000001))"
    ((head, *items),) = grammar_to_list(formula)
    option, serie = items[0] if listed else items
    with pytest.raises(Exception) as exc:
        chart.chart_with_grammar(formula)
    (note,) = [n for n in exc.value.__notes__ if FIRST in n]
    whole, _, own = note.split(FIRST)[1].partition(OWN)
    assert grammar_to_list(whole) == [[head, [serie] if listed else serie, option]]
    drawn = chart.chart_with_grammar(whole)
    assert drawn.element.title == (option[1] if key == "title" else None)
    drawn.close()
    if key == "unit":
        assert grammar_to_list(own) == [serie + [option]]
        assert Sexp(f"(UNVAR {own})").get_result()["serie_lst"][0].unit == option[1]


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
