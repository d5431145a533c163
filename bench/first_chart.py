"""A fresh process drawing one chart: the lunar seasonal chart (MIVANE) against
the single-line chart (UNVAR) of the same series, each a whole interpreter run
timed from outside (start-up, imports, the chart, its PNG).

    PYTHONPATH=. .venv/bin/python bench/first_chart.py [--repeat N]

The series: business days over five years (1,300 rows). Runs of the two kinds
are interleaved after one warm-up each; prints the medians and their ratio
(target: at most 1.10). bench/run.py runs the same job.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LIMIT = 1.10

CHILD = r"""
import sys

import matplotlib

matplotlib.use("Agg")

import numpy as np
import pandas as pd

from vexo_data_api.base import Serie
from vexo_data_api.chart import chart_with_data

days = pd.bdate_range(end="2024-06-28", periods=1300)
values = 100 + np.cumsum(np.random.default_rng(11).normal(0, 1, len(days)))
serie = Serie(pd.DataFrame({"date": days.date, "value": values}), "ID000001", "螺纹钢:期货收盘价", "交易所", "元/吨", "日")
chart = chart_with_data(sys.argv[1], serie, {"title": "螺纹钢"})
assert chart.renderer.base64_str
"""


def process_seconds(kind):
    """Wall time of one interpreter drawing one chart of type `kind`."""
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONPATH=os.pathsep.join(
        p for p in [str(ROOT), os.environ.get("PYTHONPATH")] if p))
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", CHILD, kind], env=env, check=True)
    return time.perf_counter() - start


def job(repeat):
    """Seconds of the MIVANE and of the UNVAR processes, interleaved after a warm-up of each."""
    process_seconds("MIVANE"), process_seconds("UNVAR")
    lunar, line = [], []
    for _ in range(repeat):
        lunar.append(process_seconds("MIVANE"))
        line.append(process_seconds("UNVAR"))
    return lunar, line


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9)
    args = parser.parse_args(argv)
    lunar, line = job(args.repeat)
    ratio = statistics.median(lunar) / statistics.median(line)
    print(f"fresh process, MIVANE: median {statistics.median(lunar) * 1e3:7.1f} ms (best {min(lunar) * 1e3:7.1f})")
    print(f"fresh process, UNVAR:  median {statistics.median(line) * 1e3:7.1f} ms (best {min(line) * 1e3:7.1f})")
    print(f"ratio {ratio:.3f} (limit {LIMIT}); load {os.getloadavg()[0]:.2f}: " + ("ok" if ratio <= LIMIT else "TOO SLOW"))
    return 0 if ratio <= LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())
