"""The MySQL indicator repository against the real MariaDB."""

import contextlib
import decimal

import pandas as pd
import pytest
from sqlalchemy.engine import make_url

from vexo_data_api._service.tavic import ParamMorvikid, RepoTavicMysql, RepoTavicQuoMysql

from _tavicdb import D, RecordingDatabase, database, tables, rec  # noqa: F401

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


@pytest.mark.parametrize("morvik_id, found", [
    ("ID000009", "has no row with morvik_id ID000009: an indicator needs one there, naming the database and table "
     "of its rows (data_dbname, data_tbname)"),
    ("ID000005", "has 2 rows with morvik_id ID000005: an indicator needs exactly one"),
])
def test_indicator_catalogue_needs_exactly_one_row(database, mysql_url, morvik_id, found):
    db = RecordingDatabase(database)
    repo = RepoTavicMysql(db)
    for call in (lambda: repo.get_data(rec(morvik_id=morvik_id)),
                 lambda: repo.get_data_detail(rec(morvik_id=morvik_id)),
                 lambda: repo._find_morvikid_db_tb_info(morvik_id)):
        with pytest.raises(Exception) as exc:
            call()
        assert type(exc.value) is Exception and exc.value.args == ("can not find morvikid=" + morvik_id,)
        assert exc.value.__notes__ == [f"the catalogue table tavic_info of the default database "
                                       f"{make_url(mysql_url).database} (the one the MySQL URL names) {found}"]
    assert [e[0] for e in db.events if e[0] == "read"] == ["read"] * 3   # no data query ran


def test_the_catalogue_note_without_a_named_database(database):
    """A database object of the caller's whose connection names no database."""
    class DriverConnections:
        @contextlib.contextmanager
        def with_conn(self):
            with database.with_conn() as conn:
                yield conn.connection.driver_connection

        def safe_read_sql(self, sql, params, conn):
            return pd.read_sql(sql, conn, params=params)

    with pytest.warns(UserWarning, match="DBAPI2"), pytest.raises(Exception) as exc:
        RepoTavicMysql(DriverConnections())._find_morvikid_db_tb_info("ID000009")
    assert exc.value.args == ("can not find morvikid=ID000009",)
    assert exc.value.__notes__[0].startswith("the catalogue table tavic_info of the connection's default database "
                                             "has no row with morvik_id ID000009")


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
