"""The MySQL tables of the documentation: the SQL of the README and the guide pages,
run as written with the server's own client on an empty default database, makes
tables that the data service reads, as the read-only user it creates, and that
formulas draw."""

import datetime as dt
import math
import shutil
import subprocess

import pytest
import sqlalchemy

from vexo_data_api._service import MysqlDatabase
from vexo_data_api._service.tavic import ParamMorvikid, ParamTavicdata, ServiceTavicMysql
from vexo_data_api.api import configure
from vexo_data_api.chart import chart_with_grammar

from _pages import PAGES, blocks

DEFAULT_DB = "docs_catalogue"
DATABASES = ["indicator_data", "pallendor_china_day_quotation"]
D = dt.date


def sql_blocks():
    """Every SQL block of the pages, in order."""
    return [block for page in PAGES for block in blocks(page, "sql")]


def client(url, sql):
    """Runs `sql` with the MariaDB command-line client, as a reader of the documentation would."""
    program = shutil.which("mariadb") or shutil.which("mysql")
    assert program, "the MariaDB client (mariadb) is missing"
    run = subprocess.run([program, "--no-defaults", f"--host={url.host}", f"--port={url.port}",
                          f"--user={url.username}", f"--password={url.password}", "--default-character-set=utf8mb4",
                          url.database], input=sql, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr


@pytest.fixture
def documented_tables(mysql_engine, mysql_url):
    def clean():
        with mysql_engine.begin() as conn:
            for name in [DEFAULT_DB, *DATABASES]:
                conn.exec_driver_sql(f"DROP DATABASE IF EXISTS {name}")
            conn.exec_driver_sql("DROP USER IF EXISTS 'vexo_reader'@'%'", execution_options={"no_parameters": True})

    clean()
    with mysql_engine.begin() as conn:
        conn.exec_driver_sql(f"CREATE DATABASE {DEFAULT_DB} CHARACTER SET utf8mb4")
    admin = sqlalchemy.engine.make_url(mysql_url).set(database=DEFAULT_DB)
    yield admin
    clean()


def test_the_documented_tables_are_read_by_the_data_service_and_formulas(documented_tables, config):
    tables, grants = sql_blocks()
    client(documented_tables, tables)
    client(documented_tables, grants)
    # A NULL quote field: NaN beside values, a failed fetch where the asked rows hold no value of it.
    client(documented_tables, "INSERT INTO pallendor_china_day_quotation.china_future_day_quotation (contract, date, "
                          "close, vol) VALUES ('cu2401', '2024-01-04', 68500, NULL), ('cu2402', '2024-01-04', 69100, 0);")

    reader = documented_tables.set(username="vexo_reader", password="change-me")
    db = MysqlDatabase(reader.render_as_string(hide_password=False))
    try:
        service = ServiceTavicMysql(db)
        cpi = service.get_data(ParamTavicdata(morvik_id="ID000101"))
        assert cpi.values.tolist() == [[D(2024, 1, 31), 0.3], [D(2024, 2, 29), 0.7], [D(2024, 3, 31), 0.1]]
        detail = service.get_data_detail(ParamTavicdata(morvik_id="ID000101", start_date="2024-02-01"))
        assert detail[["date", "value", "serial"]].values.tolist() == [[D(2024, 3, 31), 0.1, 0],
                                                                      [D(2024, 2, 29), 0.7, 0]]
        assert service.get_info(ParamMorvikid(morvik_id="ID000102")) == {
            "morvik_id": "ID000102", "name": "PPI:当月同比", "unit": "%", "freq": "月", "data_source": "国家统计局"}
        close = service.get_data(ParamTavicdata(morvik_id="cu2401:close"))
        assert close.values.tolist() == [[D(2024, 1, 2), 68980.0], [D(2024, 1, 3), 68220.0], [D(2024, 1, 4), 68500.0]]
        vol = service.get_data(ParamTavicdata(morvik_id="cu2401:vol"))["value"].tolist()
        assert vol[:2] == [41250.0, 52860.0] and math.isnan(vol[2])

        configure(service_tavic={"name": "mysql", "class_obj": ServiceTavicMysql, "option": {"database": db}})
        c = chart_with_grammar("(CRAVEL ((SERIE ID000101) (SERIE ID000102)))")
        assert c.element.index == [D(2024, 1, 31), D(2024, 2, 29), D(2024, 3, 31)]
        assert c.element.data.values.tolist() == [[0.3, -2.5], [0.7, -2.7], [0.1, -2.8]]
        c.close()
        c = chart_with_grammar("(UNVAR (SERIE cu2401:close))")
        assert c.element.data["value"].tolist() == [68980.0, 68220.0, 68500.0]
        c.close()
        for formula in ["(UNVAR (SERIE cu2402:oi))", "(UNVAR (SERIE cu2401:vol (start_date 2024-01-04)))"]:
            with pytest.raises(Exception) as failed:
                chart_with_grammar(formula)
            assert failed.value.args == ("数据错误",)
            cause = failed.value.__context__
            assert type(cause) is TypeError
            assert str(cause) == "float() argument must be a string or a real number, not 'NoneType'"
    finally:
        db.close()
