"""Every main job against direct pandas / matplotlib / SQL code, in one command.

    PYTHONPATH=. .venv/bin/python bench/run.py [--repeat N] [--growth] [--big]

Inputs of realistic size: business days over five years (about 1,300 rows per
series; series start and end on different days, a few days missing) for the
line types, three series for the multi-series types, weekly data (about 260
rows) for the bar types; a formula of 5 and of 15 series over MariaDB
(VEXO_TEST_MYSQL_URL, or a throwaway server); the formula reader on formulas
of 24 to about 1,200 characters, with pyparsing's memoization off on both
sides; a fresh process drawing one lunar seasonal chart against one drawing a
single-line chart of the same series (bench/first_chart.py). Runs of both sides
are interleaved; every line gives the medians, their ratio and the load average
while the job ran.

--growth adds every chart type at 1,300 and 13,000 rows per series;
--big adds the bar types at 200,000 rows (one run each side: minutes), and a
single-line chart, a 5-series formula evaluated and the same formula drawn at
10,000, 100,000 and 1,000,000 rows per series (bench/rows.py).
"""

import argparse
import math
import os
import sys

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import brevlo_parse  # noqa: E402
import charts  # noqa: E402
import charts_multiaxis  # noqa: E402
import charts_seasonal  # noqa: E402
import charts_templates  # noqa: E402
import first_chart  # noqa: E402
import rows  # noqa: E402
from _timing import interleaved, line, quiet, timed  # noqa: E402
from vexo_data_api._mychart import base  # noqa: E402
from vexo_data_api._mychart.chart import (  # noqa: E402
    cravel, dolquin, drumvel, fennix, halvoc, kestrin, marlix, mivane, obrel, plovek, pondrel, quimbel, sarvet,
    selvarn, tessova, unvar, wenlor, ydrovel, zorvane)
from vexo_data_api.base import Serie  # noqa: E402

CHART_LIMIT, MEAN_LIMIT, FORMULA_LIMIT, READER_LIMIT = 1.10, 1.05, 1.10, 1.05
BAR_KINDS = {"obrel", "plovek", "drumvel", "pondrel", "tessova", "marlix"}


def make_frames(kind, rows, count=3):
    """`count` series of about `rows` rows ending around mid-2024, each starting
    and ending on its own day, 3% of the days missing."""
    rng = np.random.default_rng(11)
    # Beyond 50,000 rows: daily, ending in 2230, so that the dates stay within
    # what pandas' nanosecond time stamps hold.
    big = rows > 50000
    freq = "D" if big else "W-FRI" if kind == "weekly" else "B"
    dates = pd.date_range(end="2230-12-31" if big else "2024-06-28", periods=rows + 40, freq=freq)
    frames = []
    for i in range(count):
        span = dates[5 * i: len(dates) - 40 + 7 * i]
        keep = rng.random(len(span)) > 0.03
        values = 100 + i * 20 + np.cumsum(rng.normal(0, 1, len(span)))
        frames.append(pd.DataFrame({"date": span[keep].date, "value": values[keep]}))
    infos = [dict(morvik_id=f"ID00000{i}", name=n, unit=u, freq="日", data_source="统计局")
             for i, (n, u) in enumerate([("螺纹钢:期货收盘价", "元/吨"), ("热卷:期货收盘价", "元/吨"), ("铁矿石:期货收盘价", "")])]
    return frames, infos


charts_seasonal.INFO["data_source"] = "统计局"  # the source the series here give


def seasonal(direct):
    return lambda frames, infos, title: direct(frames[0], title)


_mapping = []


def direct_mivane(frames, infos, title):
    if not _mapping:
        _mapping.append(base.solar_lunar_mapping())  # built once, as the chart base keeps it
    return charts_seasonal.direct_mivane(frames[0], title, _mapping[0])


def two(direct):
    return lambda frames, infos, title: direct(frames, infos)


CASES = [  # chart class, series count, direct version (frames, infos, title), title
    (unvar.ChartUnvar, 1, two(charts.direct_unvar), "单折线"),
    (cravel.ChartCravel, 3, two(charts.direct_cravel), "多折线"),
    (obrel.ChartObrel, 1, two(charts.direct_obrel), "单柱"),
    (plovek.ChartPlovek, 3, two(charts.direct_plovek), "多组柱"),
    (drumvel.ChartDrumvel, 3, two(charts.direct_drumvel), "堆积柱"),
    (quimbel.ChartQuimbel, 1, two(charts.direct_quimbel), "直方图"),
    (dolquin.ChartDolquin, 3, two(charts.direct_dolquin), "表格"),
    (zorvane.ChartZorvane, 3, charts_multiaxis.direct_zorvane, "双轴"),
    (halvoc.ChartHalvoc, 3, charts_multiaxis.direct_halvoc, "多X轴"),
    (ydrovel.ChartYdrovel, 3, charts_multiaxis.direct_ydrovel, "多Y轴"),
    (sarvet.ChartSarvet, 1, seasonal(charts_seasonal.direct_sarvet), "季节性"),
    (kestrin.ChartKestrin, 1, seasonal(charts_seasonal.direct_kestrin), "季节性(周度)"),
    (selvarn.ChartSelvarn, 1, seasonal(charts_seasonal.direct_selvarn), "季节性(面积)"),
    (mivane.ChartMivane, 1, direct_mivane, "农历季节性"),
    (fennix.ChartFennix, 1, two(charts_templates.direct_fennix), "模板1"),
    (pondrel.ChartPondrel, 1, two(charts_templates.direct_pondrel), "模板4"),
    (wenlor.ChartWenlor, 2, two(lambda f, i: charts_templates.direct_spread(f, i, False)), "模板2"),
    (tessova.ChartTessova, 2, two(lambda f, i: charts_templates.direct_spread(f, i, True)), "模板3"),
    (marlix.ChartMarlix, 3, two(charts_templates.direct_marlix), "模板5"),
]


ALL = {case[0].name for case in CASES}


def chart_job(cls, count, direct, title, frames, infos, repeat, warm=1):
    def ours():
        series = [Serie(f.copy(), **info) for f, info in zip(frames[:count], infos[:count])]
        return quiet(lambda: cls(grammar="", type_name=cls.name.upper(),
                                 serie_lst=series if count > 1 else series[0], param={"title": title}), cls.close)

    o, d = interleaved(ours, lambda: quiet(lambda: direct(frames[:count], infos[:count], title), charts.close_all),
                       repeat, warm)
    return line(cls.name.upper(), len(frames[0]), o, d)


def charts_at(rows_daily, rows_weekly, repeat, warm=1, only=None):
    data = {}
    ratios = {}
    for cls, count, direct, title in CASES:
        if only and cls.name not in only:
            continue
        kind, rows = ("weekly", rows_weekly) if cls.name in BAR_KINDS else ("daily", rows_daily)
        if (kind, rows) not in data:
            data[kind, rows] = make_frames(kind, rows)
        ratios[cls.name] = chart_job(cls, count, direct, title, *data[kind, rows], repeat, warm)
    return ratios


# ------------------------------------------------------------------ formula over MariaDB

def formula_jobs(repeat):
    import grammar_formula as gf
    import sqlalchemy
    from _mysql import mysql_url
    from vexo_data_api import api
    from vexo_data_api._mychart.grammar import Sexp
    from vexo_data_api._service import MysqlDatabase
    from vexo_data_api._service.tavic import ServiceTavicMysql

    def direct(engine, ids):
        """The same fetches on one connection for the batch: per series the
        catalogue lookup, the rows, the information."""
        out = []
        with engine.connect() as conn:
            for i, m in enumerate(ids):
                p = {"m": m}
                dbname, tbname = pd.read_sql("select data_dbname,data_tbname from tavic_info where morvik_id=%(m)s",
                                             conn, params=p).iloc[0]
                df = pd.read_sql(f"select date, value from {dbname}.{tbname} where morvik_id=%(m)s and serial=0 "
                                 "and date>='2001-01-01' order by date", conn, params=p)
                df["value"] = df["value"].astype("float64")
                if i % 3 == 0:
                    df["value"] = df["value"] * 1.5 + 100
                info = pd.read_sql("select morvik_id, name, unit, freq, data_source from tavic_info "
                                   "where morvik_id=%(m)s", conn, params=p).iloc[0].to_dict()
                out.append((df, info))
        return out

    ratios = {}
    with mysql_url() as url:
        url = gf.setup(url)
        db = MysqlDatabase(url)
        engine = sqlalchemy.create_engine(url)
        api.configure(service_tavic={"name": "mysql", "class_obj": ServiceTavicMysql, "option": {"database": db}})
        for n in (5, 15):
            ids = gf.IDS[:n]
            formula = "(CRAVEL (" + " ".join(
                f"(+ (* 1.5 (SERIE {m} (start_date 2001-01-01))) 100)" if i % 3 == 0
                else f"(SERIE {m} (start_date 2001-01-01))" for i, m in enumerate(ids)) + "))"
            got = Sexp(formula).get_result()["serie_lst"]
            ref = direct(engine, ids)
            assert [s.df["value"].tolist() for s in got] == [r[0]["value"].tolist() for r in ref]
            o, d = interleaved(lambda: timed(lambda: Sexp(formula).get_result())[0],
                               lambda: timed(lambda: direct(engine, ids))[0], repeat, warm=2)
            ratios[n] = line(f"formula {n} series", len(ref[0][0]), o, d)
        engine.dispose()
        db.close()
    return ratios


# ------------------------------------------------------------------ formula reader

def reader_jobs(repeat):
    """On the footing of bench/brevlo_parse.py: memoization off on both sides (the
    charts before have turned it on), the thread's processor time."""
    from vexo_data_api._mychart.brevlo import grammar_to_list

    ratios = []
    restore = brevlo_parse.without_memoization()
    try:
        for text in brevlo_parse.FORMULAS:
            assert grammar_to_list(text) == brevlo_parse.python_grammar_to_list(text)
            o, d = brevlo_parse.interleaved_per_call(text, 20, repeat)
            ratios.append(line(f"reader {len(text.strip())} chars", "", o, d))
    finally:
        restore()
    return ratios


# ------------------------------------------------------------------ a fresh process

def first_chart_job(repeat):
    lunar, single_line = first_chart.job(repeat)
    return line("fresh MIVANE / UNVAR", 1300, lunar, single_line)


# ------------------------------------------------------------------ the command

def geomean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--growth", action="store_true")
    parser.add_argument("--big", action="store_true")
    parser.add_argument("--no-mysql", action="store_true", help="skip the formula over MariaDB")
    parser.add_argument("--only", help="chart types to time, comma-separated (default: all)")
    args = parser.parse_args(argv)
    only = set(args.only.lower().split(",")) if args.only else None
    print(f"{'job':22s} {'rows':>7} {'ours ms':>10} {'direct ms':>10} {'ratio':>7} {'load':>6}")
    chart_ratios = charts_at(1300, 260, args.repeat, only=only)
    formula = {} if args.no_mysql else formula_jobs(args.repeat)
    reader = reader_jobs(args.repeat)
    fresh = first_chart_job(args.repeat)
    if args.growth:
        print("-- growth: every chart type at 1,300 and 13,000 rows per series")
        charts_at(1300, 1300, max(3, args.repeat // 3), only=only)
        # Ten times the rows: the line types three runs, the bar types (tens of thousands of bars) one.
        charts_at(13000, 13000, max(3, args.repeat // 3), only=(only or ALL) - BAR_KINDS)
        charts_at(13000, 13000, 1, warm=0, only=(only or ALL) & BAR_KINDS)
    if args.big:
        print("-- bar types at 200,000 rows (one run each side)")
        charts_at(200000, 200000, 1, warm=0, only=BAR_KINDS & only if only else BAR_KINDS)
        print("-- a single-line chart and a 5-series formula at 10,000 to 1,000,000 rows per series")
        big_ok = rows.run_sizes(rows.SIZES, 3)
    mean, worst = geomean(chart_ratios.values()), max(chart_ratios.values())
    ok = (mean <= MEAN_LIMIT and worst <= CHART_LIMIT and all(r <= FORMULA_LIMIT for r in formula.values())
          and geomean(reader) <= READER_LIMIT and fresh <= first_chart.LIMIT and (not args.big or big_ok))
    print(f"summary: charts geomean {mean:.3f} (goal {MEAN_LIMIT}), worst {worst:.3f} "
          f"{max(chart_ratios, key=chart_ratios.get).upper()} (goal {CHART_LIMIT}); "
          + "".join(f"formula {n} series {r:.3f}; " for n, r in formula.items())
          + f"reader geomean {geomean(reader):.3f} (goal {READER_LIMIT}), worst {max(reader):.3f}; "
          + f"fresh MIVANE / UNVAR {fresh:.3f} (goal {first_chart.LIMIT}); load {os.getloadavg()[0]:.2f}: "
          + ("all within goal" if ok else "NOT all within goal"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
