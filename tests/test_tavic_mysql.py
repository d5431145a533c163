"""MySQL repositories and the MySQL data service against the real MariaDB:
catalogue `tavic_info` in the default database, indicator rows in the
databases it names, quotations in
pallendor_china_day_quotation.china_future_day_quotation."""

import datetime as dt
import decimal

import pandas as pd
import pytest

from vexo_data_api._service import MysqlDatabase
from vexo_data_api._service.tavic import (ParamMorvikid, ParamTavicdata, RepoTavicMysql, RepoTavicQuoMysql,
                                          ServiceTavicMysql)

D = dt.date
T = dt.datetime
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
        # The innermost open scope: nested scopes of one thread share a connection.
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


# ----------------------------------------------------- indicator repository

DAYS = [D(2024, 1, 1), D(2024, 1, 2), D(2024, 1, 3), D(2024, 1, 4)]
VALUES = {D(2024, 1, 1): 1.5, D(2024, 1, 2): -2.0, D(2024, 1, 3): 3.25, D(2024, 1, 4): 4.125}


@pytest.mark.parametrize("start, end, days", [
    (None, None, DAYS),
    ("2024-01-02", None, DAYS[1:]),
    (None, "2024-01-02", DAYS[:2]),
    ("2024-01-02", "2024-01-03", DAYS[1:3]),
    ("2024-01-02", "2024-01-02", DAYS[1:2]),
    ("2024-01-03", "2024-01-02", []),
    ("2030-01-01", None, []),
])
def test_indicator_data_and_detail(database, start, end, days):
    repo = RepoTavicMysql(database)
    param = rec(morvik_id="ID000001", start_date=start, end_date=end)

    data = repo.get_data(param)
    assert list(data.columns) == ["date", "value"]
    assert data["date"].tolist() == days                     # oldest first, serial 0 only
    assert data["value"].tolist() == [VALUES[d] for d in days]
    assert list(data.index) == list(range(len(days)))
    if days:
        assert data["value"].dtype == "float64"

    detail = repo.get_data_detail(param=param)
    assert list(detail.columns) == ["date", "value", "serial", "create_dt"]
    assert detail["date"].tolist() == days[::-1]              # newest first
    assert detail["value"].tolist() == [VALUES[d] for d in days[::-1]]
    assert detail["serial"].tolist() == [0] * len(days)
    assert detail["create_dt"].tolist() == [pd.Timestamp(d) + pd.Timedelta(hours=18) for d in days[::-1]]


@pytest.mark.parametrize("coerce_float", [True, False])
def test_indicator_values_become_floats(database, coerce_float):
    db = RecordingDatabase(database, coerce_float=coerce_float)
    if not coerce_float:  # the object really delivers decimals
        with db.with_conn() as conn:
            raw = db.safe_read_sql("select value from tavic_data.edb_a limit 1", {}, conn)
        assert type(raw["value"][0]) is decimal.Decimal
    repo = RepoTavicMysql(db)
    decimals = repo.get_data(rec(morvik_id="ID000001"))
    assert decimals["value"].tolist() == [1.5, -2.0, 3.25, 4.125]
    assert all(type(v) is float for v in decimals["value"].tolist())
    text = repo.get_data_detail(rec(morvik_id="ID000002"))
    assert text["value"].tolist() == [7.0, -300.0, 1.5] and text["value"].dtype == "float64"


@pytest.mark.parametrize("morvik_id, error", [("ID000003", TypeError), ("ID000004", ValueError)])
def test_indicator_value_that_is_not_a_number_fails_the_call(database, morvik_id, error):
    db = RecordingDatabase(database)
    for op in ("get_data", "get_data_detail"):
        with pytest.raises(error):
            getattr(RepoTavicMysql(db), op)(rec(morvik_id=morvik_id))
    # the error went through both scope exits
    assert [e for e in db.events if e[0] == "exit"][-2:] == [("exit", 4, None), ("exit", 3, error)]


def test_indicator_data_call_uses_two_nested_scopes(database):
    db = RecordingDatabase(database)
    RepoTavicMysql(db).get_data(rec(morvik_id="ID000001", start_date="2024-01-02"))
    assert [e[:2] for e in db.events] == [("enter", 1), ("enter", 2), ("read", 2), ("exit", 2),
                                        ("read", 1), ("exit", 1)]
    lookup, data = db.events[2], db.events[4]
    assert lookup[2:] == ("select data_dbname,data_tbname from tavic_info where morvik_id=%(morvik_id)s;",
                          {"morvik_id": "ID000001"})
    assert data[2:] == ("select date, value from tavic_data.edb_a where morvik_id=%(morvik_id)s and serial=0 "
                        " and date>='2024-01-02'  order by date;", {"morvik_id": "ID000001"})

    db.events.clear()
    RepoTavicMysql(db).get_data_detail(rec(morvik_id="ID000001"))
    assert db.events[4][2] == ("select date, value, serial, create_dt from tavic_data.edb_a "
                               "where morvik_id=%(morvik_id)s and serial=0  order by date desc;")


def test_indicator_table_name_with_dollar(database):
    data = RepoTavicMysql(database).get_data(rec(morvik_id="ID000006"))
    assert data.values.tolist() == [[D(2024, 3, 1), 6.5]]


@pytest.mark.parametrize("morvik_id", ["ID000009", "ID000005"])   # no row, two rows
def test_indicator_catalogue_needs_exactly_one_row(database, morvik_id):
    db = RecordingDatabase(database)
    repo = RepoTavicMysql(db)
    for call in (lambda: repo.get_data(rec(morvik_id=morvik_id)),
                 lambda: repo.get_data_detail(rec(morvik_id=morvik_id)),
                 lambda: repo._find_morvikid_db_tb_info(morvik_id)):
        with pytest.raises(Exception) as exc:
            call()
        assert type(exc.value) is Exception and exc.value.args == ("can not find morvikid=" + morvik_id,)
    assert [e[0] for e in db.events if e[0] == "read"] == ["read"] * 3   # no data query ran


def test_find_db_tb_info(database):
    db = RecordingDatabase(database)
    assert RepoTavicMysql(db)._find_morvikid_db_tb_info("ID000001") == ("tavic_data", "edb_a")
    for bad in (None, b"ID000001", 1):
        with pytest.raises(TypeError, match="Argument 'morvik_id' has incorrect type"):
            RepoTavicMysql(db)._find_morvikid_db_tb_info(bad)
    assert len(db.events) == 3  # the bad calls opened no scope


@pytest.mark.parametrize("morvik_id, name", [
    ("ID000901", "tavic_data;drop table x"),
    ("ID000902", "edb_a where 1=1 -- "),
    ("ID000903", "edb_a.x"),
    ("ID000904", "tavic_data`"),
    ("ID000905", ""),
])
def test_indicator_catalogue_names_must_be_plain_identifiers(database, morvik_id, name):
    db = RecordingDatabase(database)
    with pytest.raises(Exception) as exc:
        RepoTavicMysql(db).get_data(rec(morvik_id=morvik_id))
    assert type(exc.value) is Exception and exc.value.args == (f"invalid sql identifier {name!r}",)
    assert [e[2] for e in db.events if e[0] == "read"] == [
        "select data_dbname,data_tbname from tavic_info where morvik_id=%(morvik_id)s;"]


def test_indicator_info(database):
    db = RecordingDatabase(database)
    repo = RepoTavicMysql(db)
    info = repo.get_info(ParamMorvikid(morvik_id="ID000001"))
    assert type(info) is dict
    assert list(info.items()) == [("morvik_id", "ID000001"), ("name", "螺纹钢库存"), ("unit", "万吨"),
                                  ("freq", "周"), ("data_source", "钢联")]
    assert [e[:2] for e in db.events] == [("enter", 1), ("read", 1), ("exit", 1)]
    assert repo.get_info(ParamMorvikid(morvik_id="ID000005"))["name"] == "重复一"   # first row
    with pytest.raises(IndexError):
        repo.get_info(ParamMorvikid(morvik_id="ID000009"))


def test_scope_exit_that_reports_the_error_as_handled(database):
    # only the lookup's scope drops the error: the data call gets None for the pair
    db = RecordingDatabase(database, handled={2})
    with pytest.raises(TypeError, match="cannot unpack non-iterable NoneType object"):
        RepoTavicMysql(db).get_data(rec(morvik_id="ID000009"))
    assert db.events[-1] == ("exit", 1, TypeError)
    # every scope drops it: the calls return None
    db = RecordingDatabase(database, handled=True)
    assert RepoTavicMysql(db).get_data(rec(morvik_id="ID000009")) is None
    assert RepoTavicMysql(db).get_info(ParamMorvikid(morvik_id="ID000009")) is None
    assert len(RepoTavicQuoMysql(db).get_data(rec(morvik_id="cu_index:close"))) == 3
    bad = rec(morvik_id="x:close")
    bad.morvik_id = "x：close"
    assert RepoTavicQuoMysql(db).get_data(bad) is None


# ----------------------------------------------------- quotation repository

Q_DAYS = [D(2024, 1, 1), D(2024, 1, 2), D(2024, 1, 3)]


@pytest.mark.parametrize("start, end, days", [
    (None, None, Q_DAYS),
    ("2024-01-02", None, Q_DAYS[1:]),
    (None, "2024-01-02", Q_DAYS[:2]),
    ("2024-01-02", "2024-01-02", Q_DAYS[1:2]),
    ("2024-01-03", "2024-01-01", []),
])
def test_quotation_data_and_detail(database, start, end, days):
    db = RecordingDatabase(database)
    repo = RepoTavicQuoMysql(db)
    param = rec(morvik_id="cu_index:close", start_date=start, end_date=end)
    data = repo.get_data(param)
    assert list(data.columns) == ["date", "value"]
    assert data.values.tolist() == [[d, 10.0 * d.day] for d in days]
    detail = repo.get_data_detail(param)
    assert list(detail.columns) == ["date", "value", "serial", "create_dt"]
    assert detail["date"].tolist() == days                   # ascending, like the series
    assert detail["value"].tolist() == [10.0 * d.day for d in days]
    assert detail["serial"].tolist() == [0] * len(days)
    assert detail["create_dt"].tolist() == [pd.Timestamp(d) + pd.Timedelta(hours=17) for d in days]
    assert [e[:2] for e in db.events] == [("enter", 1), ("exit", 1), ("enter", 2), ("exit", 2)]


@pytest.mark.parametrize("field", QUOTE_FIELDS)
def test_each_quote_field_selects_its_column(database, field):
    data = RepoTavicQuoMysql(database).get_data(rec(morvik_id=f"cu_index:{field}", end_date="2024-01-01"))
    assert data["value"].tolist() == [pytest.approx(quote_value(field, 10))]
    assert data["value"].dtype == "float64"   # BIGINT vol too


@pytest.mark.parametrize("contract, values", [
    (ODD_CONTRACT, [50.0]),          # quotes, backslash, percent, comment: a bound parameter
    ("a'b", [51.0]),
    ("cu_index", [10.0, 20.0, 30.0]),  # neither "cu_index2" nor "cu_inde"
    ("", []),
    ("nothing", []),
])
def test_quotation_contract_matched_as_exact_text(database, contract, values):
    repo = RepoTavicQuoMysql(database)
    param = rec(morvik_id=f"{contract}:close")
    assert param.morvik_id == f"{contract}:close"
    assert repo.get_data(param)["value"].tolist() == values
    detail = repo.get_data_detail(param)
    assert list(detail.columns) == ["date", "value", "serial", "create_dt"] and len(detail) == len(values)


def test_quotation_field_checked_where_the_query_is_built(database):
    db = RecordingDatabase(database)
    param = rec(morvik_id="cu_index:close")
    param.morvik_id = "cu_index:close from tavic_info union select 1"   # not validated again
    for op in ("get_data", "get_data_detail"):
        with pytest.raises(Exception) as exc:
            getattr(RepoTavicQuoMysql(db), op)(param)
        assert type(exc.value) is Exception
        assert exc.value.args == ("quo not supprt field close from tavic_info union select 1",)
    assert db.events == [("enter", 1), ("exit", 1, Exception), ("enter", 2), ("exit", 2, Exception)]


def test_quotation_query_errors_are_the_database_s_own(database, mysql_exec):
    # pandas 3 wraps them in its own DatabaseError: the same error as the indicator queries give
    import sqlalchemy

    mysql_exec(f"RENAME TABLE {QUOTE_DB}.china_future_day_quotation TO {QUOTE_DB}.moved_away")
    try:
        with pytest.raises(sqlalchemy.exc.ProgrammingError, match="china_future_day_quotation"):
            RepoTavicQuoMysql(database).get_data(rec(morvik_id="cu_index:close"))
    finally:
        mysql_exec(f"RENAME TABLE {QUOTE_DB}.moved_away TO {QUOTE_DB}.china_future_day_quotation")


@pytest.mark.parametrize("morvik_id, message", [
    ("cu_index：close", "not enough values to unpack (expected 2, got 1)"),
    ("a:b:close", "too many values to unpack (expected 2)"),
])
def test_quotation_identifier_must_have_one_colon(database, morvik_id, message):
    db = RecordingDatabase(database)
    param = rec(morvik_id="x:close")
    param.morvik_id = morvik_id
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        RepoTavicQuoMysql(db).get_data(param)
    assert db.events == [("enter", 1), ("exit", 1, ValueError)]


# ------------------------------------------------------ MySQL data service

def test_service_mysql_end_to_end(database):
    service = ServiceTavicMysql(database)
    ind = service.get_data(rec(morvik_id=" ID 000001", start_date="2024-01-03"))
    assert ind.values.tolist() == [[D(2024, 1, 3), 3.25], [D(2024, 1, 4), 4.125]]
    quo = service.get_data(rec(morvik_id="cu_index：settle", end_date=20240102))
    assert quo.values.tolist() == [[D(2024, 1, 1), 10.4], [D(2024, 1, 2), 20.4]]
    assert service.get_data_detail(rec(morvik_id="ID000001"))["date"].tolist()[0] == D(2024, 1, 4)
    assert service.get_data_detail(rec(morvik_id="cu_index:oi"))["date"].tolist()[0] == D(2024, 1, 1)
    assert service.get_info(ParamMorvikid(morvik_id="ID000006"))["name"] == "美元表"
    assert service.get_info(ParamMorvikid(morvik_id="cu_index:oi"))["data_source"] == "Talvessa期货"
    with pytest.raises(Exception, match="^can not find morvikid=ID999999$"):
        service.get_data(rec(morvik_id="ID999999"))
