"""The MySQL repositories' test data on the real MariaDB: catalogue `tavic_info` in
the default database, indicator rows in the databases it names, quotations in
pallendor_china_day_quotation.china_future_day_quotation; and the database object
recording its scopes."""

import datetime as dt

import pandas as pd
import pytest

from vexo_data_api._service import MysqlDatabase
from vexo_data_api._service.tavic import ParamTavicdata

D = dt.date
QUOTE_FIELDS = ["close", "open", "high", "low", "settle", "presettle", "preclose", "vol", "oi", "amount"]
QUOTE_DB = "pallendor_china_day_quotation"
ODD_CONTRACT = "a'b\"c\\%s;--`"

CATALOGUE = [
    # morvik_id, name, unit, freq, data_source, data_dbname, data_tbname
    ("ID000001", "螺纹钢库存", "万吨", "周", "钢联", "tavic_data", "edb_a"),
    ("ID000002", "文本值", "元", "日", "测试", "tavic_data", "edb_text"),
    ("ID000003", "空值", "元", "日", "测试", "tavic_data", "edb_text"),
    ("ID000004", "非数字", "元", "日", "测试", "tavic_data", "edb_text"),
    ("ID000005", "重复一", "元", "日", "测试", "tavic_data", "edb_a"),
    ("ID000005", "重复二", "吨", "月", "测试", "tavic_data", "edb_a"),
    ("ID000006", "美元表", "元", "日", "测试", "tavic_data", "edb$b"),
    ("ID000901", "坏库名", "", "", "", "tavic_data;drop table x", "edb_a"),
    ("ID000902", "坏表名", "", "", "", "tavic_data", "edb_a where 1=1 -- "),
    ("ID000903", "带点", "", "", "", "tavic_data", "edb_a.x"),
    ("ID000904", "引号", "", "", "", "tavic_data`", "edb_a"),
    ("ID000905", "空名", "", "", "", "", "edb_a"),
]

# ID000001: out of date order, with revised rows (serial 1) and rows of another indicator.
EDB_A = [
    ("ID000001", "2024-01-03", "3.25", 0, "2024-01-03 18:00:00"),
    ("ID000001", "2024-01-01", "1.5", 0, "2024-01-01 18:00:00"),
    ("ID000001", "2024-01-02", "-2", 0, "2024-01-02 18:00:00"),
    ("ID000001", "2024-01-04", "4.125", 0, "2024-01-04 18:00:00"),
    ("ID000001", "2024-01-02", "999", 1, "2024-01-05 09:00:00"),
    ("ID000007", "2024-01-02", "7", 0, "2024-01-02 18:00:00"),
]
EDB_TEXT = [
    ("ID000002", "2024-01-01", "1.5"),
    ("ID000002", "2024-01-02", "-3e2"),
    ("ID000002", "2024-01-03", " 7 "),
    ("ID000003", "2024-01-01", "1"),
    ("ID000003", "2024-01-02", None),
    ("ID000004", "2024-01-01", "1"),
    ("ID000004", "2024-01-02", "abc"),
]


def quote_value(field, base):
    # each field its own value; vol is an integer column
    return base * 100 + 7 if field == "vol" else base + QUOTE_FIELDS.index(field) / 10


def quote_row(contract, day, base, created="2024-01-01 17:00:00"):
    return (contract, day, *[quote_value(f, base) for f in QUOTE_FIELDS], created)


QUOTES = [
    quote_row("cu_index", "2024-01-03", 30, "2024-01-03 17:00:00"),
    quote_row("cu_index", "2024-01-01", 10, "2024-01-01 17:00:00"),
    quote_row("cu_index", "2024-01-02", 20, "2024-01-02 17:00:00"),
    quote_row("cu_index2", "2024-01-02", 90),
    quote_row("cu_inde", "2024-01-02", 91),
    quote_row(ODD_CONTRACT, "2024-01-05", 50),
    quote_row("a'b", "2024-01-05", 51),
]


def run_sql(engine, *statements):
    import sqlalchemy

    with engine.begin() as conn:
        for stmt in statements:
            if isinstance(stmt, tuple):
                conn.execute(sqlalchemy.text(stmt[0]), stmt[1])
            else:
                conn.exec_driver_sql(stmt, execution_options={"no_parameters": True})


@pytest.fixture(scope="module")
def tables(mysql_engine):
    fields = ", ".join(f"`{f}` {'BIGINT' if f == 'vol' else 'DECIMAL(20,4)'}" for f in QUOTE_FIELDS)
    run_sql(
        mysql_engine,
        "DROP TABLE IF EXISTS tavic_info",
        "CREATE TABLE tavic_info (id INT AUTO_INCREMENT PRIMARY KEY, morvik_id VARCHAR(20), name VARCHAR(40), "
        "unit VARCHAR(20), freq VARCHAR(20), data_source VARCHAR(40), data_dbname VARCHAR(64), "
        "data_tbname VARCHAR(64))",
        ("INSERT INTO tavic_info (morvik_id, name, unit, freq, data_source, data_dbname, data_tbname) "
         "VALUES (:m, :n, :u, :f, :s, :db, :tb)",
         [dict(zip(["m", "n", "u", "f", "s", "db", "tb"], row)) for row in CATALOGUE]),
        "DROP DATABASE IF EXISTS tavic_data",
        "CREATE DATABASE tavic_data CHARACTER SET utf8mb4",
        "CREATE TABLE tavic_data.edb_a (morvik_id VARCHAR(20), date DATE, value DECIMAL(20,4), serial INT, "
        "create_dt DATETIME)",
        ("INSERT INTO tavic_data.edb_a VALUES (:m, :d, :v, :s, :c)",
         [dict(zip("mdvsc", row)) for row in EDB_A]),
        "CREATE TABLE tavic_data.edb_text (morvik_id VARCHAR(20), date DATE, value VARCHAR(20), serial INT, "
        "create_dt DATETIME)",
        ("INSERT INTO tavic_data.edb_text VALUES (:m, :d, :v, 0, '2024-02-01 00:00:00')",
         [dict(zip("mdv", row)) for row in EDB_TEXT]),
        "CREATE TABLE tavic_data.`edb$b` (morvik_id VARCHAR(20), date DATE, value DOUBLE, serial INT, "
        "create_dt DATETIME)",
        "INSERT INTO tavic_data.`edb$b` VALUES ('ID000006', '2024-03-01', 6.5, 0, '2024-03-01 00:00:00')",
        f"DROP DATABASE IF EXISTS {QUOTE_DB}",
        f"CREATE DATABASE {QUOTE_DB} CHARACTER SET utf8mb4",
        f"CREATE TABLE {QUOTE_DB}.china_future_day_quotation (contract VARCHAR(40), date DATE, {fields}, "
        "create_dt DATETIME)",
        (f"INSERT INTO {QUOTE_DB}.china_future_day_quotation VALUES (:c, :d, "
         + ", ".join(f":{f}" for f in QUOTE_FIELDS) + ", :t)",
         [dict(zip(["c", "d", *QUOTE_FIELDS, "t"], row)) for row in QUOTES]),
    )
    yield
    run_sql(mysql_engine, "DROP DATABASE IF EXISTS tavic_data", f"DROP DATABASE IF EXISTS {QUOTE_DB}",
               "DROP TABLE IF EXISTS tavic_info")


@pytest.fixture(scope="module")
def database(mysql_url, tables):
    db = MysqlDatabase(mysql_url)
    yield db
    db.close()


class RecordingDatabase:
    """The real database object, recording its connection scopes and queries.

    Scope exits report an error as handled when `handled` is True or holds
    the scope's number (1 for the first scope opened);
    `coerce_float=False` delivers DECIMAL values as Decimal objects."""

    def __init__(self, db, handled=False, coerce_float=True):
        self.db, self.handled, self.coerce_float = db, handled, coerce_float
        self.events, self._open, self._count = [], [], 0

    def with_conn(self):
        return _Scope(self)

    def safe_read_sql(self, sql, params, conn):
        # The innermost open scope: the one whose connection the query was given.
        self.events.append(("read", self._open[-1], sql, params))
        return pd.read_sql(sql, conn, params=params, coerce_float=self.coerce_float)


class _Scope:
    def __init__(self, owner):
        self.owner = owner

    def __enter__(self):
        o = self.owner
        o._count += 1
        self.n = o._count
        self.cm = o.db.with_conn()
        conn = self.cm.__enter__()
        o._open.append(self.n)
        o.events.append(("enter", self.n))
        return conn

    def __exit__(self, *exc):
        self.cm.__exit__(*exc)
        self.owner._open.remove(self.n)
        self.owner.events.append(("exit", self.n, exc[0]))
        handled = self.owner.handled
        return handled is True or self.n in (handled or ())


def rec(**kw):
    return ParamTavicdata(**kw)
