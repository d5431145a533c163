"""Methods of the package's compiled classes refuse a wrong object with TypeError.

pybind11 hands None to a method bound from a member function (or taking a pointer) as
a null object. Every class that pybind11 made, in every module of the package, is found
here, so that a new class is covered; each call runs in a fresh interpreter, where a
crash fails its case instead of ending pytest.
"""
import importlib
import pkgutil
import subprocess
import sys

import pytest

import vexo_data_api


def compiled_methods():
    found = []
    for info in pkgutil.walk_packages(vexo_data_api.__path__, "vexo_data_api."):
        module = importlib.import_module(info.name)
        for name, cls in sorted(vars(module).items()):
            if not isinstance(cls, type) or cls.__module__ != info.name or type(cls).__name__ != "pybind11_type":
                continue
            for method, value in sorted(vars(cls).items()):
                if callable(value) and not method.startswith("_pybind11"):
                    found.append(f"{info.name}:{name}.{method}")
    return found


METHODS = compiled_methods()

CALL = """
import importlib, sys
module, _, path = sys.argv[1].partition(":")
cls_name, method = path.split(".")
cls = getattr(importlib.import_module(module), cls_name)
function = vars(cls)[method]
others = [c for c in vars(sys.modules[module]).values()
          if isinstance(c, type) and type(c).__name__ == "pybind11_type" and c is not cls]
wrong = [None, object(), 1, *(c.__new__(c) for c in others)]
for self in wrong:
    for extra in range(4):  # whatever the method's arity, one of these calls matches it
        try:
            function(self, *[None] * extra)
        except TypeError:
            continue
        print(f"{method}({self!r}, {extra} more) did not raise TypeError")
        sys.exit(1)
"""


def test_the_package_has_compiled_classes():
    # The discovery below finds what it should (the database scope's class among them).
    assert "vexo_data_api._service._host:_ConnScope.__enter__" in METHODS


@pytest.mark.parametrize("method", METHODS)
def test_a_method_called_on_a_wrong_object_raises_type_error(method):
    run = subprocess.run([sys.executable, "-c", CALL, method], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, f"{method}: exit {run.returncode}\n{run.stdout}{run.stderr[-2000:]}"
