"""What the formula reader takes from pyparsing beyond its documented use,
when a release changes it: a warning and the library's own (slower) parse, or
an error naming the release; and a signal handler's exception in the middle of
a check, which is no failure of the library. Each case runs in a fresh
interpreter, which checks the library once, at its first read."""

import pytest
from _chartkit import run_child

CHILD = r"""
import warnings
import pyparsing
from pyparsing import ParserElement
{change}
from vexo_data_api._mychart.brevlo import grammar_to_list
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    for text in ("(UNVAR (SERIE ID000001) (title |5Lit|))", "(UNVAR (SERIE a)"):
        try:
            print(repr(grammar_to_list(text)))
        except Exception as e:  # the parser's own messages differ between its releases
            print(type(e).__name__, "|", e if isinstance(e, RuntimeError) else "")
for w in caught:
    print("warning", w.category.__name__, "|", w.message)
print("version", pyparsing.__version__)
"""
READ = "[['UNVAR', ['SERIE', 'ID000001'], ['title', '|', '中', '|']]]"
UNCLOSED = "ParseException | "


@pytest.mark.parametrize("change, expected", [
    # no change: nothing said
    ("", [READ, UNCLOSED]),
    # the per-element parse without memoization is gone: same results, a warning
    ("del ParserElement._parseNoCache", [
        READ, UNCLOSED,
        "warning RuntimeWarning | pyparsing {v}: elements no longer parse through ParserElement._parse and "
        "._parseNoCache (checked with 3.1.2 to 3.3.3); without it formulas are read with the library's "
        "memoization when it is on: the same results, about three times slower"]),
    # debug actions no longer called: nesting cannot be counted, so nothing is read
    ("ParserElement.set_debug_actions = lambda self, *a, **k: self", [
        "RuntimeError | pyparsing {v}: debug actions are no longer called with (text, location) around each try "
        "of an element (checked with 3.1.2 to 3.3.3); without it formulas are not read, since their nesting "
        "could not be bounded"]
        * 2),
    # a group no longer parses, the library's own code raising: nothing is read, its error in the text
    ("exec(compile('class Unparsing(pyparsing.Forward):\\n'\n"
     "             '    def parse_string(self, *args, **kwargs):\\n'\n"
     "             '        raise TypeError(\"changed\")\\n', pyparsing.__file__, 'exec'))\n"
     "pyparsing.Forward = Unparsing", [
        "RuntimeError | pyparsing {v}: a group of parentheses with debug actions fails to parse (changed) (checked "
        "with 3.1.2 to 3.3.3); without it formulas are not read, since their nesting could not be bounded"]
        * 2),
], ids=["unchanged", "no own parse", "no debug actions", "no parse"])
def test_changed_internals_are_reported(change, expected):
    lines = run_child(CHILD.format(change=change))
    version = lines.pop()
    assert version.startswith("version ")
    assert lines == [e.format(v=version.split()[1]) for e in expected]


# What the reader takes from CPython beyond its documented use: frames that can
# be cleared and tracebacks that can be cut, so that the frames of a deep
# formula's error are freed one at a time (CPython 3.13 frees a chain of them by
# recursion). Looked up on the types module, where a child can change them.
CPYTHON_CHILD = r"""
import platform, types
from vexo_data_api._mychart.brevlo import grammar_to_list
{change}
for text in ("(UNVAR (SERIE ID000001))", "(UNVAR (SERIE a)"):
    try:
        print(repr(grammar_to_list(text)))
    except Exception as e:
        print(type(e).__name__, "|", e if isinstance(e, RuntimeError) else "")
print("version", platform.python_version())
"""
LOSES = ("(checked with 3.10.13, 3.11.7, 3.12.1 and 3.13.0); without it formulas are not read, since the frames "
         "of a deep formula's error could take a thread past the end of its stack")


@pytest.mark.parametrize("change, expected", [
    ("", ["[['UNVAR', ['SERIE', 'ID000001']]]", UNCLOSED]),
    ("types.FrameType = type('Frame', (), {})",
     [f"RuntimeError | CPython {{v}}: frames can no longer be cleared (frame.clear) {LOSES}"] * 2),
    ("types.TracebackType = type('Traceback', (), {'__init__': lambda self, *a: None,\n"
     "                                             'tb_next': property(lambda self: None)})",
     [f"RuntimeError | CPython {{v}}: a traceback can no longer be cut (tb_next) {LOSES}"] * 2),
], ids=["unchanged", "no frame.clear", "tb_next read-only"])
def test_changed_cpython_internals_are_reported(change, expected):
    lines = run_child(CPYTHON_CHILD.format(change=change))
    version = lines.pop().split()[1]
    assert lines == [e.format(v=version) for e in expected]


# A signal handler's exception (an alarm-based time-out) raised in the middle of
# the process's first read, inside one of the checks, once or as often as a
# repeating timer fires, the same each time: no failure of the library. It comes
# out as it is, and the next read checks again and reads, as does the dry run.
SIGNALLED_CHILD = r"""
import signal, types
import pyparsing
from vexo_data_api._mychart.brevlo import grammar_to_list
from vexo_data_api._mychart.orlenx import SexpMock


def late(*_):
    raise TimeoutError("late")


def signalled(module, name, times):
    real = getattr(module, name)
    left = [times]

    def first(*args, **kwargs):
        left[0] -= 1
        if not left[0]:
            setattr(module, name, real)
        signal.raise_signal(signal.SIGALRM)
        return real(*args, **kwargs)

    setattr(module, name, first)


signal.signal(signal.SIGALRM, late)
signalled({module}, "{name}", {times})
for _ in range({times}):
    try:
        grammar_to_list("(UNVAR (SERIE ID000001))")
    except BaseException as e:
        print(type(e).__name__, e.args)
print(grammar_to_list("(UNVAR (SERIE ID000001))"))
print(SexpMock("(UNVAR (SERIE ID000001))").get_used_id_lst())
"""


@pytest.mark.parametrize("times", [1, 2, 3])
@pytest.mark.parametrize("module, name", [("pyparsing", "Forward"), ("types", "TracebackType")],
                         ids=["pyparsing's check", "CPython's check"])
def test_a_signal_handler_s_exception_in_a_check_passes_through(module, name, times):
    assert run_child(SIGNALLED_CHILD.format(module=module, name=name, times=times)) == [
        "TimeoutError ('late',)"] * times + ["[['UNVAR', ['SERIE', 'ID000001']]]", "['ID000001']"]


# An UnboundLocalError raised in pyparsing's own code while a parse is
# interrupted stands for the error it failed over (its context), which comes out
# instead; one raised in a file of a sibling folder (pyparsing_extra/) is no
# failure of the library and comes out as it is.
FAILED_OVER_CHILD = r"""
import os
import pyparsing
from vexo_data_api._mychart.brevlo import grammar_to_list
grammar_to_list("(UNVAR (SERIE ID000001))")  # the library checked first
file = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(pyparsing.__file__))), {folder!r}, "core.py")
single = type(pyparsing.Literal("("))  # the class the library gives a literal of one character
space = {{"real": single.parseImpl}}
exec(compile("def parse_impl(self, *args):\n"
             "    if self.match != '(':\n"
             "        return real(self, *args)\n"
             "    try:\n"
             "        raise TimeoutError('late')\n"
             "    except TimeoutError:\n"
             "        raise UnboundLocalError('loc')\n", file, "exec"), space)
single.parseImpl = space["parse_impl"]
try:
    grammar_to_list("(UNVAR (SERIE ID000001))")
except Exception as e:
    print(type(e).__name__, e.args)
"""


@pytest.mark.parametrize("folder, error", [("pyparsing", "TimeoutError ('late',)"),
                                           ("pyparsing_extra", "UnboundLocalError ('loc',)")])
def test_an_error_raised_in_pyparsing_s_own_folder_only_is_the_library_s(folder, error):
    assert run_child(FAILED_OVER_CHILD.format(folder=folder)) == [error]
