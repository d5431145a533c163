"""Seasonal chart types against the same chart drawn directly with pandas and matplotlib.

    PYTHONPATH=. .venv/bin/python bench/charts_seasonal.py [--repeat N]

For every seasonal chart type: the time to build the chart from a ready series
(data preparation, drawing, PNG as base64 text) and the time of hand-written
pandas and matplotlib code that draws the same artists on a figure of the same
size and dpi. Runs are interleaved; prints the best time of each, their ratio
(target: at most 1.10) and the ratio of the medians.
"""

import argparse
import sys

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from _direct import finish  # noqa: E402
from charts import HEADER, compare, report  # noqa: E402
from vexo_data_api._mychart import base  # noqa: E402
from vexo_data_api._mychart.chart import kestrin, mivane, sarvet, selvarn  # noqa: E402
from vexo_data_api.base import Serie  # noqa: E402

plt = base.plt
PALETTE = base.CHART_COLOR
INFO = dict(morvik_id="ID000001", name="螺纹钢:社会库存", unit="万吨", freq="日", data_source="行业协会")
FESTIVALS = [("1月15日", "正月十五", True), ("4月1日", "四月初一", False), ("5月5日", "端午", True),
             ("7月1日", "七月初一", False), ("8月15日", "中秋", True), ("9月9日", "重阳", False),
             ("12月8日", "腊八", False)]


def make_frame():
    """Working days over five and a half years, a few missing."""
    rng = np.random.default_rng(5)
    dates = pd.bdate_range("2019-01-02", "2024-06-28")
    dates = dates[rng.random(len(dates)) > 0.05]
    values = 500 + np.cumsum(rng.normal(0, 3, len(dates)))
    return pd.DataFrame({"date": dates.date, "value": values})


# ------------------------------------------------------------------ direct work

def fill_columns(table):
    """Past columns run on to the end; the newest (largest label) stops at its last value."""
    newest = max(table.columns)
    for col in table.columns:
        filled = table[col].ffill()
        if col == newest:
            last = np.flatnonzero(table[col].notna().to_numpy())[-1]
            filled.iloc[last + 1:] = np.nan
        table[col] = filled
    return table


def month_day_table(df):
    w = df.copy()
    dates = pd.to_datetime(w["date"])
    w["year"] = dates.dt.year.astype(str)
    w["day"] = dates.dt.strftime("%m-%d")
    table = w.pivot(index="day", columns="year", values="value").sort_index()
    table = table.dropna(how="all").dropna(how="all", axis=1).iloc[:, ::-1]
    return fill_columns(table)


def month_ticks(ax, labels):
    pos = [i for i, lab in enumerate(labels) if lab.endswith("-01")]
    ax.set_xticks(pos)
    ax.set_xticklabels([labels[i] for i in pos])


def direct_sarvet(df, title):
    table = month_day_table(df)
    labels = list(table.index)
    ax = table.reset_index(drop=True).plot(color=PALETTE)
    ax.set_xlim([0, len(labels) - 1])
    month_ticks(ax, labels)
    return finish(ax, labels, title, [INFO["data_source"]], ticks=False)


def direct_selvarn(df, title):
    table = month_day_table(df).reset_index()
    labels = list(table.pop("day"))
    cols = list(table.columns)
    ax = table[cols[:5]].plot(color=PALETTE)
    past = table[cols[1:]]
    ax.fill_between(table.index, y1=past.max(axis=1), y2=past.min(axis=1), facecolor=PALETTE[1], alpha=0.2,
                    label=f"{cols[-1]}-{cols[1]}")
    ax.set_xlim(0, len(labels) - 1)
    month_ticks(ax, labels)
    return finish(ax, labels, title, [INFO["data_source"]], ticks=False)


def direct_kestrin(df, title):
    w = df.copy()
    w["date"] = pd.to_datetime(w["date"])
    weekly = w.set_index("date").resample("W").last().ffill().reset_index()
    weekly["year"] = weekly["date"].dt.year
    weekly["week"] = "第" + (weekly["date"].dt.strftime("%W").astype(int) + 1).astype(str) + "周"
    table = weekly.pivot(index="week", columns="year", values="value")
    table = table.reindex([f"第{i}周" for i in range(1, 54)]).dropna(how="all").iloc[:, ::-1]
    labels = list(table.index)
    ax = table.reset_index(drop=True).plot(color=PALETTE)
    ax.set_xlim([0, len(labels) - 1])
    step = max(1, (len(labels) + 11) // 12)
    ax.set_xticks(range(0, len(labels), step))
    ax.set_xticklabels(labels[::step])
    return finish(ax, labels, title, [INFO["data_source"]], ticks=False)


AXIS = [f"{p}{m}月{d}日" for m in range(1, 13) for p in ("", "闰") for d in range(1, 31)]


def direct_mivane(df, title, mapping):
    daily = df.set_index("date")
    daily.index = pd.to_datetime(daily.index)
    daily = daily.reindex(pd.date_range(daily.index.min(), daily.index.max())).ffill()
    daily.index = daily.index.date
    merged = daily.join(mapping.set_index("solar_date")[["lunar_year", "lunar_day"]])
    segment = (merged["lunar_day"] == "1月1日").cumsum()
    year = merged.groupby(segment)["lunar_year"].transform("first")
    table = pd.DataFrame({"year": year, "day": merged["lunar_day"], "value": merged["value"]})
    table = table.pivot(index="day", columns="year", values="value").reindex(AXIS).dropna(how="all")
    table.columns = [str(c) for c in table.columns]
    table = fill_columns(table)
    table = table[sorted(table.columns, reverse=True)]
    labels = list(table.index)
    ax = table.reset_index(drop=True).plot(color=PALETTE)
    for day, _, line in FESTIVALS:
        if line and day in labels:
            ax.axvline(labels.index(day), c="k", ls="--")
    ax.set_xlim([0, len(labels) - 1])
    found = [(labels.index(day), name) for day, name, _ in FESTIVALS if day in labels]
    ax.set_xticks([p for p, _ in found])
    ax.set_xticklabels([n for _, n in found])
    return finish(ax, labels, title, [INFO["data_source"]], ticks=False)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args(argv)
    frame = make_frame()
    mapping = base.solar_lunar_mapping()  # built once, as the chart base keeps it
    cases = [  # chart class, direct version, title
        (sarvet.ChartSarvet, direct_sarvet, "季节性"),
        (kestrin.ChartKestrin, direct_kestrin, "季节性(周度)"),
        (selvarn.ChartSelvarn, direct_selvarn, "季节性(面积)"),
        (mivane.ChartMivane, lambda df, title: direct_mivane(df, title, mapping), "农历季节性"),
    ]
    print(HEADER)
    worst = 0.0
    for cls, direct, title in cases:
        builds = [
            (lambda s: lambda: cls(grammar="", type_name=cls.name.upper(), serie_lst=s, param={"title": title}))(
                Serie(frame.copy(), **INFO))
            for _ in range(args.repeat + 1)]
        worst = max(worst, compare(cls.name, len(frame), builds, lambda: direct(frame, title)))
    return report(worst)


if __name__ == "__main__":
    sys.exit(main())
