"""The table of formula operations as the user meets it: the keys the formulas page documents, the
operand count that each operation's method checks, called directly as in a formula, and the arithmetic's
warnings, as pandas' own."""

import datetime as dt
import functools
import json
import operator
import pathlib
import re
import subprocess
import sys
import warnings

import pandas as pd
import pytest

from vexo_data_api._mychart.grammar import Calculate, Sexp
from vexo_data_api.base import Serie

FORMULAS = pathlib.Path(__file__).resolve().parents[1] / "docs" / "formulas.md"


def documented_operations():
    """The heads of the expressions in the first column of the formulas page's table of operations."""
    text = FORMULAS.read_text(encoding="utf-8")
    rows = text[text.index("| Expression | Returns |"):].split("\n\n")[0].splitlines()[2:]
    return {head for row in rows for head in re.findall(r"`\((\S+)", row.split(" | ")[0])}


def test_the_operations_are_those_the_formulas_page_documents():
    assert set(Sexp._SUPPORT_OP) == documented_operations()
    # new operations come after these, in this order
    assert list(Sexp._SUPPORT_OP)[:8] == ["SERIE", "RESAMPLE", "SHIFT", "MA", "+", "-", "*", "/"]


# A direct call with a wrong operand count: (call, outcome, outcome under -O), where "s" is the
# operand itself and "AssertionError()" the bare assertion, which -O skips.
OPERAND_COUNTS = [
    ("Calculate.op_add([s], {})", "AssertionError()", "s"),
    ("Calculate.op_mul([], {})", "AssertionError()", "IndexError"),
    ("Calculate.op_div([s])", "AssertionError()", "s"),
    ("Calculate.op_sub([])", "IndexError", "IndexError"),  # - asserts no count
    ("Calculate.shift([s, s], {'period': '1'})", "AssertionError()", "Serie"),
    ("Calculate.shift([s, s])", "AssertionError()", "TypeError"),  # the count before the option
    ("Calculate.ma([], {'window': 'x'})", "AssertionError()", "IndexError"),
    ("Calculate.resample([s, s])", "TypeError", "TypeError"),  # the frequency before the count
    ("Calculate.resample([s, s], {})", "KeyError", "KeyError"),
    ("Calculate.resample([], {'freq': 'q'})", "AssertionError()", "IndexError"),
    ("Calculate.resample([s, s], {'freq': 'm'})", "AssertionError()", "Serie"),
    ("CalculateMock.ma([s, s])", "AssertionError()", "s"),
    ("CalculateMock.ma([], {})", "AssertionError()", "IndexError"),
    ("CalculateMock.op_add([s], {})", "AssertionError()", "s"),
]

OUTCOMES = """\
import datetime as dt, json, sys
import pandas as pd
from vexo_data_api._mychart.grammar import Calculate
from vexo_data_api._mychart.orlenx import CalculateMock
from vexo_data_api.base import Serie
s = Serie(pd.DataFrame({'date': [dt.date(2024, 1, 1)], 'value': [1.0]}), 'ID1', 'a')
def outcome(call):
    try:
        result = eval(call)
    except AssertionError as e:
        return f'AssertionError{e.args}'
    except Exception as e:
        return type(e).__name__
    return 's' if result is s else type(result).__name__
print(json.dumps([outcome(call) for call in json.loads(sys.argv[1])]))
"""


@pytest.mark.parametrize("flags, column", [([], 1), (["-O"], 2)])
def test_operand_count_of_a_direct_call(flags, column):
    calls = [row[0] for row in OPERAND_COUNTS]
    out = subprocess.run([sys.executable, *flags, "-c", OUTCOMES, json.dumps(calls)], capture_output=True, text=True,
                         check=True)
    assert dict(zip(calls, json.loads(out.stdout))) == {row[0]: row[column] for row in OPERAND_COUNTS}


DAYS = [dt.date(2024, 1, d) for d in range(1, 6)]
VALUES = {"ones": [1.0, 2.0, 3.0, 4.0, 5.0], "zeros": [0.0, 1.0, -1.0, 0.0, 2.0],
          "huge": [1e308, -1e308, 1e308, 1.0, 0.0]}


def serie(name):
    return Serie(pd.DataFrame({"date": DAYS, "value": VALUES[name]}), morvik_id="", name=name)


# Division by zero and overflow give what pandas' operators give on the same
# values (inf, -inf, NaN), and no more warnings than they do: none.
@pytest.mark.parametrize("method, operands", [
    ("op_div", ["ones", 0.0]), ("op_div", [1.0, "zeros"]), ("op_div", ["zeros", "zeros"]),
    ("op_mul", ["huge", 10.0]), ("op_add", ["huge", "huge"]), ("op_sub", [-1e308, "huge"]),
    ("op_sub", ["huge", 1e308]),
])
def test_arithmetic_is_as_quiet_as_pandas(method, operands):
    operation = {"op_add": operator.add, "op_sub": operator.sub, "op_mul": operator.mul, "op_div": operator.truediv}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        expected = functools.reduce(operation[method], [pd.Series(VALUES[o]) if isinstance(o, str) else o
                                                        for o in operands])
        got = getattr(Calculate, method)([serie(o) if isinstance(o, str) else o for o in operands], {})
    pd.testing.assert_series_equal(got.df["value"], expected, check_names=False)
