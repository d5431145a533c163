"""What the package relies on of matplotlib, pandas and PyMySQL beyond their documented
use (_native/seams/): the seam gives what the library itself would, and a release that
changes the internal makes the package fail loudly, naming the library and its release,
or warn where it can go on. (urllib3 and requests: test_http_seams.py; pyparsing:
test_brevlo_seam.py.) A check made once a process runs in a fresh interpreter."""

import importlib.metadata
import warnings

import matplotlib.axes
import matplotlib.category
import matplotlib.dates
import matplotlib.ticker
import numpy as np
import pandas as pd
import pandas.io.sql
import pymysql.connections
import pytest
import sqlalchemy.exc

from _chartkit import D, run_child, serie
from vexo_data_api._service import MysqlDatabase
from vexo_data_api.chart import chart_with_data

CHECKED = {"matplotlib": "3.8.0 to 3.11.2", "pandas": "2.2.1 to 3.1.2", "PyMySQL": "1.1.0 to 1.2.4"}


def seam_text(library, what, loses):
    return "%s %s: %s (checked with %s); without it %s" % (
        library, importlib.metadata.version(library), what, CHECKED[library], loses)


# ---------------------------------------------------------------- matplotlib

ONE_ROW = {
    "positions": ("UNVAR", [D(2020, 12, 28)], {}),
    "dates": ("UNVAR", [D(2020, 12, 28)], {"skip_set_xtick": 1}),
    "text": ("SARVET", [D(2020, 12, 28)], {"skip_set_xtick": 1}),
    "seasonal": ("SARVET", [D(2020, 12, 28)], {}),
    "seasonal band": ("SELVARN", [D(2019, 3, 1), D(2020, 3, 1)], {}),
    "daily seasonal": ("MIVANE", [D(2020, 12, 28)], {}),
    "weekly seasonal": ("KESTRIN", [D(2020, 12, 28), D(2020, 12, 29), D(2020, 12, 31)], {}),
}


def one_row_chart(case):
    key, dates, param = ONE_ROW[case]
    return chart_with_data(key, serie(dates, [1.0] * len(dates)), param)


@pytest.mark.parametrize("case", ONE_ROW)
def test_one_row_limits_are_those_set_xlim_gives(case, monkeypatch):
    first = one_row_chart(case).element.data.index[0]
    compared = []
    set_xlim = matplotlib.axes.Axes.set_xlim

    def beside_set_xlims_own(self, *limits, **kwargs):
        if kwargs:  # matplotlib's autoscaling; the charts give only the limits
            return set_xlim(self, *limits, **kwargs)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # identical limits, which set_xlim widens
            set_xlim(self, first, first)
        own = self.get_xlim()
        result = set_xlim(self, *limits)
        compared.append((self.get_xlim(), own))
        return result

    monkeypatch.setattr(matplotlib.axes.Axes, "set_xlim", beside_set_xlims_own)
    one_row_chart(case)
    assert compared
    for got, own in compared:
        assert got == own and got[0] < got[1]


def nonsingular_keeps_them(cls):
    def change(monkeypatch):
        monkeypatch.setattr(cls, "nonsingular", lambda self, v0, v1: (v0, v1))
    return change


def text_converted_to_two(monkeypatch):
    convert = matplotlib.category.StrCategoryConverter.convert

    def two(value, unit, axis):
        out = np.atleast_1d(convert(value, unit, axis))
        return np.concatenate([out, out + 1]) if isinstance(value, str) else out

    monkeypatch.setattr(matplotlib.category.StrCategoryConverter, "convert", staticmethod(two))


WIDENS = "the x axis' major locator (%s) no longer widens equal limits: nonsingular gives "
LOSES = "a chart of one row draws with matplotlib's warning about identical limits"


@pytest.mark.parametrize("case, change, what", [
    ("positions", nonsingular_keeps_them(matplotlib.ticker.Locator), WIDENS % "AutoLocator"),
    ("dates", nonsingular_keeps_them(matplotlib.dates.AutoDateLocator), WIDENS % "PandasAutoDateLocator"),
    ("text", text_converted_to_two, "XAxis.convert_units gives "),
], ids=["locator", "date locator", "category converter"])
def test_a_changed_matplotlib_internal_fails_loudly(case, change, what, monkeypatch):
    change(monkeypatch)
    with warnings.catch_warnings(), pytest.raises(RuntimeError) as exc:
        warnings.simplefilter("ignore", UserWarning)  # matplotlib's own about the limits it cannot widen
        one_row_chart(case)
    text = str(exc.value)
    head, tail = seam_text("matplotlib", "\0", LOSES).split("\0")
    assert text.startswith(head + what) and text.endswith(tail), text


# -------------------------------------------------------------------- pandas

CHILD = r"""
import sys
import warnings
import pandas
{change}
from vexo_data_api.util import Tool
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    print(Tool.df2list(pandas.DataFrame({{"a": ["x", "", None]}})))
    frame = pandas.DataFrame({{"a": [1.0]}})
    print(Tool.df2list(frame))
for w in caught:
    print("warning", w.category.__name__, "|", w.message)
"""
# pandas counts one reference more than the package's set_item holds, and (pandas 3.1 on)
# takes a call from C++ for the `df[key] = value` line
COUNTS_ONE_MORE = r"""
import pandas.core.common
real, shift = sys.getrefcount, 0
def counting_one_more(o):
    return real(o) - shift
x = object()
shift = counting_one_more(x) - real(x) + 1
sys.getrefcount = counting_one_more
if hasattr(pandas.core.common, "is_setitem_syntax_in_caller_frame"):
    pandas.core.common.is_setitem_syntax_in_caller_frame = lambda: True
"""
EMPTY_TEXT_MISSING = r"""
isna = pandas.isna
pandas.isna = lambda values: isna(values) | (values == "")
"""
ROWS = "[['a'], ['x'], [''], [None]]"


@pytest.mark.parametrize("change, rows, warned", [
    ("", ROWS, []),
    (COUNTS_ONE_MORE, ROWS, ["setting a column of a frame held as a local draws "]),
    # isna then decides every value: the empty text too
    (EMPTY_TEXT_MISSING, "[['a'], ['x'], [None], [None]]", ["isna takes one of "]),
], ids=["unchanged", "chained-assignment count", "isna"])
def test_a_changed_pandas_internal_warns_once(change, rows, warned):
    lines = run_child(CHILD.format(change=change))
    assert lines[:2] == [rows, "[['a'], [1.0]]"]
    said = lines[2:]
    assert len(said) == len(warned)
    for line, what in zip(said, warned):
        head = "warning RuntimeWarning | " + seam_text("pandas", "\0", "").split("\0")[0]
        assert line.startswith(head + what), line


def cause_dropped(monkeypatch):
    execute = pandas.io.sql.SQLDatabase.execute

    def without_cause(self, *args, **kwargs):
        try:
            return execute(self, *args, **kwargs)
        except (sqlalchemy.exc.SQLAlchemyError, pd.errors.DatabaseError):
            raise pd.errors.DatabaseError("Execution failed") from None

    monkeypatch.setattr(pandas.io.sql.SQLDatabase, "execute", without_cause)


def test_a_database_error_without_its_cause_fails_loudly(mysql_url, monkeypatch):
    cause_dropped(monkeypatch)
    db = MysqlDatabase(mysql_url)
    try:
        with db.with_conn() as conn:
            with pytest.raises(RuntimeError) as exc:
                db.safe_read_sql("select * from no_such_table", {}, conn)
    finally:
        db.close()
    assert str(exc.value) == seam_text(
        "pandas", "the DatabaseError of a query through SQLAlchemy has no SQLAlchemy error as its __cause__",
        "a failed query raises pandas' DatabaseError instead of the database's own error")
    assert isinstance(exc.value.__context__, pd.errors.DatabaseError)


# ------------------------------------------------------------------- PyMySQL

def read_timeout_renamed(monkeypatch):
    """A release that keeps the read time-out under another name: each method
    that reads it finds it, and nothing else does."""
    cls = pymysql.connections.Connection
    for name, method in list(vars(cls).items()):
        if "_read_timeout" not in getattr(getattr(method, "__code__", None), "co_names", ()) or name == "__init__":
            continue

        def renamed(self, *args, method=method, **kwargs):
            if "_read_timeout" not in vars(self):
                self._read_timeout = self.read_timeout_seconds
            try:
                return method(self, *args, **kwargs)
            finally:
                if "_read_timeout" in vars(self):
                    self.read_timeout_seconds = vars(self).pop("_read_timeout")

        monkeypatch.setattr(cls, name, renamed)


def test_a_connection_without_read_timeout_fails_loudly(mysql_url, monkeypatch):
    read_timeout_renamed(monkeypatch)
    db = MysqlDatabase(mysql_url)
    try:
        with pytest.raises(RuntimeError) as exc:
            with db.with_conn():
                pass
    finally:
        db.close()
    assert str(exc.value) == seam_text(
        "PyMySQL", "Connection has no _read_timeout, the read time-out that MysqlDatabase sets after connect",
        "queries wait the connect time-out instead of read_timeout")
