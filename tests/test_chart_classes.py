"""The chart type modules: classes, bases, attributes, member order, the steps they
share, and the chart base names their import needs."""

import importlib
import inspect
from pathlib import Path

import pytest

from _chartkit import class_suffix, import_without, run_child
from vexo_data_api import chart as entry
from vexo_data_api._mychart import base

PKG = "vexo_data_api._mychart.chart"
CHART, VMPL = "Chart", "VMPL"  # the chart base's own classes

# key: chart class base, its own class attributes in order, whether it has its own
# prepare_data, renderer base, the renderer's own members in order
CLASSES = {
    "unvar": (CHART, [("name", "unvar"), ("desc", "单折线图"), ("num", "1")], True,
              VMPL, ["_set_legend_position", "_plot"]),
    "cravel": (CHART, [("name", "cravel"), ("desc", "多折现图"), ("num", "N")], True, VMPL, ["_plot"]),
    "obrel": ("unvar", [("name", "obrel"), ("desc", "单柱状图"), ("num", "1"), ("chart_type", "bar")], False,
              VMPL, ["_set_legend_position", "_plot"]),
    "plovek": ("cravel", [("name", "plovek"), ("desc", "多组柱状图"), ("num", "N"), ("chart_type", "bar")], False,
               VMPL, ["_plot"]),
    "drumvel": ("cravel", [("name", "drumvel"), ("desc", "柱状堆积图"), ("num", "N"), ("chart_type", "bar")],
                False, VMPL, ["_plot"]),
    "quimbel": ("unvar", [("name", "quimbel"), ("desc", "直方图"), ("num", "1")], False,
                VMPL, ["_set_xtick", "_set_legend_position", "_plot"]),
    "dolquin": ("cravel", [("name", "dolquin"), ("desc", "多数据表格"), ("num", "N")], True,
                VMPL, ["_set_general", "_plot", "plot"]),
    "zorvane": (CHART, [("name", "zorvane"), ("desc", "双轴图（最后指标Y轴）"), ("num", "N")], True,
                VMPL, ["__init__", "_set_legend_position", "_plot"]),
    "halvoc": ("cravel", [("name", "halvoc"), ("desc", "多X轴折线图"), ("num", "N")], False,
               VMPL, ["_set_general", "_set_legend_position", "_set_xtick", "_plot"]),
    "ydrovel": ("cravel", [("name", "ydrovel"), ("desc", "多Y轴折线图"), ("num", "N")], False, VMPL, ["plot"]),
    "fennix": (CHART, [("name", "fennix"), ("desc", "模板1:折线图+右轴同比"), ("num", "1")], True,
               VMPL, ["__init__", "_set_legend_position", "_plot"]),
    "wenlor": ("cravel", [("name", "wenlor"), ("desc", "模板2:双折线+右轴面积差值"), ("num", "2")], True,
               VMPL, ["_set_legend_position", "_plot"]),
    "tessova": ("wenlor", [("name", "tessova"), ("desc", "模板3:折线图+右轴柱状差值"), ("num", "2")], False,
                VMPL, ["_set_legend_position", "_plot"]),
    "pondrel": ("unvar", [("name", "pondrel"), ("desc", "模板4:柱状图+右轴同比"), ("num", "1"), ("chart_type", "bar")],
                True, VMPL, ["__init__", "_set_legend_position", "_plot"]),
    "marlix": ("cravel", [("name", "marlix"), ("desc", "模板5:折线图+右轴柱状"), ("num", "N")], False, VMPL, ["plot"]),
    "sarvet": (CHART, [("num", "1"), ("desc", "季节性图"), ("name", "sarvet"), ("is_season", True)], True,
               VMPL, ["_set_xtick", "_plot"]),
    "selvarn": ("sarvet", [("num", "1"), ("desc", "季节性图（面积）"), ("name", "selvarn"), ("is_season", True)], False,
                "sarvet", ["_plot"]),
    "mivane": ("sarvet", [("name", "mivane"), ("desc", "农历季节性图"), ("num", "1")], True,
               VMPL, ["_set_xtick", "_set_hline", "_plot"]),
    "kestrin": (CHART, [("name", "kestrin"), ("desc", "季节性图（周度）"), ("num", "1"), ("is_season", True)], True,
                "sarvet", []),
}
BARS = {"obrel", "plovek", "drumvel", "pondrel"}
SEASONAL = {"sarvet", "selvarn", "mivane", "kestrin"}


def classes(key):
    """The chart type's module, chart class and renderer class."""
    mod = importlib.import_module(f"{PKG}.{key}")
    suffix = class_suffix(key)
    return mod, getattr(mod, f"Chart{suffix}"), getattr(mod, f"Vmpl{suffix}")


def base_class(name, kind):
    """A class of the chart base, or class `kind` (1 chart, 2 renderer) of chart type `name`."""
    return getattr(base, name) if name in (CHART, VMPL) else classes(name)[kind]


def own_members(cls):
    return [k for k in vars(cls) if not k.startswith("__") or k == "__init__"]


def test_the_table_covers_the_registry():
    assert set(entry.CHART_DICT) == {key.upper() for key in CLASSES}


@pytest.mark.parametrize("key", CLASSES)
def test_module_classes(key):
    chart_base, attrs, own_prepare, vmpl_base, vmpl_members = CLASSES[key]
    mod, chart, vmpl = classes(key)
    assert chart.__bases__ == (base_class(chart_base, 1),) and chart.__qualname__ == f"Chart{class_suffix(key)}"
    assert vmpl.__bases__ == (base_class(vmpl_base, 2),) and vmpl.__module__ == mod.__name__
    # class attributes in order, then the renderer, then prepare_data where the type has its own
    assert own_members(chart) == [a for a, _ in attrs] + ["vmpl_class"] + (["prepare_data"] if own_prepare else [])
    assert [getattr(chart, a) for a, _ in attrs] == [v for _, v in attrs] and chart.vmpl_class is vmpl
    assert (chart.chart_type, chart.is_season) == ("bar" if key in BARS else "line", key in SEASONAL)
    assert own_members(vmpl) == vmpl_members
    # module content: the two classes, renderer first
    assert [k for k, v in vars(mod).items() if isinstance(v, type)] == [vmpl.__name__, chart.__name__]
    assert entry.CHART_DICT[key.upper()] == {"chart": chart, "vmpl": vmpl, "desc": chart.desc}


# class.member pairs that are one object, or deliberately not
SHARED = [
    ("VmplObrel._set_legend_position", "VmplUnvar._set_legend_position", True),
    ("ChartObrel.prepare_data", "ChartUnvar.prepare_data", True),
    ("ChartQuimbel.prepare_data", "ChartUnvar.prepare_data", True),
    ("ChartPondrel.prepare_data", "ChartUnvar.prepare_data", False),
    ("ChartPlovek.prepare_data", "ChartCravel.prepare_data", True),
    ("ChartDrumvel.prepare_data", "ChartCravel.prepare_data", True),
    ("ChartHalvoc.prepare_data", "ChartCravel.prepare_data", True),
    ("ChartYdrovel.prepare_data", "ChartCravel.prepare_data", True),
    ("ChartMarlix.prepare_data", "ChartCravel.prepare_data", True),
    ("ChartDolquin.prepare_data", "ChartCravel.prepare_data", False),
    ("ChartZorvane.prepare_data", "ChartCravel.prepare_data", False),  # dates kept as they are
    ("VmplHalvoc._set_legend_position", "VmplZorvane._set_legend_position", True),
    ("VmplHalvoc._set_xtick", "VmplQuimbel._set_xtick", True),
    ("ChartTessova.prepare_data", "ChartWenlor.prepare_data", True),
    ("VmplTessova._set_legend_position", "VmplWenlor._set_legend_position", True),
    ("ChartSelvarn.prepare_data", "ChartSarvet.prepare_data", True),
]


def member(path):
    """`Chart<Key>.name` or `Vmpl<Key>.name`, looked up without binding."""
    cls, name = path.split(".")
    key = next(k for k in CLASSES if class_suffix(k) == cls.removeprefix("Chart").removeprefix("Vmpl"))
    return inspect.getattr_static(getattr(classes(key)[0], cls), name)


@pytest.mark.parametrize("one, other, same", SHARED)
def test_shared_steps_live_once(one, other, same):
    assert (member(one) is member(other)) is same


def test_chart_folder_holds_only_chart_type_modules():
    """The chart registry imports every such file as a chart type."""
    folder = Path(importlib.import_module(PKG).__file__).parent
    for f in folder.iterdir():
        if f.name[0] in "_." or not f.name.endswith((".py", ".pyd", ".so")):
            continue
        key = f.name.split(".")[0]
        mod = importlib.import_module(f"{PKG}.{key}")
        assert getattr(mod, f"Chart{class_suffix(key)}").name == key, f.name
        assert isinstance(getattr(mod, f"Vmpl{class_suffix(key)}"), type), f.name


@pytest.mark.parametrize("missing, key", [
    ("mpl", "unvar"), ("VECHART", "cravel"), ("plt", "plovek"), ("plt", "drumvel"), ("mpl", "quimbel"),
    ("mpl", "zorvane"), ("Chart", "zorvane"), ("VECHART", "halvoc"), ("mpl", "halvoc"), ("plt", "ydrovel"),
    ("VMPL", "ydrovel"),
])
def test_import_needs_every_base_name(missing, key):
    """A chart type module fails to import when a name it takes from the chart base is missing."""
    assert run_child(import_without(missing, f"{PKG}.{key}")) == ["failed True"]
