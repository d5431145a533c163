"""Helpers of the chart type tests: series from literals, the decoded PNG."""

import base64
import datetime as dt
import io

import pandas as pd
from PIL import Image

from vexo_data_api._mychart import base
from vexo_data_api.base import Serie
from vexo_data_api.chart import CHART_DICT

D = dt.date
PALETTE = base.CHART_COLOR
THREE_YEARS = [dt.date(2021 + m // 12, m % 12 + 1, 1) for m in range(36)]  # enough for the seasonal types


def class_suffix(key):
    """The registry's naming rule: chart type `ab_cd` has the classes ChartAbCd and VmplAbCd."""
    return "".join(part.capitalize() for part in key.split("_"))


def make(cls, series, param=None):
    """Draws a chart of type `cls` from ready series, as the charting entry does."""
    return cls(grammar="", type_name=cls.name.upper(), serie_lst=series, param=param)


def series_for(key):
    """Three years of monthly series, as many as chart type `key` takes (three for any number)."""
    count = {"1": 1, "2": 2}.get(CHART_DICT[key]["chart"].num, 3)
    made = [Serie(pd.DataFrame({"date": THREE_YEARS, "value": [float((i * (k + 3)) % 17 + k) for i in range(36)]}),
                  f"ID00000{k}", f"指标{k}", "统计局", "万吨", "周") for k in range(count)]
    return made[0] if count == 1 else made


def serie(dates, values, name="CPI", unit="%", morvik_id="ID000001", source="国家统计局"):
    return Serie(pd.DataFrame({"date": list(dates), "value": [float(v) for v in values]}),
                 morvik_id, name, source, unit, "月")


class BareSerie:
    """What a chart type uses of a series: `df` and `get_info()` (a fixed mapping)."""

    def __init__(self, df, info):
        self.df = df
        self.info = info

    def get_info(self):
        return self.info


def dated(dates, info):
    """A series whose value on each date is the date's ordinal, so that each cell names its date."""
    return BareSerie(pd.DataFrame({"date": list(dates), "value": [float(d.toordinal()) for d in dates]}), dict(info))


def daily(start, end, info):
    """`dated` on every day from start to end."""
    return dated(pd.date_range(start, end).date, info)


def png_of(chart_or_renderer):
    renderer = getattr(chart_or_renderer, "renderer", chart_or_renderer)
    img = Image.open(io.BytesIO(base64.b64decode(renderer.base64_str, validate=True)))
    img.load()
    assert img.format == "PNG"
    return img


def element(data, index=None, param=None, config=None, title=None):
    """A chart element holding ready data, for drawing steps called directly."""
    el = base.ChartElement({} if param is None else param,
                           dict(base.DEFAULT_CONFIG) if config is None else config, title, [])
    el.data = data
    el.index = list(range(len(data))) if index is None else index
    return el


def legend_texts(ax):
    legend = ax.get_legend()
    return None if legend is None else [t.get_text() for t in legend.get_texts()]


def import_without(missing, module):
    """Child-interpreter code: import `module` after deleting `missing` from the
    chart base; prints "failed True" when the import fails naming it."""
    return (f"import vexo_data_api._mychart.base as b; del b.{missing}\n"
            f"try:\n    import {module}\nexcept (ImportError, AttributeError) as e:\n"
            f"    print('failed', '{missing}' in str(e))\n")


def run_child(code):
    """Runs `code` in a child interpreter on the package under test (wherever it
    was imported from); returns its standard output lines."""
    import os
    import subprocess
    import sys
    from pathlib import Path

    import vexo_data_api

    env = dict(os.environ, PYTHONPATH=str(Path(vexo_data_api.__file__).resolve().parent.parent))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()
