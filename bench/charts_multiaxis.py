"""Multi-axis line chart types against the same chart drawn directly with pandas and matplotlib.

    PYTHONPATH=. .venv/bin/python bench/charts_multiaxis.py [--repeat N]

For every chart type: the time to build the chart from ready series (data
preparation, drawing, PNG as base64 text) and the time of hand-written pandas
and matplotlib code that draws the same artists on a figure of the same size
and dpi. Runs are interleaved; prints the best time of each, their ratio
(target: at most 1.10) and the ratio of the medians.
"""

import argparse
import base64
import io
import sys

import matplotlib

matplotlib.use("Agg")

import pandas as pd  # noqa: E402

from _direct import CONFIG  # noqa: E402
from charts import HEADER, compare, fresh_series, joined, make_frames, report  # noqa: E402
from vexo_data_api._mychart import base  # noqa: E402
from vexo_data_api._mychart.chart import halvoc, ydrovel, zorvane  # noqa: E402

plt = base.plt
PALETTE = base.CHART_COLOR
SOURCES = "数据来源：统计局"


def png(fig):
    buf = io.BytesIO()
    fig.savefig(buf, format="png")
    return base64.b64encode(buf.getvalue()).decode("ascii")


def xticks(ax, index):
    n = len(index)
    step = max(1, (n + 5) // 6)
    pos = list(range((n - 1) % step, n, step))
    ax.set_xticks(pos)
    ax.set_xticklabels([index[i].strftime("%Y-%m-%d") for i in pos], rotation=0)


# ------------------------------------------------------------------ direct drawing

def direct_zorvane(frames, infos, title):
    df = joined(frames, infos)
    data = df.reset_index(drop=True)
    n = data.shape[1]
    ax1 = data.iloc[:, :-1].plot(color=PALETTE)
    ax2 = data.iloc[:, -1].plot(ax=ax1, secondary_y=True, color=PALETTE[n - 1:], mark_right=False)
    ax2.spines["top"].set_visible(False)
    h1, l1 = ax1.get_legend_handles_labels()
    h2, l2 = ax2.get_legend_handles_labels()
    ax1.legend(h1 + h2, l1 + [label + ":右轴" for label in l2], frameon=False, fontsize=CONFIG["font_size_legend"],
               loc="best", bbox_to_anchor=(0.5, 1.05))
    xticks(ax1, list(df.index))
    ax1.set_title(title)
    ax1.spines["top"].set_visible(False)
    ax1.figure.text(0.01, 0.01, SOURCES, fontsize=8, color="#666666")
    ax1.figure.subplots_adjust(left=CONFIG["left"], right=0.9, top=CONFIG["top"], bottom=CONFIG["bottom"])
    return png(ax1.figure)


def direct_halvoc(frames, infos, title):
    fig, main = plt.subplots()
    handles = []
    for i, (f, info) in enumerate(zip(frames, infos)):
        name = info["name"] + (" (%s)" % info["unit"] if info.get("unit") else "")
        ax = main if i == 0 else main.twiny()
        (line,) = ax.plot(pd.to_datetime(f["date"]).to_numpy(), f["value"].to_numpy(), color=PALETTE[i], label=name)
        handles.append(line)
        ax.tick_params(axis="x", colors=PALETTE[i])
        if i > 1:
            ax.spines["top"].set_position(("axes", 1 + 0.1 * (i - 1)))
    plt.legend(handles=handles, loc="best", frameon=False, fontsize=CONFIG["font_size_legend"])
    plt.subplots_adjust(left=CONFIG["left"], right=CONFIG["right"], top=CONFIG["top"], bottom=CONFIG["bottom"])
    main.set_xlabel(None)
    fig.text(0.01, 0.01, SOURCES, fontsize=8, color="#666666")
    return png(fig)


def direct_ydrovel(frames, infos, title):
    df = joined(frames, infos)
    data = df.reset_index(drop=True)
    fig, main = plt.subplots()
    handles = []
    for i in range(data.shape[1]):
        ax = main if i == 0 else main.twinx()
        (line,) = ax.plot(data.iloc[:, i], color=PALETTE[i], label=data.columns[i])
        handles.append(line)
        ax.tick_params(axis="y", color=line.get_color(), labelcolor=line.get_color())
        ax.spines["top"].set_visible(False)
        if i > 1:
            ax.spines["right"].set_position(("axes", 1 + 0.1 * (i - 1)))
    plt.legend(handles=handles, loc="upper center", frameon=False, bbox_to_anchor=(0.5, 1.12), fontsize=9)
    plt.subplots_adjust(left=CONFIG["left"], right=CONFIG["right"], top=CONFIG["top"], bottom=CONFIG["bottom"])
    fig.text(0.01, 0.01, SOURCES, fontsize=8, color="#666666")
    xticks(main, list(df.index))
    return png(fig)


CASES = [  # chart class, series count, direct version, title
    (zorvane.ChartZorvane, 3, direct_zorvane, "双轴"),
    (halvoc.ChartHalvoc, 3, direct_halvoc, "多X轴"),
    (ydrovel.ChartYdrovel, 3, direct_ydrovel, "多Y轴"),
]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args(argv)
    frames, infos = make_frames("daily")
    print(HEADER)
    worst = 0.0
    for cls, count, direct, title in CASES:
        builds = [
            (lambda s: lambda: cls(grammar="", type_name=cls.name.upper(), serie_lst=s, param={"title": title}))(
                fresh_series(frames, infos, count))
            for _ in range(args.repeat + 1)]
        worst = max(worst, compare(cls.name, len(frames[0]), builds,
                                   lambda: direct(frames[:count], infos[:count], title)))
    return report(worst)


if __name__ == "__main__":
    sys.exit(main())
