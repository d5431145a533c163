"""The charting entry module: its import, and a one-series formula chart against
MariaDB, each against the same work without the package.

    PYTHONPATH=. .venv/bin/python bench/chart_entry.py [--repeat N]

1. Import: `import vexo_data_api.chart` (every chart type registered) in a fresh
   interpreter against `import pandas, matplotlib.pyplot` in a fresh interpreter
   (target: at most 100 ms more). Also shows where the extra time goes.
2. chart_with_grammar of "(UNVAR (SERIE id) (title ...))" against MariaDB, the
   PNG included, against the same work written directly: the catalogue lookup,
   the data and information queries with pandas.read_sql, the line drawn with
   pandas and matplotlib as the single-line chart draws it, the PNG as base64
   text (target: at most 1.15 times).

Runs are interleaved so that drift hits both alike; prints the best time of each
(the least disturbed by other work on the machine) and the medians. Uses the
MariaDB of VEXO_TEST_MYSQL_URL, or starts a throwaway one.
"""

import argparse
import base64
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import pandas as pd  # noqa: E402
import sqlalchemy  # noqa: E402
from sqlalchemy.engine import make_url  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from _direct import fetch, finish  # noqa: E402
from _mysql import mysql_url  # noqa: E402
from _timing import timed as timed_run  # noqa: E402
from vexo_data_api import api  # noqa: E402
from vexo_data_api._mychart import base  # noqa: E402
from vexo_data_api._service import MysqlDatabase  # noqa: E402
from vexo_data_api._service.tavic import ServiceTavicMysql  # noqa: E402
from vexo_data_api.chart import CHART_DICT, chart_with_grammar  # noqa: E402

plt = base.plt
IMPORT_LIMIT_MS = 100.0
CHART_LIMIT = 1.15
ROWS = 750  # three years of working days
MORVIK_ID = "ID950001"
TITLE = "螺纹钢:期货收盘价"
FORMULA = '(UNVAR (SERIE %s) (title "%s"))' % (MORVIK_ID, TITLE)

# ------------------------------------------------------------------ import

CHILD = r"""
import json, sys, time
t0 = time.perf_counter()
if sys.argv[1] == "plain":
    import pandas, matplotlib.pyplot
    print(json.dumps({"total": time.perf_counter() - t0}))
elif sys.argv[1] == "package":
    import vexo_data_api.chart
    print(json.dumps({"total": time.perf_counter() - t0, "types": len(vexo_data_api.chart.CHART_DICT)}))
else:  # where the extra time goes, after pandas and pyplot
    import pandas, matplotlib.pyplot
    parts = {}
    for name in ("pydantic", "vexo_data_api.chart"):
        t = time.perf_counter()
        __import__(name)
        parts[name] = time.perf_counter() - t
    print(json.dumps(parts))
"""


def child(kind):
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONPATH=os.pathsep.join(
        p for p in [str(ROOT), os.environ.get("PYTHONPATH")] if p))
    proc = subprocess.run([sys.executable, "-c", CHILD, kind], capture_output=True, text=True, env=env, check=True)
    return json.loads(proc.stdout.splitlines()[-1])


def line(label, times, note=""):
    print(f"{label:34s} best {min(times) * 1e3:7.1f} ms   median {statistics.median(times) * 1e3:7.1f} ms   {note}")


def bench_import(repeat):
    plain, package, parts = [], [], []
    for _ in range(repeat):
        plain.append(child("plain")["total"])
        got = child("package")
        assert got["types"] == len(CHART_DICT) > 0
        package.append(got["total"])
        parts.append(child("parts"))
    best = (min(package) - min(plain)) * 1e3
    med = (statistics.median(package) - statistics.median(plain)) * 1e3
    line("import pandas, matplotlib.pyplot", plain)
    line("import vexo_data_api.chart", package, f"({len(CHART_DICT)} chart types)")
    print(f"{'extra':34s} best {best:7.1f} ms   median {med:7.1f} ms   (limit {IMPORT_LIMIT_MS:.0f} ms)")
    spent = ", ".join(f"{name} {statistics.median(p[name] for p in parts) * 1e3:.1f} ms" for name in parts[0])
    print(f"  after pandas and pyplot (medians): {spent}")
    return best


# ------------------------------------------------------------------ formula chart

def setup(url):
    engine = sqlalchemy.create_engine(url)
    with engine.begin() as conn:
        run = conn.exec_driver_sql
        run("DROP DATABASE IF EXISTS vexo_bench_chart")
        run("CREATE DATABASE vexo_bench_chart CHARACTER SET utf8mb4")
        run("CREATE TABLE vexo_bench_chart.tavic_info (morvik_id VARCHAR(20), name VARCHAR(40), unit VARCHAR(20), "
            "freq VARCHAR(20), data_source VARCHAR(40), data_dbname VARCHAR(64), data_tbname VARCHAR(64), "
            "KEY (morvik_id))")
        run("CREATE TABLE vexo_bench_chart.edb (morvik_id VARCHAR(20), date DATE, value DECIMAL(20,4), serial INT, "
            "create_dt DATETIME, KEY (morvik_id, serial, date))")
        run(f"INSERT INTO vexo_bench_chart.tavic_info VALUES ('{MORVIK_ID}', '{TITLE}', '元/吨', '日', '交易所', "
            "'vexo_bench_chart', 'edb')")
        run(f"INSERT INTO vexo_bench_chart.edb SELECT '{MORVIK_ID}', DATE_ADD('2021-01-04', INTERVAL seq DAY), "
            f"3500 + (seq %% 97) * 3.5, 0, NOW() FROM seq_0_to_{ROWS - 1}")
    engine.dispose()
    return make_url(url).set(database="vexo_bench_chart").render_as_string(hide_password=False)


def teardown(url):
    engine = sqlalchemy.create_engine(url)
    with engine.begin() as conn:
        conn.exec_driver_sql("DROP DATABASE IF EXISTS vexo_bench_chart")
    engine.dispose()


def direct(db):
    """The queries of the data service and the single-line chart, written out."""
    df, info = fetch(db, MORVIK_ID)
    dates = df["date"].tolist()
    data = pd.DataFrame({"value": df["value"].to_numpy()})
    ax = data.plot(color=base.CHART_COLOR)
    ax.set_xlim([0, len(data) - 1])
    ax.get_legend().remove()
    return df, finish(ax, dates, TITLE, [info["data_source"]], legend=False)


def timed(fn, close=lambda _: plt.close("all")):
    """(seconds, result) of fn(); close(result) then closes its figures and the garbage is collected, untimed."""
    return timed_run(fn, close, collect=True)


def bench_chart(url, repeat):
    db = MysqlDatabase(setup(url))
    saved = dict(api._GLOBAL_VAR)
    api.configure(service_tavic={"name": "mysql", "class_obj": ServiceTavicMysql, "option": {"database": db}})
    try:
        timed(lambda: chart_with_grammar(FORMULA), base.Chart.close)  # warm-up: fonts, connections
        timed(lambda: direct(db))
        ours, plain = [], []
        for _ in range(repeat):
            t, chart = timed(lambda: chart_with_grammar(FORMULA), base.Chart.close)
            ours.append(t)
            t, (df, png) = timed(lambda: direct(db))
            plain.append(t)
        assert chart.element.data["value"].tolist() == df["value"].tolist() and len(df) == ROWS
        assert base64.b64decode(chart.renderer.base64_str)[:4] == base64.b64decode(png)[:4] == b"\x89PNG"
    finally:
        api._GLOBAL_VAR.clear()
        api._GLOBAL_VAR.update(saved)
        db.close()
    ratio = min(ours) / min(plain)
    med = statistics.median(ours) / statistics.median(plain)
    line(f"chart_with_grammar, {ROWS} rows", ours)
    line("direct pandas + matplotlib", plain)
    print(f"{'ratio':34s} best {ratio:7.3f}      median {med:7.3f}      (limit {CHART_LIMIT})")
    return ratio


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=21)
    args = parser.parse_args(argv)
    extra = bench_import(args.repeat)
    with mysql_url() as url:
        try:
            ratio = bench_chart(url, args.repeat)
        finally:
            teardown(url)
    ok = extra <= IMPORT_LIMIT_MS and ratio <= CHART_LIMIT
    print("ok" if ok else "TOO SLOW")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
