"""The process's state exists once, however many of the package's modules reach it: one
watchdog thread, one nesting count per thread, one class behind each toolkit object,
and modules of another build refused at import."""

import importlib
import pkgutil
import sys
from pathlib import Path

import pytest
from _chartkit import run_child

import vexo_data_api

SOURCES = Path(__file__).resolve().parents[1] / "vexo_data_api"  # the sources, wherever the package is installed

# Every module of the package, found by walking it, imported before anything is
# counted: each compiled module has its own copy of the code they share.
IMPORT_EVERY_MODULE = r"""
import importlib, os, pkgutil
import vexo_data_api
for found in pkgutil.walk_packages(vexo_data_api.__path__, "vexo_data_api."):
    importlib.import_module(found.name)
"""

THREADS_CHILD = IMPORT_EVERY_MODULE + r"""
from vexo_data_api import api, util
from vexo_data_api._service.tavic import ParamMorvikid, ServiceTavicHttp

api.configure(url=URL, headers={"Authorization": "t"})
cfg = api._get_global_var()

def threads():
    return len(os.listdir("/proc/self/task"))

def requests():  # the threads after a request through util, then after one through the data service
    util.http(util.urljoin(cfg["url"], "/p"), headers=cfg["headers"])
    after_util = threads()
    ServiceTavicHttp(cfg["url"], cfg["headers"]).get_info(ParamMorvikid(morvik_id="ID000001"))
    return after_util, threads()

before = threads()
print("parent", before, *requests())
import warnings
warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)  # as it is: the watchdog
pid = os.fork()
if pid == 0:  # the child has only the forking thread, and starts its own watchdog
    try:
        print("child", threads(), *requests(), flush=True)
    finally:
        os._exit(0)
os.waitpid(pid, 0)
"""


def test_every_module_shares_one_watchdog_thread(http_server):
    http_server.route("GET", "/p", json={"code": 0, "data": 1})
    http_server.route("POST", "/dataapi/tavicinfo", json={"code": 0, "data": {"morvik_id": "ID000001"}})
    lines = run_child(f"URL = {http_server.url!r}\n" + THREADS_CHILD)
    counts = {words[0]: [int(n) for n in words[1:]] for words in (line.split() for line in lines)}
    for process in ("parent", "child"):
        before, after_util, after_service = counts[process]
        assert (after_util, after_service) == (before + 1, before + 1), process
    assert len(http_server.requests) == 4


def test_the_walk_reaches_every_compiled_module():
    # What the thread test relies on: every module built from a source is imported by the walk.
    built = {"vexo_data_api." + ".".join(p.relative_to(SOURCES).with_suffix("").parts)
             for p in SOURCES.rglob("*.cpp") if "_native" not in p.parts}
    walked = {m.name for m in pkgutil.walk_packages(vexo_data_api.__path__, "vexo_data_api.")}
    assert "vexo_data_api._core" in built and built <= walked


def _objects_of_every_module():
    for found in pkgutil.walk_packages(vexo_data_api.__path__, "vexo_data_api."):
        for value in vars(importlib.import_module(found.name)).values():
            yield value
            if isinstance(value, type):
                yield from vars(value).values()


# native_function: the reader's, the evaluator's, the dry run's and the utilities'
# functions; class_signature: what every class with an __init__ of C++ shows.
@pytest.mark.parametrize("class_name", ["native_function", "class_signature"])
def test_one_class_behind_each_toolkit_object(class_name):
    classes = {type(o) for o in _objects_of_every_module() if type(o).__name__ == class_name}
    assert len(classes) == 1, classes


# A formula read or walked inside an evaluation (here, by the data service's
# fetch) runs on the same thread stack, so the levels of both count against one
# bound; each alone is well within it.
NESTING_CHILD = r"""
import datetime
import pandas as pd
from vexo_data_api import api
from vexo_data_api._mychart.brevlo import grammar_to_list
from vexo_data_api._mychart.grammar import Sexp
from vexo_data_api._mychart.orlenx import SexpMock

def nested(levels):  # groups in all, the SERIE node's included
    return "(UNVAR " + "(+ 1 " * (levels - 2) + "(SERIE ID000001)" + ")" * (levels - 2) + ")"

def deep_node(n):
    node = ["SERIE", "ID000001"]
    for _ in range(n):
        node = ["+", "1", node]
    return node

INNER = {"reader": lambda: grammar_to_list(nested(60)),
         "dry run": lambda: SexpMock(nested(2))._handle_data_series(deep_node(60))}

def outcome(f):
    try:
        f()
        return "ok"
    except RecursionError as e:
        return str(e)

class Memory:
    inner = []
    def __init__(self, database):
        pass
    def get_data(self, param):
        Memory.inner.append(outcome(INNER[KIND]))
        return pd.DataFrame({"date": [datetime.date(2024, 1, 2)], "value": [1.0]})
    def get_info(self, param):
        return {"morvik_id": param.morvik_id, "name": "n", "unit": "", "freq": "", "data_source": ""}

api.configure(service_tavic={"name": "mysql", "class_obj": Memory, "option": {"database": None}})
print("alone", outcome(INNER[KIND]))
outcome(lambda: Sexp(nested(60)).get_result())
print("inside", Memory.inner[0])
"""


@pytest.mark.parametrize("kind", ["reader", "dry run"])
def test_one_nesting_count_per_thread(kind):
    lines = run_child(f"KIND = {kind!r}\n" + NESTING_CHILD)
    assert lines == ["alone ok", "inside formula nested deeper than 100 levels"]


# A module of one build next to a core of another: the import says so, naming both
# versions, instead of the module using a registry it does not know.
MISMATCH_CHILD = r"""
import ctypes
import vexo_data_api._core as core

class Table(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("size", ctypes.c_uint32), ("slot", ctypes.c_void_p)]

table = Table(7, ctypes.sizeof(Table), None)
name = b"vexo_data_api._core._state"
new = ctypes.pythonapi.PyCapsule_New
new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
core._state = new(ctypes.addressof(table), name, None)
try:
    import vexo_data_api.util
except ImportError as e:
    print(e)
"""


def test_a_module_of_another_build_is_refused():
    (text,) = run_child(MISMATCH_CHILD)
    assert text.startswith("vexo_data_api._core holds the process's state at version 7 (16 bytes), and "
                           "vexo_data_api.util was built for version 1 (16 bytes)")


# A seam checks a library once a process: under a pandas release whose column
# assignment warns, the utilities and the evaluator (two modules) each set items,
# and the seam says so once.
CHECKED_ONCE_CHILD = r"""
import datetime, warnings
import pandas
setitem = pandas.DataFrame.__setitem__
def setitem_that_warns(self, key, value):
    warnings.warn("a column set", FutureWarning, stacklevel=2)
    setitem(self, key, value)
pandas.DataFrame.__setitem__ = setitem_that_warns
from vexo_data_api.base import Serie
from vexo_data_api.util import Tool
from vexo_data_api._mychart.grammar import Calculate
frame = pandas.DataFrame({"date": [datetime.date(2024, 1, d) for d in (2, 3)], "value": [1.0, 2.0]})
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    Tool.df2list(pandas.DataFrame({"a": ["x", None]}))
    Calculate.resample([Serie(frame, "ID000001")], {"freq": "M"})
for w in caught:
    if w.category is RuntimeWarning:
        print(w.message)
"""


def test_a_seam_checks_once_a_process():
    (line,) = run_child(CHECKED_ONCE_CHILD)
    assert line.startswith("pandas ") and "setting a column of a frame held as a local draws FutureWarning" in line


# Another interpreter of the process: each of the package's modules refuses it
# at import, the first one imported naming itself, where the GIL-state API the
# package takes the interpreter lock through would wait for ever (3.10, 3.11).
# The main interpreter imports the package afterwards as before.
SUBINTERPRETER_CHILD = r"""
import sys
code = '''
try:
    import vexo_data_api.api
    out = "imported"
except ImportError as e:
    out = "ImportError: " + str(e)
import os
os.write(1, (out + "\\n").encode())
'''
if sys.version_info >= (3, 13):
    import _interpreters
    _interpreters.run_string(_interpreters.create({config!r}), code)
else:
    import _xxsubinterpreters
    _xxsubinterpreters.run_string(_xxsubinterpreters.create(**{kwargs!r}), code)
import vexo_data_api.api
print("main imported")
"""
REFUSED = ("ImportError: vexo_data_api.api cannot be imported in a subinterpreter: it takes the interpreter lock "
           "through the GIL-state API (PyGILState_Ensure), which supports only the main interpreter; import it in "
           "the main interpreter")


# From CPython 3.12 on an interpreter may have a lock of its own.
@pytest.mark.parametrize("isolated", [False, True][:1 + (sys.version_info >= (3, 12))])
def test_a_subinterpreter_import_is_refused(isolated):
    config = "isolated" if isolated else "legacy"
    kwargs = {"isolated": isolated} if sys.version_info >= (3, 12) else {}
    lines = run_child(SUBINTERPRETER_CHILD.format(config=config, kwargs=kwargs))
    assert lines[-1] == "main imported" and len(lines) == 2
    if isolated:  # refused by the import system itself, before the module runs
        assert lines[0].startswith("ImportError: ") and "vexo_data_api" in lines[0]
    else:
        assert lines[0] == REFUSED
