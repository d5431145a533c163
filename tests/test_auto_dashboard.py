"""Research-platform client: dashboard elements, their row layout, and a
chart drawn, uploaded and shown in a dashboard end to end."""

import base64
import io
import json
import types
import uuid

import matplotlib.pyplot as plt
import pytest

from _autokit import HEADERS, platform, reply, the_request  # noqa: F401 (platform is a fixture)
from vexo_data_api import api, auto


# ------------------------------------------------------------- elements

def test_title_element_value():
    title = auto.DashboardV7Title5("周报 \"铜\"")
    value = title.value
    assert list(value.items())[1:] == [("name", "V7Title5"), ("propsData", {"content": "周报 \"铜\""}),
                                       ("left", 0), ("top", 0), ("width", 500), ("height", 30)]
    assert list(value)[0] == "id"
    assert str(uuid.UUID(value["id"], version=4)) == value["id"] and uuid.UUID(value["id"]).version == 4
    assert auto.DashboardV7Title5("").value["propsData"] == {"content": ""}


@pytest.mark.parametrize("kwargs, props", [
    ({"bussiness_id": "b1"}, [("title", "图"), ("bussinessId", "b1")]),
    ({"bussiness_id": "b1", "grammar": ""}, [("title", "图"), ("bussinessId", "b1")]),
    ({"bussiness_id": "b1", "grammar": "g"}, [("title", "图"), ("gramContent", "g")]),
    ({"bussiness_id": "", "grammar": "(UNVAR (SERIE ID001473))"},
     [("title", "图"), ("gramContent", "(UNVAR (SERIE ID001473))")]),
])
def test_image_element_value(kwargs, props):
    value = auto.DashboardImg1("图", **kwargs).value
    assert list(value)[0] == "id" and uuid.UUID(value["id"]).version == 4
    assert list(value.items())[1:] == [("name", "Img1"), ("propsData", dict(props)), ("left", 0), ("top", 0),
                                       ("width", 500), ("height", 340)]
    assert list(value["propsData"].items()) == props


@pytest.mark.parametrize("kwargs", [{}, {"bussiness_id": "", "grammar": ""}, {"bussiness_id": None, "grammar": ""}])
def test_image_element_needs_a_picture_source(kwargs):
    with pytest.raises(Exception) as exc:
        auto.DashboardImg1("t", **kwargs)
    assert type(exc.value) is Exception
    assert exc.value.args == ("must provide grammar or bussiness_id",)


def test_elements_are_a_family_with_their_own_ids(monkeypatch):
    assert auto.DashboardElement.__bases__ == (object,)
    assert auto.DashboardElement.__doc__ is None
    assert vars(auto.DashboardElement).keys() <= {"__module__", "__qualname__", "__doc__", "__dict__",
                                                  "__weakref__"}
    a, b = auto.DashboardImg1("t", "b"), auto.DashboardImg1("t", "b")
    assert isinstance(a, auto.DashboardElement) and isinstance(auto.DashboardV7Title5("t"), auto.DashboardElement)
    assert a.value["id"] != b.value["id"]
    assert {**a.value, "id": None} == {**b.value, "id": None}
    assert a.value is a.value
    # The id comes from the module's `uuid` at each construction.
    fixed = uuid.UUID("12345678-1234-4234-8234-123456789abc")
    monkeypatch.setattr(auto, "uuid", types.SimpleNamespace(uuid4=lambda: fixed))
    assert auto.DashboardV7Title5("t").value["id"] == str(fixed)


# ------------------------------------------------------------- layout

def T(text="标题"):
    return auto.DashboardV7Title5(text)


def I(title="图", width=None, height=None):
    img = auto.DashboardImg1(title, bussiness_id="b-" + title)
    if width is not None:
        img.value["width"] = width
    if height is not None:
        img.value["height"] = height
    return img


def case_title_two_images_one_image():
    t, i1, i2, i3 = T(), I("a"), I("b"), I("c")
    return [[t], [i1, i2], [i3]], [(t, 0, 0), (i1, 30, 0), (i2, 30, 500), (i3, 370, 0)]


def case_one_row():
    i, t = I(), T()
    return [[i, t]], [(i, 0, 0), (t, 0, 500)]


def case_image_then_title_then_row():
    i, t, t2 = I(), T(), T("下")
    return [[i, t], [t2]], [(i, 0, 0), (t, 0, 500), (t2, 340, 0)]


def case_row_never_wraps():
    imgs = [I(str(k)) for k in range(5)]
    return [imgs], [(img, 0, 500 * k) for k, img in enumerate(imgs)]


def case_mixed_sizes():
    # heights 30 / 170 / 340 / 400 and widths 250 / 500 / 333, empty rows between
    t, small, wide, tall, t2, last = T(), I("s", width=250, height=170), I("w"), I("h", width=333, height=400), \
        T("尾"), I("l")
    rows = [[t, small, wide], [], [tall, t2], (), [last]]
    return rows, [(t, 0, 0), (small, 0, 500), (wide, 0, 750), (tall, 340, 0), (t2, 340, 333), (last, 740, 0)]


def case_short_row_after_tall_row():
    # the next row starts below the tallest element, not the last one
    tall, t, t2 = I(height=600), T(), T("二")
    return [(tall, t), [t2]], [(tall, 0, 0), (t, 0, 500), (t2, 600, 0)]


def case_element_used_twice():
    # both entries are the same mapping: they show the last placement
    t, i = T(), I()
    return [[t, i], [i, t]], [(t, 340, 500), (i, 340, 0), (i, 340, 0), (t, 340, 500)]


def case_element_twice_in_one_row():
    i, t = I(), T()
    return [[i, i, t]], [(i, 0, 500), (i, 0, 500), (t, 0, 1000)]


def case_titles_with_quotes_and_chinese():
    t1, t2, i = T('铜 "升水" \\ 走势'), T("Tab\tline\n😀"), I("图'一'")
    return [[t1, t2], [i]], [(t1, 0, 0), (t2, 0, 500), (i, 30, 0)]


LAYOUTS = [case_title_two_images_one_image, case_one_row, case_image_then_title_then_row, case_row_never_wraps, case_mixed_sizes,
           case_short_row_after_tall_row, case_element_used_twice, case_element_twice_in_one_row,
           case_titles_with_quotes_and_chinese]


def expected_value(element, top, left):
    v = element.value
    out = {"id": v["id"], "name": v["name"], "propsData": dict(v["propsData"]), "left": left, "top": top,
           "width": v["width"], "height": v["height"]}
    if v["name"] == "Img1":
        out["param"] = {"background": "T", "height": v["height"] / 340, "width": v["width"] / 500}
    return out


@pytest.mark.parametrize("case", LAYOUTS, ids=[c.__name__[5:] for c in LAYOUTS])
def test_dashboard_layout(platform, case):
    rows, placements = case()
    expected = [expected_value(e, top, left) for e, top, left in placements]
    platform.route("POST", "/officetemplate/add", json=reply("dash-1"))

    assert auto.dashboard_create("/看板", "布局", rows) == "dash-1"

    body = the_request(platform).json
    assert list(body) == ["kind", "type", "path", "name", "content"]
    assert body["content"] == json.dumps(expected)  # the interpreter's default JSON text, byte for byte
    # The elements' own mappings were written in place.
    for element, top, left in placements:
        assert (element.value["top"], element.value["left"]) == (top, left)
        assert element.value == expected_value(element, top, left)
        assert ("param" in element.value) == (element.value["name"] == "Img1")


def test_content_text_is_ascii_json_with_escapes(platform):
    t = T('铜 "升水"')
    i = I("图", width=250, height=170)
    platform.route("POST", "/officetemplate/add", json=reply("d"))
    auto.dashboard_create("/p", "n", [[t, i]])
    content = the_request(platform).json["content"]
    assert content == (
        '[{"id": "%s", "name": "V7Title5", "propsData": {"content": "\\u94dc \\"\\u5347\\u6c34\\""}, '
        '"left": 0, "top": 0, "width": 500, "height": 30}, '
        '{"id": "%s", "name": "Img1", "propsData": {"title": "\\u56fe", "bussinessId": "b-\\u56fe"}, '
        '"left": 500, "top": 0, "width": 250, "height": 170, '
        '"param": {"background": "T", "height": 0.5, "width": 0.5}}]' % (t.value["id"], i.value["id"]))
    assert list(i.value) == ["id", "name", "propsData", "left", "top", "width", "height", "param"]


def test_second_layout_overwrites_the_first(platform):
    t, i = T(), I()
    platform.route("POST", "/officetemplate/add", json=reply("d"))
    auto.dashboard_create("/p", "n", [[t], [i]])
    assert (i.value["top"], i.value["left"]) == (30, 0)
    i.value["height"] = 680
    auto.dashboard_create("/p", "n", [[t, i]])
    assert (i.value["top"], i.value["left"]) == (0, 500)
    assert i.value["param"] == {"background": "T", "height": 2.0, "width": 1.0}
    assert list(i.value)[-1] == "param"
    second = json.loads(platform.requests[1].json["content"])
    assert second == [t.value, i.value]


class NoValue:
    pass


class Partial:
    def __init__(self, **value):
        self.value = value


@pytest.mark.parametrize("bad, error, text", [
    (NoValue(), AttributeError, "'NoValue' object has no attribute 'value'"),
    (Partial(name="Img1", width=500), KeyError, "'height'"),
    (Partial(height=30, width=500), KeyError, "'name'"),
    (Partial(name="Img1", height=340), KeyError, "'width'"),
    (Partial(name="Img1", height="340", width=500), TypeError, None),
])
def test_bad_element_fails_before_any_request_and_leaves_every_element_as_it_was(platform, monkeypatch, bad,
                                                                                  error, text):
    reads = []
    monkeypatch.setattr(auto, "_get_global_var", lambda: reads.append(1) or api._get_global_var())
    t, i, i2 = T(), I(), I("二")
    i.value["top"] = 99  # left over from an earlier layout
    before = [json.dumps(e.value) for e in (t, i, i2)]
    bad_before = json.dumps(getattr(bad, "value", None))
    with pytest.raises(error) as exc:
        auto.dashboard_create("/p", "n", [[t, i], [i2, bad]])
    if text is not None:
        assert str(exc.value) == text
    assert exc.value.__notes__ == ["the element that failed: element_lst[1][1] (row 2, element 2); nothing was "
                                   "sent and every element is left as it was"]
    assert [json.dumps(e.value) for e in (t, i, i2)] == before
    assert json.dumps(getattr(bad, "value", None)) == bad_before
    assert reads == [] and platform.requests == []


@pytest.mark.parametrize("rows, error, place", [
    # a width is read where the next element of the row is placed, or for a picture's size
    (lambda bad: [[T()], [bad, I()]], KeyError, "element_lst[1][0] (row 2, element 1)"),
    (lambda bad: [[T(), I(), bad]], KeyError, "element_lst[0][2] (row 1, element 3)"),
    (lambda bad: [[T()], 5], TypeError, "row that failed: element_lst[1] (row 2), a row being a list of elements"),
])
def test_the_note_names_the_place_of_what_failed(platform, rows, error, place):
    with pytest.raises(error) as exc:
        auto.dashboard_create("/p", "n", rows(Partial(name="Img1", height=340)))
    (note,) = exc.value.__notes__
    assert place in note and note.endswith("nothing was sent and every element is left as it was")
    assert platform.requests == []


def test_unserialisable_element_leaves_every_element_as_it_was(platform):
    t, i = T(), I()
    i.value["propsData"]["extra"] = object()
    before = dict(t.value)
    with pytest.raises(TypeError) as exc:
        auto.dashboard_create("/p", "n", [[t], [i]])
    assert not hasattr(exc.value, "__notes__")  # no element's place: the whole list is made JSON text
    assert t.value == before and i.value["top"] == 0 and "param" not in i.value
    assert platform.requests == []


# ------------------------------------------------------------- end to end

class Platform:
    """Chart centre and dashboard service with storage, as far as the client uses them."""

    def __init__(self, server):
        self.images, self.dashboards = {}, {}
        server.route("POST", "/graphcenter2/uploaduserdefine", json=self.upload)
        server.route("POST", "/officetemplate/add", json=self.add)
        server.route("POST", "/officetemplate/query", json=self.query)
        server.route("POST", "/officetemplate/delete2", json=self.delete)

    def upload(self, req):
        if req.headers.get("Authorization") != HEADERS["Authorization"]:
            return 200, {"code": 401, "msg": "未登录"}
        bid = "img-%d" % (len(self.images) + 1)
        self.images[bid] = dict(req.json)
        return 200, reply(bid)

    def add(self, req):
        bid = "dash-%d" % (len(self.dashboards) + 1)
        self.dashboards[bid] = dict(req.json, bussiness_id=bid)
        return 200, reply(bid)

    def query(self, req):
        return 200, reply([{"bussiness_id": k, "path": d["path"], "name": d["name"]}
                           for k, d in self.dashboards.items() if req.json["path"] in (None, d["path"])])

    def delete(self, req):
        return 200, reply("deleted" if self.dashboards.pop(req.json["bussiness_id"], None) else "missing")


def draw_chart():
    """A one-series line chart drawn by the system (its renderer draws on a new
    pyplot figure, which stays the current one)."""
    import pandas as pd

    from vexo_data_api.base import Serie
    from vexo_data_api.chart import chart_with_data

    frame = pd.DataFrame({"date": pd.date_range("2024-01-01", periods=6).date,
                          "value": [68100.0, 68350.5, 67900.0, 68800.0, 69120.0, 68950.0]})
    serie = Serie(frame, "cu_index:close", "铜价", "交易所", "元/吨", "日")
    return chart_with_data("UNVAR", serie, {"title": "铜价走势"})


def test_end_to_end_uploaded_chart_in_a_dashboard(platform):
    from vexo_data_api.chart import chart_save_current_plt_to_base64_str

    service = Platform(platform)

    chart = draw_chart()
    assert chart.renderer._current_ax1.figure is plt.gcf()
    # Base64 PNG text of the current figure, saved at 300 dpi.
    base64_str = chart_save_current_plt_to_base64_str()
    width, height = (round(v * 300) for v in plt.gcf().get_size_inches())

    bid = auto.graph_upload_user_define("/看板图", "铜价", base64_str)
    assert bid == "img-1"
    stored = service.images[bid]
    assert list(stored) == ["path", "name", "base64_str"]
    png = base64.b64decode(stored["base64_str"], validate=True)
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    assert plt.imread(io.BytesIO(png)).shape[:2] == (height, width)

    title = auto.DashboardV7Title5("铜周报")
    image = auto.DashboardImg1("铜价", bussiness_id=bid)
    dashboard_id = auto.dashboard_create("/周报", "铜", [[title], [image]])
    assert dashboard_id == "dash-1"

    content = json.loads(service.dashboards[dashboard_id]["content"])
    assert [(e["name"], e["top"], e["left"]) for e in content] == [("V7Title5", 0, 0), ("Img1", 30, 0)]
    assert content[0]["propsData"] == {"content": "铜周报"}
    assert content[1]["propsData"] == {"title": "铜价", "bussinessId": "img-1"}
    assert content[1]["param"] == {"background": "T", "height": 1.0, "width": 1.0}

    assert auto.dashboard_query("/周报") == [{"bussiness_id": "dash-1", "path": "/周报", "name": "铜"}]
    assert auto.dashboard_delete(dashboard_id) == "deleted"
    assert auto.dashboard_query() == []
