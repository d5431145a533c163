"""A 15-series formula evaluated against MariaDB, against the same work written
directly: for each series the catalogue lookup, the data query and the
information query with pandas.read_sql, the float conversion, the frame and
the same pandas arithmetic.

    PYTHONPATH=. .venv/bin/python bench/grammar_formula.py

Uses the MariaDB of VEXO_TEST_MYSQL_URL, or starts a throwaway one. Runs are
interleaved; prints the best and the median times and the ratio of the best
ones (target: at most 1.2), the figure least moved by other load.
"""

import statistics
import sys
from pathlib import Path

import pandas as pd
import sqlalchemy
from sqlalchemy.engine import make_url

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from _direct import fetch  # noqa: E402
from _mysql import mysql_url  # noqa: E402
from _timing import timed  # noqa: E402
from vexo_data_api import api  # noqa: E402
from vexo_data_api._mychart.grammar import Sexp  # noqa: E402
from vexo_data_api._service import MysqlDatabase  # noqa: E402
from vexo_data_api._service.tavic import ServiceTavicMysql  # noqa: E402

SERIES = 15
ROWS = 2000
REPEAT = 15
LIMIT = 1.2
IDS = [f"ID9{i:05d}" for i in range(SERIES)]
# Every series with a start date; every third one also scaled and shifted by a constant.
FORMULA = "(CRAVEL (" + " ".join(
    f"(+ (* 1.5 (SERIE {m} (start_date 2001-01-01))) 100)" if i % 3 == 0 else f"(SERIE {m} (start_date 2001-01-01))"
    for i, m in enumerate(IDS)) + "))"


def setup(url):
    engine = sqlalchemy.create_engine(url)
    with engine.begin() as conn:
        run = conn.exec_driver_sql
        run("DROP DATABASE IF EXISTS vexo_bench_grammar")
        run("CREATE DATABASE vexo_bench_grammar")
        run("CREATE TABLE vexo_bench_grammar.tavic_info (morvik_id VARCHAR(20), name VARCHAR(40), "
            "unit VARCHAR(20), freq VARCHAR(20), data_source VARCHAR(40), data_dbname VARCHAR(64), "
            "data_tbname VARCHAR(64), KEY (morvik_id))")
        run("CREATE TABLE vexo_bench_grammar.edb (morvik_id VARCHAR(20), date DATE, value DECIMAL(20,4), "
            "serial INT, create_dt DATETIME, KEY (morvik_id, serial, date))")
        for m in IDS:
            run(f"INSERT INTO vexo_bench_grammar.tavic_info VALUES ('{m}', '{m}', '吨', '日', 'bench', "
                "'vexo_bench_grammar', 'edb')")
            run(f"INSERT INTO vexo_bench_grammar.edb SELECT '{m}', DATE_ADD('2000-01-01', INTERVAL seq DAY), "
                f"(seq %% 997) / 7.0, 0, NOW() FROM seq_0_to_{ROWS - 1}")
    engine.dispose()
    return make_url(url).set(database="vexo_bench_grammar").render_as_string(hide_password=False)


def direct(db):
    """The same queries and pandas operations, written out."""
    out = []
    for i, m in enumerate(IDS):
        df, info = fetch(db, m, "2001-01-01")
        if i % 3 == 0:
            df = pd.DataFrame({"date": df["date"], "value": df["value"] * 1.5 + 100})
        out.append((df, info))
    return out


def main():
    with mysql_url() as url:
        db = MysqlDatabase(setup(url))
        api.configure(service_tavic={"name": "mysql", "class_obj": ServiceTavicMysql, "option": {"database": db}})
        ours, base = [], []
        for _ in range(REPEAT):  # interleaved, so that drift hits both alike
            t, rec = timed(lambda: Sexp(FORMULA).get_result())
            ours.append(t)
            t, ref = timed(lambda: direct(db))
            base.append(t)
        series = rec["serie_lst"]
        assert len(series) == SERIES and all(len(s.df) == ROWS - 366 for s in series)
        assert series[0].df["value"].tolist() == ref[0][0]["value"].tolist()
        db.close()
    ratio = min(ours) / min(base)
    print(f"{SERIES}-series formula: best {min(ours) * 1e3:6.1f} ms, median {statistics.median(ours) * 1e3:6.1f} ms")
    print(f"direct:            best {min(base) * 1e3:6.1f} ms, median {statistics.median(base) * 1e3:6.1f} ms")
    print(f"ratio of the best times {ratio:.3f} (limit {LIMIT})")
    sys.exit(0 if ratio <= LIMIT else 1)


if __name__ == "__main__":
    main()
