"""The multi-axis line chart modules (zorvane, halvoc, ydrovel): classes, bases,
attributes, member order, shared steps, and what their import needs."""

import importlib

import pytest

from _chartkit import import_without, run_child
from vexo_data_api import chart as entry
from vexo_data_api._mychart import base
from vexo_data_api._mychart.chart.cravel import ChartCravel
from vexo_data_api._mychart.chart.halvoc import ChartHalvoc, VmplHalvoc
from vexo_data_api._mychart.chart.quimbel import VmplQuimbel
from vexo_data_api._mychart.chart.ydrovel import ChartYdrovel
from vexo_data_api._mychart.chart.zorvane import ChartZorvane, VmplZorvane

PKG = "vexo_data_api._mychart.chart"

# key, chart class base, description, own chart members, renderer members in order
CASES = [
    ("zorvane", base.Chart, "双轴图（最后指标Y轴）", ["prepare_data"], ["__init__", "_set_legend_position", "_plot"]),
    ("halvoc", ChartCravel, "多X轴折线图", [], ["_set_general", "_set_legend_position", "_set_xtick", "_plot"]),
    ("ydrovel", ChartCravel, "多Y轴折线图", [], ["plot"]),
]


def own_members(cls):
    return [k for k in vars(cls) if not k.startswith("__") or k == "__init__"]


@pytest.mark.parametrize("key, chart_base, desc, chart_methods, vmpl_methods", CASES, ids=[c[0] for c in CASES])
def test_module_classes(key, chart_base, desc, chart_methods, vmpl_methods):
    mod = importlib.import_module(f"{PKG}.{key}")
    cap = key.capitalize()
    chart, vmpl = getattr(mod, f"Chart{cap}"), getattr(mod, f"Vmpl{cap}")
    assert vmpl.__bases__ == (base.VMPL,) and vmpl.__module__ == mod.__name__
    assert chart.__bases__ == (chart_base,) and chart.__qualname__ == f"Chart{cap}"
    assert own_members(chart) == ["name", "desc", "num", "vmpl_class"] + chart_methods
    assert (chart.name, chart.desc, chart.num, chart.vmpl_class) == (key, desc, "N", vmpl)
    assert "chart_type" not in vars(chart) and "is_season" not in vars(chart)
    assert own_members(vmpl) == vmpl_methods
    assert [k for k, v in vars(mod).items() if isinstance(v, type)] == [f"Vmpl{cap}", f"Chart{cap}"]
    # registered under the upper-case key
    assert entry.CHART_DICT[key.upper()] == {"chart": chart, "vmpl": vmpl, "desc": desc}


def test_shared_steps_live_once():
    assert ChartHalvoc.prepare_data is ChartCravel.prepare_data
    assert ChartYdrovel.prepare_data is ChartCravel.prepare_data
    assert ChartZorvane.prepare_data is not ChartCravel.prepare_data  # dates kept as they are
    assert vars(VmplHalvoc)["_set_legend_position"] is vars(VmplZorvane)["_set_legend_position"]
    assert vars(VmplHalvoc)["_set_xtick"] is vars(VmplQuimbel)["_set_xtick"]


@pytest.mark.parametrize("cls", [VmplZorvane, VmplHalvoc])
def test_empty_legend_step_binds_in_any_renderer(cls):
    """The step is taken over by other renderers: it must bind as a method wherever it is put."""

    other = type("VmplOther", (base.VMPL,), {"_set_legend_position": vars(cls)["_set_legend_position"]})
    r = other(base.ChartElement({}, dict(base.DEFAULT_CONFIG), None, []))
    assert r._set_legend_position() is None
    assert r._set_legend_position(object()) is None and r._set_legend_position(ax=None) is None
    assert cls._set_legend_position(r) is None
    with pytest.raises(TypeError):
        r._set_legend_position(1, 2)


@pytest.mark.parametrize("missing, key", [("mpl", "zorvane"), ("Chart", "zorvane"), ("VECHART", "halvoc"),
                                          ("mpl", "halvoc"), ("plt", "ydrovel"), ("VMPL", "ydrovel")])
def test_import_needs_every_base_name(missing, key):
    """A chart type module fails to import when a name it takes from the chart base is missing."""
    assert run_child(import_without(missing, f"{PKG}.{key}")) == ["failed True"]
