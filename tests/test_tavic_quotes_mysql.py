"""The MySQL quotation repository and the MySQL data service against the real MariaDB."""

import pandas as pd
import pytest

from vexo_data_api import api, chart
from vexo_data_api._service.tavic import ParamMorvikid, RepoTavicQuoMysql, ServiceTavicMysql

from _tavicdb import (D, ODD_CONTRACT, QUOTE_DB, QUOTE_FIELDS, RecordingDatabase, database, quote_value, rec,  # noqa: F401
                      tables)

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
    with pytest.raises(Exception) as exc:
        service.get_data(rec(morvik_id="ID999999"))
    assert str(exc.value) == "can not find morvikid=ID999999"  # the message alone; the note is apart


@pytest.mark.parametrize("formula, error, args, why", [
    ("(UNVAR (SERIE cu9999:close))", TypeError, ("no numeric data to plot",), "contract cu9999 has no rows"),
    ("(OBREL (SERIE cu_index:settle (start_date 20240201)))", TypeError, ("no numeric data to plot",),
     "contract cu_index has no rows from 2024-02-01 on"),
    ("(SARVET (SERIE cu9999:vol))", ValueError, ("No objects to concatenate",), "contract cu9999 has no rows"),
])
def test_a_contract_without_rows_is_named_in_the_chart_note(config, database, formula, error, args, why):
    api.configure(service_tavic={"name": "mysql", "class_obj": ServiceTavicMysql, "option": {"database": database}})
    with pytest.raises(Exception) as exc:
        chart.chart_with_grammar(formula)
    assert type(exc.value) is error and exc.value.args == args
    (note,) = exc.value.__notes__
    assert note.endswith(f"has none: {why} in the quotation table {QUOTE_DB}.china_future_day_quotation")


def test_an_indicator_the_catalogue_lacks_reaches_the_formula_note(config, database, mysql_url, capsys):
    api.configure(service_tavic={"name": "mysql", "class_obj": ServiceTavicMysql, "option": {"database": database}})
    with pytest.raises(Exception) as exc:
        chart.chart_with_grammar("(UNVAR (SERIE ID999999))")
    assert type(exc.value) is Exception and exc.value.args == ("数据错误",)
    cause = exc.value.__context__
    assert type(cause) is Exception and cause.args == ("can not find morvikid=ID999999",)
    assert exc.value.__notes__ == ["could not fetch SERIE ID999999: Exception: can not find morvikid=ID999999\n"
                                   + cause.__notes__[0]]
    assert "tavic_info of the default database " in cause.__notes__[0]
