"""Base chart types against the same chart drawn directly with pandas and matplotlib.

    PYTHONPATH=. .venv/bin/python bench/charts.py [--repeat N]

For every chart type: the time to build the chart from ready series (data
preparation, drawing, PNG as base64 text) and the time of hand-written pandas
and matplotlib code that draws the same artists on a figure of the same size
and dpi. Runs are interleaved; prints the best time of each (the least
disturbed by other work on the machine), their ratio (target: at most 1.10)
and the ratio of the medians.
"""

import argparse
import base64
import io
import statistics
import sys

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from _direct import CONFIG, finish  # noqa: E402
from _timing import quiet  # noqa: E402
from vexo_data_api._mychart import base  # noqa: E402
from vexo_data_api._mychart.chart import cravel, dolquin, drumvel, obrel, plovek, quimbel, unvar  # noqa: E402
from vexo_data_api.base import Serie  # noqa: E402

plt = base.plt
PALETTE = base.CHART_COLOR
RATIO_LIMIT = 1.10


# ------------------------------------------------------------------ test data

def make_frames(kind):
    """Three series with different starts, ends and gaps: daily for lines, monthly for bars."""
    rng = np.random.default_rng(3)
    if kind == "daily":
        spans = [("2021-01-04", "2024-06-28"), ("2021-06-01", "2024-06-28"), ("2021-01-04", "2024-03-29")]
        freq = "B"
    else:
        spans = [("2021-01-31", "2024-06-30"), ("2021-07-31", "2024-06-30"), ("2021-01-31", "2024-03-31")]
        freq = "ME"
    frames = []
    for i, (start, end) in enumerate(spans):
        dates = pd.date_range(start, end, freq=freq)
        keep = rng.random(len(dates)) > 0.05  # a few missing days
        values = 100 + i * 20 + np.cumsum(rng.normal(0, 1, len(dates)))
        frames.append(pd.DataFrame({"date": dates[keep].date, "value": values[keep]}))
    infos = [dict(morvik_id=f"ID00000{i}", name=n, unit=u, freq="日", data_source="统计局")
             for i, (n, u) in enumerate([("螺纹钢:期货收盘价", "元/吨"), ("热卷:期货收盘价", "元/吨"), ("铁矿石:期货收盘价", "")])]
    return frames, infos


def fresh_series(frames, infos, count):
    return [Serie(f.copy(), **info) for f, info in zip(frames[:count], infos[:count])]


# ------------------------------------------------------------------ direct drawing

def display_name(info):
    return info["name"] + (" (%s)" % info["unit"] if info.get("unit") else "")


def joined(frames, infos):
    parts = []
    for f, info in zip(frames, infos):
        f = f.copy()
        f["date"] = pd.to_datetime(f["date"]).dt.date
        parts.append(f.set_index("date")["value"].rename(display_name(info)))
    df = pd.concat(parts, axis=1).sort_index()
    for col in df.columns:
        last = df[col].last_valid_index()
        df[col] = df[col].ffill().mask(df.index > last)
    return df


def direct_unvar(frames, infos):
    f = frames[0]
    data = pd.DataFrame({"value": f["value"].to_numpy()})
    ax = data.plot(color=PALETTE)
    ax.set_xlim([0, len(data) - 1])
    ax.get_legend().remove()
    return finish(ax, list(f["date"]), "单折线", ["统计局"], legend=False)


def direct_cravel(frames, infos):
    df = joined(frames, infos)
    ax = df.reset_index(drop=True).plot(color=PALETTE)
    return finish(ax, list(df.index), "多折线", ["统计局"])


def direct_obrel(frames, infos):
    f = frames[0]
    n = len(f)
    fig, ax = plt.subplots()
    ax.bar(np.arange(n), f["value"].to_numpy(), 0.5, color=PALETTE[0])
    ax.set_xlim([-1, n])
    return finish(ax, list(f["date"]), "单柱", ["统计局"], legend=False)


def direct_plovek(frames, infos):
    df = joined(frames, infos)
    fig, ax = plt.subplots()
    k, n = df.shape[1], len(df)
    span = 0.8 / k
    for i, col in enumerate(df.columns):
        ax.bar(np.arange(n) - (0.8 - span) / 2 + i * span, df[col].to_numpy(), span, color=PALETTE[i], label=col)
    return finish(ax, list(df.index), "多组柱", ["统计局"])


def direct_drumvel(frames, infos):
    df = joined(frames, infos)
    fig, ax = plt.subplots()
    x = range(len(df))
    for i, col in enumerate(df.columns):
        bottom = None if i == 0 else df.iloc[:, :i].sum(axis=1)
        ax.bar(x, df[col], bottom=bottom, color=PALETTE[i], label=col)
    return finish(ax, list(df.index), "堆积柱", ["统计局"])


def direct_quimbel(frames, infos):
    f = frames[0]
    values = f["value"]
    fig, ax = plt.subplots()
    values.plot(kind="hist", bins="fd", color=PALETTE, ax=ax,
                label=f"时间区间:{min(f['date']):%Y%m%d}-{max(f['date']):%Y%m%d}")
    latest = values.iloc[-1]
    pct = round((values <= latest).sum() / len(values) * 100, 1)
    ax.axvline(latest, c="r", alpha=0.6, label=f"最新值:{round(float(latest), 2)},分位数:{pct}%")
    ax.legend(loc="best", frameon=False, fontsize=CONFIG["font_size_legend"])  # no headroom above the bars
    return finish(ax, [], "直方图", ["统计局"], legend=False, ticks=False)


def direct_dolquin(frames, infos):
    rows = []
    for f, info in zip(frames, infos):
        s = f.assign(date=pd.to_datetime(f["date"])).sort_values("date")
        dates, values = s["date"].to_numpy(), s["value"].to_numpy()
        latest_date = dates[-1]

        def as_of(d):  # the last value dated on or before d
            i = dates.searchsorted(np.datetime64(d), side="right")
            return None if i == 0 else values[i - 1]

        latest = values[-1]
        row = {"name": info["name"], "最新值": "%.1f" % latest}
        for key, step, fmt in [("周同比", pd.DateOffset(weeks=1), "%.f%%"), ("月同比", pd.DateOffset(months=1), "%.1f%%"),
                               ("年同比", pd.DateOffset(years=1), "%.f%%")]:
            before = as_of(pd.Timestamp(latest_date) - step)
            row[key] = "-" if before is None or before == 0 else fmt % ((latest / before - 1) * 100)
        rows.append(row)
    table_df = pd.DataFrame(rows)
    table_df = table_df.set_index("name")
    fig, ax = plt.subplots()
    table = plt.table(cellText=table_df.values.tolist(), colLabels=table_df.columns, rowLabels=list(table_df.index),
                      loc="center", cellLoc="center", rowLoc="center")
    table.auto_set_font_size(False)
    table.set_fontsize(10)
    table.auto_set_column_width([-1, 0, 1, 2, 3])
    table.scale(1, 2)
    plt.suptitle("表格", y=0.9)
    plt.axis("off")
    plt.subplots_adjust(left=CONFIG["left"], right=CONFIG["right"], top=CONFIG["top"], bottom=CONFIG["bottom"])
    fig.text(0.01, 0.01, "数据来源：统计局", fontsize=8, color="#666666")
    buf = io.BytesIO()
    fig.savefig(buf, format="png")
    plt.close("all")
    return base64.b64encode(buf.getvalue()).decode("ascii")


CASES = [  # chart class, series count, data kind, direct version, title
    (unvar.ChartUnvar, 1, "daily", direct_unvar, "单折线"),
    (cravel.ChartCravel, 3, "daily", direct_cravel, "多折线"),
    (obrel.ChartObrel, 1, "monthly", direct_obrel, "单柱"),
    (plovek.ChartPlovek, 3, "monthly", direct_plovek, "多组柱"),
    (drumvel.ChartDrumvel, 3, "monthly", direct_drumvel, "堆积柱"),
    (quimbel.ChartQuimbel, 1, "daily", direct_quimbel, "直方图"),
    (dolquin.ChartDolquin, 3, "daily", direct_dolquin, "表格"),
]


def close_all(_):
    plt.close("all")


def timed(fn, close=close_all):
    """Seconds of fn(), its printing dropped; close(what it returned) then closes its figures, untimed."""
    return quiet(fn, close)


HEADER = f"{'chart':8s} {'rows':>5s} {'chart ms':>9s} {'direct ms':>10s} {'ratio':>6s} {'median ratio':>13s}"


def compare(name, rows, builds, direct):
    """Times the chart builds (the first one a warm-up) against `direct`,
    interleaved so that drift hits both alike; prints a row, returns the ratio
    of the best times."""
    timed(builds[0], base.Chart.close)
    timed(direct)
    chart_t, direct_t = [], []
    for build in builds[1:]:
        chart_t.append(timed(build, base.Chart.close))
        direct_t.append(timed(direct))
    c, d = min(chart_t), min(direct_t)
    med = statistics.median(chart_t) / statistics.median(direct_t)
    print(f"{name:8s} {rows:5d} {c * 1e3:9.1f} {d * 1e3:10.1f} {c / d:6.3f} {med:13.3f}")
    return c / d


def report(worst):
    print(f"worst ratio {worst:.3f} (limit {RATIO_LIMIT:.2f}): {'ok' if worst <= RATIO_LIMIT else 'TOO SLOW'}")
    return 0 if worst <= RATIO_LIMIT else 1


def main(argv=None, cases=None):
    """Times each (chart type, series count, data kind, direct drawing, title) of `cases`."""
    cases = CASES if cases is None else cases
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args(argv)
    data = {kind: make_frames(kind) for kind in ("daily", "monthly")}
    print(HEADER)
    worst = 0.0
    for cls, count, kind, direct, title in cases:
        frames, infos = data[kind]
        builds = [
            (lambda s: lambda: cls(grammar="", type_name=cls.name.upper(),
                                   serie_lst=s if count > 1 else s[0], param={"title": title}))(
                fresh_series(frames, infos, count))
            for _ in range(args.repeat + 1)]
        worst = max(worst, compare(cls.name, len(frames[0]), builds,
                                   lambda: direct(frames[:count], infos[:count])))
    return report(worst)


if __name__ == "__main__":
    sys.exit(main())
