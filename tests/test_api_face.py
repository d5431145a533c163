"""What a user without the sources learns from help(), inspect and a type checker."""

import importlib
import inspect
import os
import pydoc
import site
import subprocess
import sys
from pathlib import Path

import pydantic
import pytest

import vexo_data_api
from vexo_data_api import util
from vexo_data_api._mychart.base import Chart
from vexo_data_api._service import MysqlDatabase
from vexo_data_api.base import Serie

PUBLIC_MODULES = ["vexo_data_api.api", "vexo_data_api.util", "vexo_data_api.base", "vexo_data_api._service",
                  "vexo_data_api._service.tavic", "vexo_data_api.chart", "vexo_data_api.auto",
                  "vexo_data_api._mychart.brevlo", "vexo_data_api._mychart.grammar", "vexo_data_api._mychart.orlenx"]


def _callables(module):
    """The module's own functions and classes, and the methods the classes define."""
    for name, obj in vars(module).items():
        if name.startswith("__") or not callable(obj) or not getattr(obj, "__module__", "").startswith("vexo_data_api"):
            continue
        yield f"{module.__name__}.{name}", obj
        if isinstance(obj, type):
            for attr in vars(obj):
                if attr == "__init__" or not attr.startswith("_"):
                    member = getattr(obj, attr)
                    if callable(member) and not isinstance(member, type):
                        yield f"{module.__name__}.{name}.{attr}", member


@pytest.mark.parametrize("module_name", PUBLIC_MODULES)
def test_every_public_callable_has_a_signature(module_name):
    failed = []
    for label, obj in _callables(importlib.import_module(module_name)):
        try:
            inspect.signature(obj)
        except (TypeError, ValueError) as e:
            failed.append(f"{label}: {e}")
    assert failed == []


@pytest.mark.parametrize("obj, text", [
    (util.http, "(url, post_data=None, headers=None)"),
    (util.urljoin, "(base, path)"),
    (util.Tool.df_fill_to_end, "(df, column)"),
    (Serie, "(df, morvik_id=None, name=None, data_source='', unit='', freq='')"),
    (Serie.__init__, "(self, df, morvik_id=None, name=None, data_source='', unit='', freq='')"),
    (Serie.__add__, "(self, other)"),
    (Serie.create_from_num, "(number, serie)"),
    (Serie([]).get_info, "()"),
    (Chart, "(*, grammar=None, type_name=None, serie_lst=None, param=None, var=None)"),
    (MysqlDatabase, "(url, connect_timeout=10, read_timeout=60, write_timeout=60, pool_size=5, max_overflow=10, "
                    "pool_timeout=30)"),
])
def test_signatures(obj, text):
    assert str(inspect.signature(obj)) == text


def test_help_shows_the_signature_and_keeps_the_docstring():
    assert util.http.__name__ == "http" and Serie.__init__.__name__ == "__init__"
    assert util.http.__doc__.startswith("Send one platform request (POST of post_data as JSON")
    assert Serie.get_info.__doc__ == "The current information fields as a new dictionary."
    assert Serie.__add__.__doc__ is None
    text = pydoc.render_doc(util.http, renderer=pydoc.plaintext)
    assert "http(url, post_data=None, headers=None)" in text
    assert "Send one platform request" in text
    assert "Serie(df, morvik_id=None" in pydoc.render_doc(Serie, renderer=pydoc.plaintext)


def test_a_subclass_shows_its_own_init():
    class Own(Serie):
        def __init__(self, df, extra):
            super().__init__(df)

    class Inherited(Serie):
        pass

    assert str(inspect.signature(Own)) == "(df, extra)"
    assert str(inspect.signature(Inherited)) == str(inspect.signature(Serie))


@pytest.mark.parametrize("call, name", [
    (lambda: Serie(), "Serie.__init__"),
    (lambda: MysqlDatabase(), "MysqlDatabase.__init__"),
    (lambda: Serie([]).get_info(1), "Serie.get_info"),
    (lambda: util.Tool.df2list(), "Tool.df2list"),
    (lambda: util.urljoin("a"), "urljoin"),
])
def test_a_wrong_call_names_the_function_called(call, name):
    with pytest.raises(TypeError) as exc:
        call()
    message = str(exc.value)
    assert message.startswith(f"{name}(): incompatible function arguments")
    assert "__vx_init__" not in message and "<repr raised Error>" not in message


@pytest.mark.parametrize("cls", [Serie, MysqlDatabase])
def test_repr_of_a_half_built_instance(cls):
    obj = cls.__new__(cls)
    assert repr(obj).startswith(f"<{cls.__module__}.{cls.__qualname__} object at 0x")


def test_repr_of_a_built_series_is_unchanged():
    assert repr(Serie([], "ID000001", "n", "s", "u", "f")) == \
        "Serie(morvik_id='ID000001', name='n', unit='u', freq='f', data_source='s', rows=0)"


def test_stubs_match_the_built_modules():
    """mypy's stubtest: every name, parameter and default of the stubs against the compiled modules."""
    here = Path(__file__).parent
    package_root = Path(vexo_data_api.__file__).resolve().parent.parent
    assert (package_root / "vexo_data_api" / "py.typed").is_file()
    env = dict(os.environ)
    # The modules under test may be a source tree built in place rather than the installed package.
    if str(package_root) not in {str(Path(p).resolve()) for p in site.getsitepackages()}:
        env["MYPYPATH"] = str(package_root)
    allowlists = ["stubtest_allowlist.txt"]
    if pydantic.VERSION.startswith("1."):
        allowlists.append("stubtest_allowlist_pydantic1.txt")
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(here / "stubtest.ini"),
         *(arg for name in allowlists for arg in ("--allowlist", str(here / name))),
         "vexo_data_api.api", "vexo_data_api.util",
         "vexo_data_api.base", "vexo_data_api._service", "vexo_data_api.chart", "vexo_data_api.auto",
         "vexo_data_api._mychart.base", "vexo_data_api._mychart.brevlo", "vexo_data_api._mychart.grammar",
         "vexo_data_api._mychart.orlenx"],
        capture_output=True, text=True, env=env, cwd=here)
    assert run.returncode == 0, run.stdout + run.stderr


def test_the_formula_stubs_list_the_table_of_operations():
    script = Path(__file__).resolve().parents[1] / "scripts" / "formula_stubs.py"
    run = subprocess.run([sys.executable, str(script), "--check"], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr


def test_a_source_folder_without_compiled_modules_says_what_to_do(tmp_path):
    # Python started above the sources finds them before the installed package.
    (tmp_path / "vexo_data_api").mkdir()
    (tmp_path / "vexo_data_api" / "__init__.py").write_bytes(Path(vexo_data_api.__file__).read_bytes())
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    run = subprocess.run([sys.executable, "-c", "import vexo_data_api.api"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    last = run.stderr.strip().splitlines()[-1]
    assert last.startswith("ModuleNotFoundError: No module named 'vexo_data_api.api': ")
    assert str(tmp_path / "vexo_data_api") in last
    assert "Run Python from another folder, or build the modules in place (scripts/dev-build)." in last
