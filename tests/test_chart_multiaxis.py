"""The empty legend step of the multi-axis line charts (zorvane, halvoc), which other renderers take over."""

import pytest

from vexo_data_api._mychart import base
from vexo_data_api._mychart.chart.halvoc import VmplHalvoc
from vexo_data_api._mychart.chart.zorvane import VmplZorvane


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
