"""How the cost grows with the rows: a single-line chart of one daily series, a
5-series formula evaluated and the same formula drawn as a multi-line chart,
at 10,000, 100,000 and 1,000,000 rows per series, against direct pandas and
matplotlib code that computes and draws the same.

    PYTHONPATH=. .venv/bin/python bench/rows.py [--repeat N] [--rows 10000,100000]

The series come from a data service in memory (daily frames of calendar dates,
3% of the days missing, each series starting and ending on its own day; a
million rows reach back to year 1), so that only the package's own work and
the libraries' differ. Runs of both sides are interleaved; prints the medians,
their ratio and the load average while the job ran.
"""

import argparse
import datetime as dt
import sys

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from _direct import finish  # noqa: E402
from _timing import interleaved, line  # noqa: E402
from _timing import timed as timed_run  # noqa: E402
from charts import close_all, direct_unvar  # noqa: E402
from vexo_data_api import api  # noqa: E402
from vexo_data_api._mychart import base  # noqa: E402
from vexo_data_api._mychart.grammar import Sexp  # noqa: E402
from vexo_data_api.base import Serie  # noqa: E402
from vexo_data_api.chart import chart_with_data, chart_with_grammar  # noqa: E402

SIZES = (10_000, 100_000, 1_000_000)
# The goals per job at 100,000 rows and at 1,000,000 (smaller sizes: printed only).
LIMITS = {"UNVAR": (1.5, 2.0), "formula evaluated": (1.3, 1.3), "formula CRAVEL": (1.3, 1.3)}
IDS = [f"ID90000{i}" for i in range(5)]
WINDOW = 20
FORMULA = "(CRAVEL ((SERIE {}) (* (SERIE {}) 2) (+ (SERIE {}) (SERIE {})) (MA (SERIE {}) (window {}))))".format(
    *IDS, WINDOW)
SOURCE = "统计局"


def make_frames(rows):
    """Five daily series of about `rows` rows, by identifier."""
    rng = np.random.default_rng(7)
    first = dt.date(1, 1, 1).toordinal() if rows > 700_000 else dt.date(2024, 6, 28).toordinal() - rows - 40
    frames = {}
    for i, key in enumerate(IDS):
        days = np.arange(first + 3 * i, first + rows + 5 * i)
        keep = rng.random(len(days)) > 0.03
        dates = [dt.date.fromordinal(int(d)) for d in days[keep]]
        values = 100 + 10 * i + np.cumsum(rng.normal(0, 1, len(days)))[keep]
        frames[key] = pd.DataFrame({"date": pd.Series(dates, dtype=object), "value": values})
    return frames


def info_of(key):
    return dict(morvik_id=key, name="指标" + "ABCDE"[IDS.index(key)], unit="元/吨", freq="日", data_source=SOURCE)


class MemoryService:
    """A data service over FRAMES: a copy of the frame, as a database read makes a new one."""

    FRAMES = {}

    def __init__(self, database):
        pass

    def get_data(self, param):
        return MemoryService.FRAMES[param.morvik_id].copy()

    def get_info(self, param):
        return info_of(param.morvik_id)


# ------------------------------------------------------------------ direct code

def direct_formula():
    """The formula's four series, computed as a pandas user would."""
    get = MemoryService.FRAMES
    a, b, c, d, e = (get[k].copy() for k in IDS)
    b = pd.DataFrame({"date": b["date"], "value": b["value"] * 2})
    cd = c.merge(d, on="date", how="inner", sort=True)
    cd = pd.DataFrame({"date": cd["date"], "value": cd["value_x"] + cd["value_y"]})
    ma = e.set_index("date")["value"].rolling(WINDOW).mean().dropna().reset_index()
    names = ["指标A (元/吨)", "指标B*2 (元/吨)", "指标C+指标D (元/吨)", "指标E (元/吨)"]
    return [(f, n) for f, n in zip([a, b, cd, ma], names)]


def direct_cravel():
    parts = [f.set_index("date")["value"].rename(n) for f, n in direct_formula()]
    df = pd.concat(parts, axis=1, sort=True)
    for col in df.columns:  # filled up to each series' own end
        df[col] = df[col].ffill().where(df[col].bfill().notna())
    ax = df.reset_index(drop=True).plot(color=base.CHART_COLOR)
    return finish(ax, df.index.tolist(), "", [SOURCE])


# ------------------------------------------------------------------ the jobs

def check():
    """Both sides compute the same: the formula's series, the chart's values."""
    got = Sexp(FORMULA).get_result()["serie_lst"]
    assert len(got) == 4
    for s, (f, _) in zip(got, direct_formula()):
        assert s.df["date"].tolist() == f["date"].tolist()
        assert np.allclose(s.df["value"].to_numpy(), f["value"].to_numpy())
    chart = chart_with_data("UNVAR", Serie(MemoryService.FRAMES[IDS[0]].copy(), **info_of(IDS[0])))
    assert chart.element.data["value"].tolist() == MemoryService.FRAMES[IDS[0]]["value"].tolist()
    base.plt.close("all")


def timed(fn):
    return timed_run(fn, close_all, silent=True, collect=True)[0]


def jobs_at(rows, repeat):
    MemoryService.FRAMES = make_frames(rows)
    check()
    n = len(MemoryService.FRAMES[IDS[0]])
    frame, info = MemoryService.FRAMES[IDS[0]], info_of(IDS[0])
    ratios = {}

    def unvar():
        serie = Serie(frame.copy(), **info)
        return timed(lambda: chart_with_data("UNVAR", serie, {"title": "单折线"}))

    # The single-line chart's direct code of bench/charts.py.
    ratios["UNVAR"] = line("UNVAR", n, *interleaved(unvar,
                                                    lambda: timed(lambda: direct_unvar([frame], [info])), repeat))
    ratios["formula evaluated"] = line("formula evaluated", n, *interleaved(
        lambda: timed(lambda: Sexp(FORMULA).get_result()), lambda: timed(direct_formula), repeat))
    ratios["formula CRAVEL"] = line("formula CRAVEL", n, *interleaved(
        lambda: timed(lambda: chart_with_grammar(FORMULA)), lambda: timed(direct_cravel), repeat))
    return ratios


def configure():
    api.configure(service_tavic={"name": "mysql", "class_obj": MemoryService, "option": {"database": None}})


def run_sizes(sizes, repeat):
    """Prints a line per job and size; true when every ratio is within its goal."""
    saved = dict(api._GLOBAL_VAR)
    configure()
    ok = True
    try:
        for rows in sizes:
            for job, ratio in jobs_at(rows, repeat).items():
                if rows >= 100_000:
                    ok = ok and ratio <= LIMITS[job][rows > 100_000]
    finally:
        api._GLOBAL_VAR.clear()
        api._GLOBAL_VAR.update(saved)
    return ok


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--rows", help="rows per series, comma-separated (default: 10000,100000,1000000)")
    args = parser.parse_args(argv)
    sizes = [int(r) for r in args.rows.split(",")] if args.rows else SIZES
    print(f"{'job':22s} {'rows':>7} {'ours ms':>10} {'direct ms':>10} {'ratio':>7} {'load':>6}")
    ok = run_sizes(sizes, args.repeat)
    print("all within goal" if ok else "NOT all within goal")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
