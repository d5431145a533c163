"""Chart type registry of vexo_data_api.chart: what importing it registers from
the installed _mychart/chart folder, and what it does with extra files there
(on a copy of the package, imported by a child interpreter)."""

import importlib
import importlib.machinery
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import matplotlib.pyplot as plt
import pytest

import vexo_data_api
from _chartkit import class_suffix
from vexo_data_api import chart

PACKAGE = Path(vexo_data_api.__file__).resolve().parent
CHART_FOLDER = PACKAGE / "_mychart" / "chart"

BASE_TYPES = {
    "UNVAR": "单折线图", "CRAVEL": "多折现图", "OBREL": "单柱状图", "PLOVEK": "多组柱状图",
    "DRUMVEL": "柱状堆积图", "QUIMBEL": "直方图", "DOLQUIN": "多数据表格",
}


def installed_stems():
    """Stems of the compiled chart type modules in the installed folder."""
    stems = set()
    suffixes = sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)
    for name in os.listdir(CHART_FOLDER):
        suffix = next((s for s in suffixes if name.endswith(s)), None)
        if suffix and not name.startswith("_"):
            stems.add(name[: -len(suffix)])
    return stems


# ----------------------------------------------------------- installed package

def test_every_installed_chart_type_registers():
    assert set(chart.CHART_DICT) == {s.upper() for s in installed_stems()}
    assert BASE_TYPES.items() <= {k: v["desc"] for k, v in chart.CHART_DICT.items()}.items()
    for key, entry in chart.CHART_DICT.items():
        module = importlib.import_module("vexo_data_api._mychart.chart." + key.lower())
        suffix = class_suffix(key.lower())
        assert list(entry) == ["chart", "vmpl", "desc"]
        assert entry["chart"] is getattr(module, "Chart" + suffix)
        assert entry["vmpl"] is getattr(module, "Vmpl" + suffix)
        assert entry["chart"].name == key.lower() and entry["chart"].vmpl_class is entry["vmpl"]


def test_type_list_is_sorted_new_and_detached(monkeypatch):
    lst = chart.chart_get_type_lst()
    assert lst == [[k, chart.CHART_DICT[k]["desc"]] for k in sorted(chart.CHART_DICT)]
    assert [k for k, _ in lst if k in BASE_TYPES] == sorted(BASE_TYPES)
    assert all(type(pair) is list and len(pair) == 2 for pair in lst)
    before = {k: dict(v) for k, v in chart.CHART_DICT.items()}
    lst[0][1] = "changed"
    lst.append(["ZZZ", "x"])
    again = chart.chart_get_type_lst()
    assert again is not lst and again[0] is not lst[0] and again[0][1] != "changed" and ["ZZZ", "x"] not in again
    # the description is taken at registration time
    monkeypatch.setattr(chart.CHART_DICT["UNVAR"]["chart"], "desc", "另一个")
    assert ["UNVAR", "单折线图"] in chart.chart_get_type_lst()
    assert {k: dict(v) for k, v in chart.CHART_DICT.items()} == before


def test_module_namespace():
    from vexo_data_api import api, base, util
    from vexo_data_api._mychart import grammar

    assert chart.__doc__ == "Talvessa期货自定义绘图接口"
    assert chart.plt is plt and chart.glob is sys.modules["glob"] and chart.importlib is importlib
    assert (chart.Serie, chart.Chart, chart.Sexp) == (base.Serie, base.Chart, grammar.Sexp)
    assert chart._get_global_var is api._get_global_var
    assert (chart.http, chart.urljoin) == (util.http, util.urljoin)
    assert chart.chart_get_type_lst.__doc__.startswith("获取绘图类型的介绍")
    assert "list, 包含绘图类型和desc介绍" in chart.chart_get_type_lst.__doc__


# ------------------------------------------------- a copy with extra files

CHILD = r"""
import glob, json, os, sys
out = {}
try:
    import vexo_data_api.chart as chart
except BaseException as e:
    out["error"] = [type(e).__module__, type(e).__qualname__, [str(a) for a in e.args]]
    out["left_in_sys_modules"] = "vexo_data_api.chart" in sys.modules
else:
    folder = os.path.join(os.path.dirname(chart.__file__), "_mychart", "chart")
    out["file"] = chart.__file__
    out["keys"] = list(chart.CHART_DICT)
    out["descs"] = {k: v["desc"] for k, v in chart.CHART_DICT.items()}
    out["type_lst"] = chart.chart_get_type_lst()
    out["listing"] = [os.path.basename(p) for p in glob.glob(os.path.join(folder, "*"))]
    out["names"] = sorted(n for n in vars(chart) if not n.startswith("__"))
    out["loop"] = {n: getattr(chart, n) for n in ("f", "_f", "k", "chart_class_name", "vmpl_class_name")
                   if hasattr(chart, n)}
    if hasattr(chart, "module"):
        out["loop"]["module"] = chart.module.__name__
        out["loop"]["classes"] = [chart.chart_class is getattr(chart.module, chart.chart_class_name),
                                  chart.vmpl_class is getattr(chart.module, chart.vmpl_class_name)]
    unvar = chart.CHART_DICT.get("UNVAR")
    if unvar:
        out["unvar_from"] = sys.modules[unvar["chart"].__module__].__file__
    out["chart_modules"] = sorted(m for m in sys.modules if m.startswith("vexo_data_api._mychart.chart."))
print(json.dumps(out))
"""

PUBLIC = {"os", "io", "base64", "glob", "importlib", "plt", "Union", "List", "_get_global_var", "Serie", "Chart",
          "Sexp", "http", "urljoin", "CHART_DICT", "chart_get_type_lst", "chart_with_grammar", "chart_with_data",
          "chart_with_graphid", "chart_save_current_plt_to_base64_str"}
LOOP = {"f", "_f", "k", "module", "chart_class_name", "chart_class", "vmpl_class_name", "vmpl_class"}


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    """The package with its built modules, as an installation holds it."""
    root = tmp_path_factory.mktemp("installed")
    shutil.copytree(PACKAGE, root / "vexo_data_api", ignore=shutil.ignore_patterns("*.cpp", "*.hpp", "__pycache__"))
    return root


@pytest.fixture
def package_copy(pristine, tmp_path):
    root = tmp_path / "site"
    shutil.copytree(pristine, root)
    return root


def import_in_child(root, *flags):
    env = dict(os.environ, PYTHONPATH=str(root), PYTHONDONTWRITEBYTECODE="1")
    proc = subprocess.run([sys.executable, *flags, "-c", CHILD], cwd=root, env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.splitlines()[-1])
    if "file" in out:  # imported from the copy, not from the source tree
        assert out["file"].startswith(str(root))
    return out


def add_files(root, files):
    folder = root / "vexo_data_api" / "_mychart" / "chart"
    for name, content in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content, encoding="utf-8")
    return folder


def expected_order(listing, stems):
    """Keys in listing order, each at its first listed file."""
    keys = []
    for name in listing:
        stem = name.split(".")[0]
        if stem in stems and stem.upper() not in keys:
            keys.append(stem.upper())
    return keys


GARBAGE = b"\x7fELF not really a library\x00"
RAISES = "raise RuntimeError('this file must never be imported')\n"
PLUGIN = '''
from vexo_data_api._mychart.chart.unvar import ChartUnvar, VmplUnvar


class VmplExtra(VmplUnvar):
    pass


class ChartExtra(ChartUnvar):
    name = "extra"
    desc = "额外折线图"
    vmpl_class = VmplExtra
'''


def plain_types(key, chart_cls=None, vmpl_cls=None, name=None, desc="说明", with_name=True):
    """Source of a chart type module with plain classes."""
    suffix = class_suffix(key)
    body = "class %s:\n" % (chart_cls or "Chart" + suffix)
    body += "    name = %r\n" % (key if name is None else name) if with_name else ""
    body += "    desc = %r\n" % desc if desc is not None else ""
    body += "    pass\n"
    if vmpl_cls is not False:
        body += "\n\nclass %s:\n    pass\n" % (vmpl_cls or "Vmpl" + suffix)
    return body


def test_files_that_are_not_chart_types_are_never_imported(package_copy):
    files = {
        "_private.so": GARBAGE, "_helper.py": RAISES, ".hidden.py": RAISES, ".hidden.so": GARBAGE,
        "x.cpython-311.pyc": GARBAGE, "stale.pyc": GARBAGE, "__pycache__/zzz.cpython-311.pyc": GARBAGE,
        "notes.txt": "not a module", "README": "no suffix", "backup.py~": RAISES, "old.so.1": GARBAGE,
        "tool.pyx": RAISES,
    }
    folder = add_files(package_copy, files)
    out = import_in_child(package_copy)
    assert "error" not in out, out
    stems = installed_stems()
    assert out["keys"] == expected_order(out["listing"], stems)
    assert sorted(out["keys"]) == sorted(s.upper() for s in stems)
    assert out["type_lst"] == [[k, out["descs"][k]] for k in sorted(out["keys"])]
    assert out["chart_modules"] == sorted("vexo_data_api._mychart.chart." + s for s in stems)
    # the loop's variables stay behind: f and _f from the last listed entry,
    # the others from the last registered module
    assert out["names"] == sorted(PUBLIC | LOOP)
    last = out["listing"][-1]
    registered = [n for n in out["listing"] if n.split(".")[0] in stems]
    k = registered[-1].split(".")[0]
    assert out["loop"] == {
        "f": str(folder / last), "_f": last, "k": k, "module": "vexo_data_api._mychart.chart." + k,
        "chart_class_name": "Chart" + class_suffix(k), "vmpl_class_name": "Vmpl" + class_suffix(k),
        "classes": [True, True],
    }


@pytest.mark.parametrize("files, error", [
    ({"zzz.py": "VALUE = 1\n"}, ["builtins", "Exception", ["ChartZzz"]]),
    ({"zzz.py": plain_types("zzz", vmpl_cls=False)}, ["builtins", "Exception", ["VmplZzz"]]),
    # name checked before the renderer is looked for
    ({"wrong.py": plain_types("wrong", name="other", vmpl_cls=False)}, ["builtins", "AssertionError", []]),
    ({"wrong.py": plain_types("wrong", name="WRONG")}, ["builtins", "AssertionError", []]),
    ({"abcd.py": plain_types("abcd", chart_cls="ChartABcd", vmpl_cls="VmplABcd")},
     ["builtins", "Exception", ["ChartAbcd"]]),
    ({"ab_cd.py": plain_types("ab_cd", chart_cls="ChartAb_cd")}, ["builtins", "Exception", ["ChartAbCd"]]),
    ({"nodesc.py": plain_types("nodesc", desc=None)},
     ["builtins", "AttributeError", ["type object 'ChartNodesc' has no attribute 'desc'"]]),
    ({"broken.py": "raise LookupError('needs its data table')\n"},
     ["builtins", "LookupError", ["needs its data table"]]),
    ({"needy.py": "import vexo_data_api._no_such_module\n"},
     ["builtins", "ModuleNotFoundError", ["No module named 'vexo_data_api._no_such_module'"]]),
    # ".pyd" passes the file filter; there is no such loader here
    ({"winonly.pyd": GARBAGE},
     ["builtins", "ModuleNotFoundError", ["No module named 'vexo_data_api._mychart.chart.winonly'"]]),
    ({"badlib.so": GARBAGE}, ["builtins", "ImportError", None]),
])
def test_a_bad_chart_type_module_fails_the_import(package_copy, files, error):
    add_files(package_copy, files)
    out = import_in_child(package_copy)
    got = out.get("error")
    assert got is not None, out
    if error[2] is None:
        got = got[:2] + [None]
    assert got == error
    assert out["left_in_sys_modules"] is False


@pytest.mark.parametrize("files, flags, extra", [
    ({"extra.py": PLUGIN}, (), {"EXTRA": "额外折线图"}),
    ({"ab_cd.py": plain_types("ab_cd", desc="两段")}, (), {"AB_CD": "两段"}),
    # with assertions off, `name` is neither checked nor read
    ({"wrong.py": plain_types("wrong", name="other")}, ("-O",), {"WRONG": "说明"}),
    ({"nameless.py": plain_types("nameless", with_name=False)}, ("-O",), {"NAMELESS": "说明"}),
])
def test_extra_chart_type_modules_register(package_copy, files, flags, extra):
    add_files(package_copy, files)
    out = import_in_child(package_copy, *flags)
    assert "error" not in out, out
    stems = installed_stems() | {k.lower() for k in extra}
    assert out["keys"] == expected_order(out["listing"], stems)
    assert {k: out["descs"][k] for k in extra} == extra
    assert [k for k, _ in out["type_lst"]] == sorted(out["keys"])


def test_source_and_compiled_module_of_one_key(package_copy):
    add_files(package_copy, {"unvar.py": RAISES})
    out = import_in_child(package_copy)
    assert "error" not in out, out
    listing = out["listing"]
    assert "unvar.py" in listing
    # the compiled module is imported once; the key stays where it was first listed
    assert out["unvar_from"].endswith(importlib.machinery.EXTENSION_SUFFIXES[0])
    assert out["keys"] == expected_order(listing, installed_stems())
    assert out["keys"].count("UNVAR") == 1


@pytest.mark.parametrize("keep_folder", [True, False])
def test_no_chart_type_module_leaves_the_registry_empty(package_copy, keep_folder):
    folder = package_copy / "vexo_data_api" / "_mychart" / "chart"
    shutil.rmtree(folder)
    if keep_folder:
        folder.mkdir()
        (folder / "__init__.py").write_text("")
    out = import_in_child(package_copy)
    assert out["keys"] == [] and out["type_lst"] == []
    if keep_folder:
        assert out["loop"] == {"f": str(folder / "__init__.py"), "_f": "__init__.py"}
    else:
        assert out["loop"] == {}
    assert out["names"] == sorted(PUBLIC | set(out["loop"]))
