"""Chart entry functions of vexo_data_api.chart: charts from ready series, the
checks of their arguments, and the current figure as base64 PNG text."""

import base64
import collections
import io

import matplotlib.pyplot as plt
import pandas as pd
import pytest
from PIL import Image

from _chartkit import png_of, serie
from _entrykit import ORE, REBAR, column, platform, probe  # noqa: F401 (platform, probe are fixtures)
from vexo_data_api import chart


# ------------------------------------------------------------- ready series

def rebar():
    return serie(pd.date_range("2024-01-01", periods=8).date, REBAR, name="螺纹钢价格", unit="元/吨")


def ore():
    return serie(pd.date_range("2024-01-01", periods=8).date, ORE, name="铁矿石价格", unit="元/吨")


def test_data_with_one_series_and_with_a_list():
    one = rebar()
    c = chart.chart_with_data("UNVAR", one, {"title": "螺纹钢"})
    assert type(c) is chart.CHART_DICT["UNVAR"]["chart"]
    assert (c.grammar, c.type_name, c.var) == ("", "UNVAR", None)
    assert c._data_series == [one] and c._data_series[0] is one
    assert c.element.param == {"title": "螺纹钢"} and column(c) == REBAR
    png_of(c)

    pair = [rebar(), ore()]
    c = chart.chart_with_data("CRAVEL", pair)
    assert type(c) is chart.CHART_DICT["CRAVEL"]["chart"] and c.element.param == {}
    assert [i["name"] for i in c.element.info] == ["螺纹钢价格", "铁矿石价格"]
    assert column(c, 1) == ORE
    png_of(c)


@pytest.mark.parametrize("series_arg, param", [("one", None), ("list", {"title": "x"}), ("list", {})])
def test_data_passes_its_arguments_as_given(probe, series_arg, param):
    series = rebar() if series_arg == "one" else [rebar(), ore()]
    c = chart.chart_with_data("PROBE", series, param)
    assert c.args == () and list(c.kwargs) == ["grammar", "type_name", "serie_lst", "param"]
    assert c.kwargs["grammar"] == "" and c.kwargs["type_name"] == "PROBE"
    assert c.kwargs["serie_lst"] is series and c.kwargs["param"] is param


# ------------------------------------------------------------ argument checks

class Text(str):
    pass


class Mapping(dict):
    pass


def expect(arg, expected, got):
    return "Argument '%s' has incorrect type (expected %s, got %s)" % (arg, expected, got)


FORMULA = "(UNVAR (SERIE ID100001))"


@pytest.mark.parametrize("call, message", [
    (lambda: chart.chart_with_grammar(b"(UNVAR)"), expect("grammar", "str", "bytes")),
    (lambda: chart.chart_with_grammar(Text(FORMULA)), expect("grammar", "str", "Text")),
    (lambda: chart.chart_with_grammar(None), expect("grammar", "str", "NoneType")),
    (lambda: chart.chart_with_grammar(FORMULA, Mapping(title="x")), expect("param", "dict", "Mapping")),
    (lambda: chart.chart_with_grammar(FORMULA, [("title", "x")]), expect("param", "dict", "list")),
    (lambda: chart.chart_with_grammar(1, []), expect("grammar", "str", "int")),
    (lambda: chart.chart_with_data(None, rebar()), expect("type_name", "str", "NoneType")),
    (lambda: chart.chart_with_data(Text("UNVAR"), rebar()), expect("type_name", "str", "Text")),
    (lambda: chart.chart_with_data("UNVAR", rebar(), collections.OrderedDict()),
     expect("param", "dict", "collections.OrderedDict")),
    (lambda: chart.chart_with_data("NOPE", rebar(), "x"), expect("param", "dict", "str")),
    (lambda: chart.chart_with_graphid(17), expect("bussiness_id", "str", "int")),
    (lambda: chart.chart_with_graphid(None), expect("bussiness_id", "str", "NoneType")),
    (lambda: chart.chart_with_graphid("g-1", {"title"}), expect("param", "dict", "set")),
])
def test_argument_types_are_checked_before_any_work(platform, call, message):
    with pytest.raises(TypeError) as exc:
        call()
    assert exc.value.args == (message,)
    assert platform.server.requests == []


@pytest.mark.parametrize("call", [
    lambda: chart.chart_with_data("UNVAR"),
    lambda: chart.chart_with_grammar(FORMULA, None, None),
    lambda: chart.chart_with_grammar(FORMULA, params={}),
    lambda: chart.chart_with_graphid("g-1", bussiness_id="g-2"),
    lambda: chart.chart_save_current_plt_to_base64_str(None),
])
def test_call_shape_errors(platform, call):
    with pytest.raises(TypeError):
        call()
    assert platform.server.requests == []


def test_keyword_arguments(probe):
    s = rebar()
    c = chart.chart_with_data(param={"a": 1}, serie_lst=s, type_name="PROBE")
    assert c.kwargs == {"grammar": "", "type_name": "PROBE", "serie_lst": s, "param": {"a": 1}}


@pytest.mark.parametrize("fn, summary", [
    ("chart_with_grammar", "根据自定义的语法绘图"),
    ("chart_with_data", "使用数据绘图"),
    ("chart_with_graphid", "通过图表中心的bussiness_id直接获得图表对象"),
    ("chart_save_current_plt_to_base64_str",
     "保存当前的plt对象至base64字符串，用户自定义图表的上传，参考auto.graph_upload_user_define"),
])
def test_docstrings(fn, summary):
    doc = getattr(chart, fn).__doc__
    assert doc.splitlines()[0] == summary and "Returns" in doc
    if fn == "chart_save_current_plt_to_base64_str":
        assert "str 图片的base64字符串" in doc


# ------------------------------------------------------------ base64 PNG

def decode(text):
    assert isinstance(text, str) and "\n" not in text and "\r" not in text
    png = base64.b64decode(text, validate=True)
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    img = Image.open(io.BytesIO(png))
    img.load()
    return png, img


def test_saves_the_chart_just_drawn():
    c = chart.chart_with_data("UNVAR", rebar(), {"title": "螺纹钢"})
    fig = c.renderer._current_ax1.figure
    assert plt.gcf() is fig
    text = chart.chart_save_current_plt_to_base64_str()
    _, img = decode(text)
    assert img.size == tuple(round(v * 300) for v in fig.get_size_inches())
    # the figure stays open and current, and can be saved again
    assert plt.gcf() is fig and plt.fignum_exists(fig.number)
    assert decode(chart.chart_save_current_plt_to_base64_str())[1].size == img.size


def test_saves_the_callers_own_figure_with_a_tight_layout():
    fig, ax = plt.subplots(figsize=(4, 2.5))
    ax.plot([1, 3, 2], label="线")
    ax.set_title("自绘")
    left_before = fig.subplotpars.left
    text = chart.chart_save_current_plt_to_base64_str()
    _, img = decode(text)
    assert img.size == (1200, 750)
    assert fig.subplotpars.left != left_before  # the layout change stays on the figure
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=300)
    assert base64.b64decode(text) == buf.getvalue()


def test_without_a_figure_saves_a_new_empty_one():
    plt.close("all")
    _, img = decode(chart.chart_save_current_plt_to_base64_str())
    width, height = plt.rcParams["figure.figsize"]
    assert img.size == (round(width * 300), round(height * 300))
    assert len(plt.get_fignums()) == 1
    assert img.convert("L").getextrema() == (255, 255)  # nothing drawn: all white
