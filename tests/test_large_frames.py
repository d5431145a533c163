"""Work that grows with the rows: the rows of Tool.df2list made with the cyclic
collector paused, and the short ways through series arithmetic, the moving
operations and the multi-line join, each giving what the general way gives."""

import datetime as dt
import gc
import threading

import numpy as np
import pandas as pd
import pytest

from vexo_data_api._mychart.chart.cravel import ChartCravel
from vexo_data_api._mychart.chart.zorvane import ChartZorvane
from vexo_data_api._mychart.grammar import Calculate
from vexo_data_api.base import Serie
from vexo_data_api.util import Tool

D = dt.date


def big_frame(rows=200_000):
    days = [D(1, 1, 1) + dt.timedelta(days=i) for i in range(rows)]
    return pd.DataFrame({"date": pd.Series(days, dtype=object), "value": np.arange(rows, dtype="float64")})


# ------------------------------------------------------------------ df2list

@pytest.mark.parametrize("column", [
    [D(2024, 1, 1), "x", 7, 2.5, float("nan"), True, dt.datetime(2024, 1, 2, 3)],
    [np.float64("nan"), None, pd.NaT, pd.NA, D(2024, 1, 1)],
    np.array([0.5, np.nan], dtype="float32"),
    np.array([1.0, np.nan, -0.0, np.inf]),
    pd.array([1.5, None], dtype="Float64"),
], ids=["plain-objects", "other-missing-kinds", "float32", "float64", "nullable-float"])
def test_df2list_values_and_missing_as_pandas_gives_them(column):
    df = pd.DataFrame({"c": column})
    expected = [["c"]] + df.astype("object").where(df.notna(), None).values.tolist()
    got = Tool.df2list(df)
    assert got == expected
    assert [[type(v) for v in row] for row in got] == [[type(v) for v in row] for row in expected]


def collections_during(fn):
    seen = []

    def count(phase, info):
        if phase == "start":
            seen.append(info["generation"])

    gc.callbacks.append(count)
    try:
        fn()
    finally:
        gc.callbacks.remove(count)
    return seen


def test_df2list_makes_its_rows_without_collections():
    df = big_frame()
    gc.collect()
    # Made while the collector runs, 200,000 row lists set off hundreds; at
    # most one may start as the call ends.
    assert len(collections_during(lambda: Tool.df2list(df))) <= 1


@pytest.mark.parametrize("enabled", [True, False])
def test_df2list_leaves_the_callers_collector_setting(enabled):
    df = big_frame(1000)
    (gc.enable if enabled else gc.disable)()
    try:
        Tool.df2list(df)
        assert gc.isenabled() is enabled
    finally:
        gc.enable()


def test_no_other_thread_sees_the_collector_paused():
    df = big_frame()
    done = threading.Event()
    seen_disabled = []

    def watch():
        while not done.is_set():
            if not gc.isenabled():
                seen_disabled.append(True)

    def build():
        for _ in range(5):
            Tool.df2list(df)

    threads = [threading.Thread(target=watch), threading.Thread(target=build), threading.Thread(target=build)]
    for t in threads:
        t.start()
    for t in threads[1:]:
        t.join()
    done.set()
    threads[0].join()
    assert seen_disabled == [] and gc.isenabled()


# ------------------------------------------------------------------ series arithmetic

def reference(a, b, op):
    """The general way: dates converted, joined, converted back to calendar dates."""
    left = pd.DataFrame({"date": pd.to_datetime(a["date"]), "l": a["value"].astype("float64")})
    right = pd.DataFrame({"date": pd.to_datetime(b["date"]), "r": b["value"].astype("float64")})
    j = left.merge(right, on="date", how="inner", sort=True)
    dates = j["date"].to_numpy().astype("datetime64[D]").astype("object")
    return pd.DataFrame({"date": dates, "value": op(j["l"].to_numpy(), j["r"].to_numpy())})


DAYS = [D(2024, 1, d) for d in range(1, 8)]


@pytest.mark.parametrize("left, right", [
    (DAYS, DAYS),
    (DAYS, DAYS[2:] + [D(2024, 2, 1)]),
    ([D(1, 1, 1), D(1, 3, 1), D(2000, 2, 29), D(9999, 12, 31)], [D(1, 3, 1), D(9999, 12, 31)]),
    (DAYS[:3], DAYS[3:]),
    ([DAYS[0], DAYS[1], DAYS[1], DAYS[2]], DAYS[:3]),
    ([DAYS[2], DAYS[0], DAYS[1]], DAYS[:3]),
    ([dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 2, 5)], DAYS[:2]),
    (list(pd.to_datetime(DAYS[:3])), DAYS[1:4]),
    ([DAYS[0], None, DAYS[2]], DAYS[:3]),
], ids=["same", "overlapping", "far-years", "disjoint", "repeated", "unordered", "date-times", "time-stamps",
        "gap"])
@pytest.mark.parametrize("op", ["+", "-", "*", "/"])
def test_series_arithmetic_as_the_general_way(left, right, op):
    a = pd.DataFrame({"date": pd.Series(left, dtype=object), "value": np.arange(1.0, len(left) + 1)})
    b = pd.DataFrame({"date": pd.Series(right, dtype=object), "value": np.arange(len(right), 0.0, -1)})
    ufunc = {"+": np.add, "-": np.subtract, "*": np.multiply, "/": np.divide}[op]
    got = {"+": Serie.__add__, "-": Serie.__sub__, "*": Serie.__mul__, "/": Serie.__truediv__}[op](
        Serie(a, "", "a"), Serie(b, "", "b")).df
    if any(isinstance(d, D) and d.year < 1677 for d in left):  # beyond pandas 2's time stamps
        expected = pd.DataFrame({"date": pd.Series([D(1, 3, 1), D(9999, 12, 31)], dtype=object),
                                 "value": ufunc(np.array([2.0, 4.0]), np.array([2.0, 1.0]))})
    else:
        expected = reference(a, b, ufunc)
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
    assert {type(d) for d in got["date"]} <= {D}


@pytest.mark.parametrize("op, key, n", [("ma", "window", "2"), ("shift", "period", "1")])
def test_moving_operations_drop_incomplete_rows_as_dropna(op, key, n):
    df = pd.DataFrame({"date": DAYS, "value": [1.0, 2.0, np.nan, 4.0, 5.0, 6.0, np.nan]})
    out = getattr(Calculate, op)([Serie(df, "", "s")], {key: n}).df
    moved = df.set_index("date")
    moved = moved.rolling(window=int(n)).mean() if op == "ma" else moved.shift(int(n))
    pd.testing.assert_frame_equal(out, moved.dropna().reset_index(), check_exact=True)


# ------------------------------------------------------------------ the multi-line join

def joined_on_date_objects(frames):
    """The general way: each frame indexed by its date objects, joined, each column filled up to its own end."""
    df = pd.concat([f.set_index(f.columns[0]) for f in frames], axis=1, sort=True).sort_index()
    for j in range(df.shape[1]):
        col = df.iloc[:, j]
        df.isetitem(j, col.ffill().where(col.bfill().notna()))
    return df


@pytest.mark.parametrize("dates", [
    [DAYS, DAYS],
    [DAYS, DAYS[2:] + [D(2024, 2, 1)], DAYS[3:4]],
    [[D(1, 1, 1), D(1, 3, 1), D(2000, 2, 29), D(9999, 12, 31)], [D(1, 3, 1), D(1900, 3, 1), D(9999, 12, 31)]],
    [DAYS[:3], DAYS[3:]],
    [[DAYS[2], DAYS[0], DAYS[5]], DAYS[::-1]],
    [DAYS, []],
], ids=["same", "overlapping", "far-years", "disjoint", "unordered", "one-empty"])
@pytest.mark.parametrize("cls", [ChartCravel, ChartZorvane])
def test_multi_line_join_as_the_general_way(dates, cls):
    frames = [pd.DataFrame({"date": pd.Series(d, dtype=object), f"s{k}": np.arange(1.0, len(d) + 1) * (k + 1)})
              for k, d in enumerate(dates)]
    expected = joined_on_date_objects(frames)
    series = [Serie(f.copy(), "", f"s{k}") for k, f in enumerate(frames)]
    el = cls(grammar="", type_name=cls.name.upper(), serie_lst=series, param=None).element
    assert el.index == list(expected.index) and {type(d) for d in el.index} <= {D}
    pd.testing.assert_frame_equal(el.data, expected.reset_index(drop=True), check_exact=True, check_index_type=False)


def test_multi_line_join_of_one_frame_given_twice():
    """Each series keeps the label it had when it was read, though a later one relabels the same frame."""
    df = pd.DataFrame({"date": DAYS[::-1], "value": np.arange(7.0)})
    el = ChartCravel(grammar="", type_name="CRAVEL", serie_lst=[Serie(df, "", "a"), Serie(df, "", "b")]).element
    assert list(el.data.columns) == ["a", "b"] and el.index == DAYS
    assert el.data["a"].tolist() == el.data["b"].tolist() == list(np.arange(7.0)[::-1])
