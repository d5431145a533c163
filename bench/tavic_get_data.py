"""RepoTavicMysql.get_data of 100,000 rows against a plain pandas.read_sql of
the same query on a connection of the same database object.

    PYTHONPATH=. .venv/bin/python bench/tavic_get_data.py

Uses the MariaDB of VEXO_TEST_MYSQL_URL, or starts a throwaway one with
scripts/mysql-test-server. Prints the median times and their ratio (target:
at most 1.3) for a DECIMAL value column and for a text value column (where
every value goes through float()).
"""

import statistics
import sys
from pathlib import Path

import pandas as pd
import sqlalchemy

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from _mysql import mysql_url  # noqa: E402
from _timing import timed  # noqa: E402
from vexo_data_api._service import MysqlDatabase  # noqa: E402
from vexo_data_api._service.tavic import ParamTavicdata, RepoTavicMysql  # noqa: E402

ROWS = 100_000
REPEAT = 7
LIMIT = 1.3
CASES = [("ID900001", "edb_decimal", "DECIMAL(20,4)"), ("ID900002", "edb_text", "VARCHAR(32)")]


def setup(url):
    engine = sqlalchemy.create_engine(url)
    with engine.begin() as conn:
        run = conn.exec_driver_sql
        run("CREATE TABLE IF NOT EXISTS tavic_info (morvik_id VARCHAR(20), name VARCHAR(40), unit VARCHAR(20), "
            "freq VARCHAR(20), data_source VARCHAR(40), data_dbname VARCHAR(64), data_tbname VARCHAR(64))")
        run("DELETE FROM tavic_info WHERE morvik_id IN ('ID900001', 'ID900002')")
        run("DROP DATABASE IF EXISTS tavic_bench")
        run("CREATE DATABASE tavic_bench")
        for morvik_id, table, value_type in CASES:
            run(f"INSERT INTO tavic_info VALUES ('{morvik_id}', 'bench', '', '', '', 'tavic_bench', '{table}')")
            run(f"CREATE TABLE tavic_bench.{table} (morvik_id VARCHAR(20), date DATE, value {value_type}, "
                "serial INT, create_dt DATETIME, KEY (morvik_id, serial, date))")
            run(f"INSERT INTO tavic_bench.{table} SELECT '{morvik_id}', DATE_ADD('1750-01-01', INTERVAL seq DAY), "
                f"(seq %% 9973) / 7.0 - 500, 0, NOW() FROM seq_0_to_{ROWS - 1}")
    engine.dispose()


def teardown(url):
    engine = sqlalchemy.create_engine(url)
    with engine.begin() as conn:
        conn.exec_driver_sql("DROP DATABASE IF EXISTS tavic_bench")
        conn.exec_driver_sql("DELETE FROM tavic_info WHERE morvik_id IN ('ID900001', 'ID900002')")
    engine.dispose()


def bench(url):
    db = MysqlDatabase(url)
    repo = RepoTavicMysql(db)
    worst = 0.0
    for morvik_id, table, value_type in CASES:
        param = ParamTavicdata(morvik_id=morvik_id)
        sql = (f"select date, value from tavic_bench.{table} "
               "where morvik_id=%(morvik_id)s and serial=0  order by date;")

        def plain():
            with db.with_conn() as conn:
                return pd.read_sql(sql, conn, params={"morvik_id": morvik_id})

        ours, base = [], []
        for _ in range(REPEAT):  # interleaved, so that drift hits both alike
            t, df = timed(lambda: repo.get_data(param))
            ours.append(t)
            t, ref = timed(plain)
            base.append(t)
        assert len(df) == ROWS and df["value"].dtype == "float64"
        assert df["value"].tolist() == [float(v) for v in ref["value"]]
        ratio = statistics.median(ours) / statistics.median(base)
        worst = max(worst, ratio)
        print(f"{value_type:14} get_data {statistics.median(ours) * 1e3:7.1f} ms   "
              f"read_sql {statistics.median(base) * 1e3:7.1f} ms   ratio {ratio:.3f}")
    db.close()
    print(f"worst ratio {worst:.3f} (limit {LIMIT})")
    return worst


def main():
    with mysql_url() as url:
        setup(url)
        try:
            worst = bench(url)
        finally:
            teardown(url)
    sys.exit(0 if worst <= LIMIT else 1)


if __name__ == "__main__":
    main()
