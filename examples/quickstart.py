"""Draw charts from the indicator series in indicators.csv, in two ways:

- from ready series, one chart per registered chart type (chart_with_data);
- from formula text (chart_with_grammar): a formula names its series by
  identifier and fetches them through the configured data service, here a small
  one over the same CSV data.

    python examples/quickstart.py [OUT_DIR]        (default: out/)

Writes one PNG per chart type, named by its key (out/unvar.png, ...), and one
per formula (out/formula_spread.png, ...).
"""

import argparse
import base64
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import pandas as pd  # noqa: E402

from vexo_data_api.api import configure  # noqa: E402
from vexo_data_api.base import Serie  # noqa: E402
from vexo_data_api.chart import CHART_DICT, chart_get_type_lst, chart_with_data, chart_with_grammar  # noqa: E402

CSV = Path(__file__).with_name("indicators.csv")
INFO = ["morvik_id", "name", "unit", "freq", "data_source"]

CPI, PPI, PMI = "ID000101", "ID000102", "ID000103"
CONSUMPTION, INVESTMENT, NET_EXPORTS = "ID000201", "ID000202", "ID000203"
REBAR_STOCK = "ID000301"

# Which series each chart type shows, with its chart parameters. A type not
# listed here gets one, two or several series as its `num` asks.
RECIPES = {
    "UNVAR": ([CPI], {"title": "CPI当月同比"}),
    "ZORVANE": ([CPI, PPI, PMI], {"title": "CPI、PPI当月同比与制造业PMI"}),
    # one series in the same months of two years, each year on its own x axis
    "HALVOC": ([(REBAR_STOCK, "2023-01-01", "2023-06-30"), (REBAR_STOCK, "2024-01-01", "2024-06-30")],
               {"legend_loc": "upper right"}),
    "YDROVEL": ([CPI, PMI], {"inverty": "2"}),
    "CRAVEL": ([CPI, PPI], {"title": "CPI与PPI当月同比"}),
    "FENNIX": ([PMI], {"title": "制造业PMI及其同比"}),
    "PONDREL": ([REBAR_STOCK], {"title": "螺纹钢社会库存及其同比"}),
    "WENLOR": ([CPI, PPI], {"title": "CPI与PPI当月同比及剪刀差", "since": "2022-07-01"}),
    "TESSOVA": ([CPI, PPI], {"title": "CPI与PPI当月同比及剪刀差", "since": "2023-01-01"}),
    # the legend stands above the plot, where a title would go
    "MARLIX": ([PPI, CPI], {}),
    "OBREL": ([REBAR_STOCK], {"title": "螺纹钢社会库存"}),
    "PLOVEK": ([CPI, PPI], {"title": "CPI与PPI当月同比", "since": "2023-07-01"}),
    "DRUMVEL": ([CONSUMPTION, INVESTMENT, NET_EXPORTS], {"title": "三大需求对GDP累计同比的拉动"}),
    "QUIMBEL": ([PMI], {"title": "制造业PMI分布"}),
    "DOLQUIN": ([CPI, PPI, PMI, REBAR_STOCK], {"title": "指标概览"}),
    "SARVET": ([REBAR_STOCK], {"title": "螺纹钢社会库存季节性"}),
    "KESTRIN": ([REBAR_STOCK], {"title": "螺纹钢社会库存季节性(周度)"}),
    "SELVARN": ([CPI], {"title": "CPI当月同比季节性", "season_line_num": 2}),
    "MIVANE": ([REBAR_STOCK], {"title": "螺纹钢社会库存(农历)"}),
}
DEFAULT_SERIES = {"1": [CPI], "2": [CPI, PPI], "N": [CPI, PPI, PMI]}

# Formula charts: (formula, chart parameters of the call, which win over the formula's).
FORMULAS = {
    "spread": ('(CRAVEL ((SERIE ID000101) (SERIE ID000102)'
               ' (- (SERIE ID000101) (SERIE ID000102) (name "CPI-PPI剪刀差")))'
               ' (title "CPI、PPI与剪刀差"))', None),
    "rebar": ('(UNVAR (MA (SERIE ID000301 (start_date 2023-01-01)) (window 4) (name "螺纹钢社会库存:4周均值")))',
              {"title": "螺纹钢社会库存(4周均值)"}),
}


def load_frames(path=CSV):
    """{morvik_id: (info, frame)} with calendar dates, ascending."""
    table = pd.read_csv(path, keep_default_na=False, dtype={"unit": str})
    table["date"] = pd.to_datetime(table["date"]).dt.date
    out = {}
    for morvik_id, rows in table.groupby("morvik_id", sort=False):
        info = rows.iloc[0][INFO].to_dict()
        frame = rows[["date", "value"]].sort_values("date").reset_index(drop=True)
        out[morvik_id] = (info, frame)
    return out


def make_series(frames, ids, since=None):
    """New Serie objects over copies: charts rewrite the frames they are given.
    An entry of `ids` is an identifier, or (identifier, first day, last day) for
    that period only, named after it."""
    series = []
    for item in ids:
        morvik_id, start, end = item if isinstance(item, tuple) else (item, since, None)
        info, frame = frames[morvik_id]
        dates = frame["date"]
        keep = (dates >= pd.Timestamp(start or dates.min()).date()) & (dates <= pd.Timestamp(end or dates.max()).date())
        frame = frame[keep].reset_index(drop=True)
        if isinstance(item, tuple):
            info = {**info, "name": f"{info['name']}({start[:7]}至{end[:7]})"}
        series.append(Serie(frame.copy(), **info))
    return series


class CsvService:
    """A data service over the loaded CSV data. For every SERIE of a formula the
    evaluator builds it with the "database" option and calls get_data, then get_info."""

    def __init__(self, frames):
        self.frames = frames

    def get_data(self, param):
        """The date/value frame of param.morvik_id between the optional dates."""
        frame = self.frames[param.morvik_id][1]
        if param.start_date:
            frame = frame[frame["date"] >= param.start_date]
        if param.end_date:
            frame = frame[frame["date"] <= param.end_date]
        return frame.reset_index(drop=True).copy()

    def get_info(self, param):
        """morvik_id, name, unit, freq and data_source of param.morvik_id."""
        return dict(self.frames[param.morvik_id][0])


def save_png(chart, target):
    target.write_bytes(base64.b64decode(chart.renderer.base64_str))
    chart.close()
    return target


def draw_all(out_dir):
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    frames = load_frames()
    written = []
    for key, desc in chart_get_type_lst():
        ids, param = RECIPES.get(key, (None, {}))
        param = dict(param)
        since = param.pop("since", None)
        if ids is None:
            ids = DEFAULT_SERIES.get(CHART_DICT[key]["chart"].num, [CPI])
            param = {"title": desc}
        series = make_series(frames, ids, since)
        chart = chart_with_data(key, series if len(series) > 1 else series[0], param)
        written.append(save_png(chart, out_dir / f"{key.lower()}.png"))
        print(f"{key:8s} {desc:20s} -> {written[-1]}")

    # Formulas fetch their series through the data service entry: a "mysql"
    # entry builds class_obj with option["database"] as its only argument.
    configure(service_tavic={"name": "mysql", "class_obj": CsvService, "option": {"database": frames}})
    for name, (formula, param) in FORMULAS.items():
        chart = chart_with_grammar(formula, param)
        written.append(save_png(chart, out_dir / f"formula_{name}.png"))
        print(f"{chart.type_name:8s} formula {name:12s} -> {written[-1]}")
    return written


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir", nargs="?", default="out", help="folder for the PNG files (default: out/)")
    args = parser.parse_args(argv)
    draw_all(args.out_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
