"""Template chart types against the same chart drawn directly with pandas and matplotlib.

    PYTHONPATH=. .venv/bin/python bench/charts_templates.py [--repeat N]

For every template: the time to build the chart from ready series (data
preparation, drawing, PNG as base64 text) and the time of hand-written pandas
and matplotlib code that draws the same artists on a figure of the same size
and dpi. Runs are interleaved; prints the best time of each, their ratio
(target: at most 1.10) and the ratio of the medians.
"""

import base64
import io
import sys

import charts  # noqa: E402  (sets the Agg backend)
from charts import joined  # noqa: E402

import pandas as pd  # noqa: E402
from dateutil.relativedelta import relativedelta  # noqa: E402

from _direct import CONFIG, finish  # noqa: E402
from vexo_data_api._mychart import base  # noqa: E402
from vexo_data_api._mychart.chart import fennix, marlix, pondrel, tessova, wenlor  # noqa: E402

plt = base.plt
PALETTE = base.CHART_COLOR
RATIO_LIMIT = 1.10
ONE_YEAR = relativedelta(years=1)


# ------------------------------------------------------------------ direct drawing

def yoy_table(f):
    """The series with its change against the latest value one calendar year earlier."""
    last = f.copy()
    last["ndate"] = last["date"].apply(lambda d: d + ONE_YEAR)
    last = last[last["ndate"] <= f["date"].max()][["ndate", "value"]]
    last.columns = ["date", "last_year"]
    data = f[f["date"] >= last["date"].min()].set_index("date")
    result = pd.merge(data, last.set_index("date"), how="outer", left_index=True, right_index=True).sort_index()
    result["last_year"] = result["last_year"].ffill()
    result = result[result["value"].notnull()]
    result = result.assign(yoy=(result["value"] / result["last_year"] - 1) * 100)[["value", "yoy"]]
    result.index.name = "date"
    return result.reset_index()


def finish_twin(ax1, ax2, index, title, sources):
    """What the render flow adds to a chart with a kept right-hand axes."""
    entries = len(ax2.get_legend_handles_labels()[0])
    lo, hi = ax2.get_ylim()
    ax2.set_ylim(lo, hi + (hi - lo) * 0.1 * entries)
    ax2.legend(loc="best", frameon=False, fontsize=CONFIG["font_size_legend"])
    n = len(index)
    step = max(1, (n + 5) // 6)
    pos = list(range((n - 1) % step, n, step))
    ax1.set_xticks(pos)
    ax1.set_xticklabels([index[i].strftime("%Y-%m-%d") for i in pos], rotation=0)
    ax1.set_title(title)
    ax1.spines["top"].set_visible(False)
    ax1.figure.text(0.01, 0.01, "数据来源：" + "、".join(sources), fontsize=8, color="#666666")
    ax1.figure.subplots_adjust(left=CONFIG["left"], right=0.9, top=CONFIG["top"], bottom=CONFIG["bottom"])
    buf = io.BytesIO()
    ax1.figure.savefig(buf, format="png")
    return base64.b64encode(buf.getvalue()).decode("ascii")


def merged_legend(ax1, ax2, **kw):
    h1, l1 = ax1.get_legend_handles_labels()
    h2, l2 = ax2.get_legend_handles_labels()
    ax1.legend(h1 + h2, l1 + [label + ":右轴" for label in l2], frameon=False, fontsize=CONFIG["font_size_legend"], **kw)


def direct_fennix(frames, infos):
    table = yoy_table(frames[0])
    fig, ax1 = plt.subplots()
    ax1.plot(table.index, table["value"], color=PALETTE[0])
    ax2 = ax1.twinx()
    ax2.fill_between(table.index, table["yoy"], 0, color=PALETTE[0] + [0.3], label="yoy %:右轴")
    ax2.spines["top"].set_visible(False)
    return finish_twin(ax1, ax2, list(table["date"]), "模板1", ["统计局"])


def direct_pondrel(frames, infos):
    table = yoy_table(frames[0])
    fig, ax1 = plt.subplots()
    ax1.bar(table.index, table["value"], color=PALETTE[0])
    ax2 = ax1.twinx()
    ax2.plot(table.index, table["yoy"], color=PALETTE[1], label="yoy %:右轴")
    ax2.spines["top"].set_visible(False)
    return finish_twin(ax1, ax2, list(table["date"]), "模板4", ["统计局"])


def direct_spread(frames, infos, bars):
    df = joined(frames, infos)
    index = list(df.index)
    df = df.reset_index(drop=True)
    df["spread"] = df.iloc[:, 0] - df.iloc[:, 1]
    ax1 = df.iloc[:, :2].plot(color=PALETTE)
    ax2 = ax1.twinx()
    if bars:
        ax2.bar(df.index, df["spread"], color=PALETTE[2], label="spread", align="center", alpha=0.5)
    else:
        ax2.fill_between(df.index, df["spread"], 0, color=PALETTE[2] + [0.3], label="spread")
    ax2.spines["top"].set_visible(False)
    merged_legend(ax1, ax2, loc="best")
    return finish(ax1, index, "模板3" if bars else "模板2", ["统计局"], legend=False)


def direct_marlix(frames, infos):
    df = joined(frames, infos)
    index = list(df.index)
    df = df.reset_index(drop=True)
    ax1 = df.iloc[:, :-1].plot(color=PALETTE)
    ax2 = ax1.twinx()
    ax2.bar(df.index, df.iloc[:, -1], color=PALETTE[-1], label=df.columns[-1], align="center", alpha=0.5)
    ax2.spines["top"].set_visible(False)
    merged_legend(ax1, ax2, loc="upper center", bbox_to_anchor=(0.5, 1.12))
    return finish(ax1, index, "模板5", ["统计局"], legend=False)


CASES = [  # chart class, series count, data kind, direct version, title
    (fennix.ChartFennix, 1, "daily", direct_fennix, "模板1"),
    (pondrel.ChartPondrel, 1, "monthly", direct_pondrel, "模板4"),
    (wenlor.ChartWenlor, 2, "daily", lambda f, i: direct_spread(f, i, False), "模板2"),
    (tessova.ChartTessova, 2, "monthly", lambda f, i: direct_spread(f, i, True), "模板3"),
    (marlix.ChartMarlix, 3, "monthly", direct_marlix, "模板5"),
]


def main(argv=None):
    return charts.main(argv, CASES)


if __name__ == "__main__":
    sys.exit(main())
