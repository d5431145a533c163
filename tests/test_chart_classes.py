"""The seven base chart type modules: classes, bases, attributes, member order."""

import importlib
from pathlib import Path

import pytest

from _chartkit import import_without, run_child
from vexo_data_api._mychart import base

PKG = "vexo_data_api._mychart.chart"
U, C = "unvar.ChartUnvar", "cravel.ChartCravel"

# key, chart class base, its own class attributes in order, renderer methods in order
CASES = [
    ("unvar", "Chart", [("name", "unvar"), ("desc", "单折线图"), ("num", "1")],
     ["_set_legend_position", "_plot"]),
    ("cravel", "Chart", [("name", "cravel"), ("desc", "多折现图"), ("num", "N")], ["_plot"]),
    ("obrel", U, [("name", "obrel"), ("desc", "单柱状图"), ("num", "1"), ("chart_type", "bar")],
     ["_set_legend_position", "_plot"]),
    ("plovek", C, [("name", "plovek"), ("desc", "多组柱状图"), ("num", "N"), ("chart_type", "bar")],
     ["_plot"]),
    ("drumvel", C, [("name", "drumvel"), ("desc", "柱状堆积图"), ("num", "N"), ("chart_type", "bar")],
     ["_plot"]),
    ("quimbel", U, [("name", "quimbel"), ("desc", "直方图"), ("num", "1")],
     ["_set_xtick", "_set_legend_position", "_plot"]),
    ("dolquin", C, [("name", "dolquin"), ("desc", "多数据表格"), ("num", "N")],
     ["_set_general", "_plot", "plot"]),
]
OWN_PREPARE = {"unvar", "cravel", "dolquin"}


def own_members(cls):
    return [k for k in vars(cls) if not k.startswith("__")]


@pytest.mark.parametrize("key, base_name, attrs, methods", CASES, ids=[c[0] for c in CASES])
def test_module_classes(key, base_name, attrs, methods):
    mod = importlib.import_module(f"{PKG}.{key}")
    cap = key.capitalize()
    chart, vmpl = getattr(mod, f"Chart{cap}"), getattr(mod, f"Vmpl{cap}")
    # the renderer derives from the renderer base directly, the chart type as its Part says
    assert vmpl.__bases__ == (base.VMPL,) and vmpl.__module__ == mod.__name__
    expected_base = base.Chart if base_name == "Chart" else getattr(
        importlib.import_module(f"{PKG}.{base_name.split('.')[0]}"), base_name.split(".")[1])
    assert chart.__bases__ == (expected_base,) and chart.__qualname__ == f"Chart{cap}"
    # class attributes in order, then prepare_data where the type has its own
    assert own_members(chart) == [a for a, _ in attrs] + ["vmpl_class"] + (
        ["prepare_data"] if key in OWN_PREPARE else [])
    for attr, value in attrs:
        assert getattr(chart, attr) == value
    assert chart.vmpl_class is vmpl
    if "chart_type" not in dict(attrs):
        assert "chart_type" not in vars(chart) and "is_season" not in vars(chart)
    assert own_members(vmpl) == methods
    # module content: the two classes, renderer first
    classes = [k for k, v in vars(mod).items() if isinstance(v, type)]
    assert classes == [f"Vmpl{cap}", f"Chart{cap}"]


def test_shared_steps_live_once():
    from vexo_data_api._mychart.chart import cravel, dolquin, drumvel, obrel, plovek, quimbel, unvar

    # the single-bar renderer uses the single-line renderer's legend step itself
    assert vars(obrel.VmplObrel)["_set_legend_position"] is vars(unvar.VmplUnvar)["_set_legend_position"]
    for sub in (obrel.ChartObrel, quimbel.ChartQuimbel):
        assert sub.prepare_data is unvar.ChartUnvar.prepare_data
    for sub in (plovek.ChartPlovek, drumvel.ChartDrumvel):
        assert sub.prepare_data is cravel.ChartCravel.prepare_data
    assert dolquin.ChartDolquin.prepare_data is not cravel.ChartCravel.prepare_data


def test_chart_folder_holds_only_chart_type_modules():
    """The chart registry imports every such file as a chart type."""
    folder = Path(importlib.import_module(PKG).__file__).parent
    for f in folder.iterdir():
        if f.name[0] in "_." or not f.name.endswith((".py", ".pyd", ".so")):
            continue
        key = f.name.split(".")[0]
        mod = importlib.import_module(f"{PKG}.{key}")
        cap = "".join(p.capitalize() for p in key.split("_"))
        assert getattr(mod, f"Chart{cap}").name == key, f.name
        assert isinstance(getattr(mod, f"Vmpl{cap}"), type), f.name


@pytest.mark.parametrize("missing, key", [("mpl", "unvar"), ("VECHART", "cravel"), ("plt", "plovek"),
                                          ("plt", "drumvel"), ("mpl", "quimbel")])
def test_import_needs_every_base_name(missing, key):
    """A chart type module fails to import when a name it takes from the chart base is missing."""
    assert run_child(import_without(missing, f"{PKG}.{key}")) == ["failed True"]
