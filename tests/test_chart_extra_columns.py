"""Rows of the HTTP data service with members besides date and value become
columns, which most chart types cannot prepare: their errors stay pandas'
own, with a note naming the extra columns."""

import datetime as dt

import pytest

from _chartkit import make, series_for
from _entrykit import serve_series
from vexo_data_api import chart

MONTHS = [dt.date(2021 + m // 12, m % 12 + 1, 28) for m in range(36)]  # enough for the seasonal types
ROWS = {"ID000001": [{"date": d.isoformat(), "value": float(i % 7)} for i, d in enumerate(MONTHS)],
        "ID000002": [{"date": d.isoformat(), "value": float(i % 5), "oi": i, "vol": 2 * i}
                     for i, d in enumerate(MONTHS)]}
DRAWN = {"DOLQUIN", "FENNIX", "PONDREL"}  # these read the value column by name
MISMATCH = (ValueError, "Length mismatch: Expected axis has 4 elements, new values have 2 elements")
SEASONAL_MISMATCH = (ValueError, "Length mismatch: Expected axis has 3 elements, new values have 1 elements")
ERRORS = {key: MISMATCH for key in chart.CHART_DICT if key not in DRAWN} | {
    key: SEASONAL_MISMATCH for key in ("KESTRIN", "SARVET", "SELVARN")} | {"MIVANE": (KeyError, None)}


@pytest.fixture
def served(config, http_server):
    """ID000001 rows of date and value, ID000002 rows with `oi` and `vol` besides."""
    return serve_series(http_server, ROWS, lambda mid: {
        "morvik_id": mid, "name": "持仓" if mid == "ID000002" else "产量", "unit": "手", "freq": "月",
        "data_source": "交易所"})


def formula(key):
    """The series with extra columns alone, or second after one of date and value only."""
    if chart.CHART_DICT[key]["chart"].num == "1":
        return f"({key} (SERIE ID000002))", 1
    return f"({key} ((SERIE ID000001) (SERIE ID000002)))", 2


@pytest.mark.parametrize("key", sorted(chart.CHART_DICT))
def test_extra_columns_from_the_http_service(served, key):
    text, position = formula(key)
    if key in DRAWN:
        chart.chart_with_grammar(text).close()
        return
    error, args = ERRORS[key]
    with pytest.raises(Exception) as exc:
        chart.chart_with_grammar(text)
    assert type(exc.value) is error
    if args is not None:
        assert exc.value.args == (args,)
    assert exc.value.__notes__ == [
        f"{key} takes series of a date column and one value column: series {position} ('持仓') has the columns "
        "'oi', 'vol' besides (each member of the data service's rows other than date and value becomes a column); "
        "give the chart frames of date and value only"]


def test_a_frame_of_ones_own_with_a_column_besides(config):
    """The same note for a frame given directly; one extra column named alone."""
    one = series_for("UNVAR")
    one.df["note"] = "x"
    with pytest.raises(ValueError) as exc:
        make(chart.CHART_DICT["UNVAR"]["chart"], one)
    assert exc.value.__notes__[0].startswith("UNVAR takes series of a date column and one value column: series 1 "
                                             f"({one.name!r}) has the column 'note' besides")

