"""A chart's `element.data` is a frame of its own: a caller may write into it
without pandas' chained-assignment warning and without touching the series."""

import warnings

import pytest

from _chartkit import D, serie
from vexo_data_api.chart import chart_with_data


@pytest.mark.parametrize("key", ["UNVAR", "OBREL", "QUIMBEL"])
@pytest.mark.parametrize("param", [None, {"skip_set_xtick": 1}])
def test_writing_into_element_data(key, param):
    s = serie([D(2024, 1, d) for d in range(1, 6)], [1, 2, 3, 4, 5])
    c = chart_with_data(key, s, param)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c.element.data.iloc[0, -1] = 5.0
    assert c.element.data.iloc[:, -1].tolist() == [5.0, 2.0, 3.0, 4.0, 5.0]
    assert s.df.iloc[:, -1].tolist() == [1.0, 2.0, 3.0, 4.0, 5.0]
    c.close()
