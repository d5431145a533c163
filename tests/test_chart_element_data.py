"""A chart's `element.data` is a frame of its own: a caller may write into it
without pandas' chained-assignment warning (an error under strict warnings) and
without changing the series it was drawn from."""

import warnings

import pytest

from _chartkit import D, serie, series_for
from vexo_data_api.chart import CHART_DICT, chart_with_data


def written(c, series):
    """Writes into the chart's first cell of its last column; the series' frames before and after."""
    series = series if isinstance(series, list) else [series]
    before = [s.df.copy() for s in series]
    old = c.element.data.iloc[0, -1]
    new = "x" if isinstance(old, str) else 12345.0
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c.element.data.iloc[0, -1] = new
    assert c.element.data.iloc[0, -1] == new
    return before, [s.df for s in series]


@pytest.mark.parametrize("key", sorted(CHART_DICT))
def test_writing_into_element_data_of_every_type(key):
    series = series_for(key)
    c = chart_with_data(key, series)
    before, after = written(c, series)
    assert all(b.equals(a) for b, a in zip(before, after))
    c.close()


@pytest.mark.parametrize("key", ["UNVAR", "OBREL", "QUIMBEL"])
@pytest.mark.parametrize("param", [None, {"skip_set_xtick": 1}])
def test_writing_into_element_data_of_one_series(key, param):
    s = serie([D(2024, 1, d) for d in range(1, 6)], [1, 2, 3, 4, 5])
    c = chart_with_data(key, s, param)
    before, after = written(c, s)
    assert c.element.data.iloc[:, -1].tolist() == [12345.0, 2.0, 3.0, 4.0, 5.0]
    assert after[0].iloc[:, -1].tolist() == [1.0, 2.0, 3.0, 4.0, 5.0] and before[0].equals(after[0])
    c.close()
