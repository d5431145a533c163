"""Shared by the chart entry tests: the platform's data interface and chart
centre on the local HTTP server, a recording chart type, a drawn column."""

import pytest

from vexo_data_api import api, chart
from vexo_data_api._service.tavic import ServiceTavicHttp

TOKEN = {"Authorization": "Bearer tok-chart-entry"}


def serve_series(server, rows, info):
    """The HTTP data service on `server`, configured as the package's: `rows[morvik_id]`
    for a series' rows, `info(morvik_id)` for its information."""
    server.route("POST", "/dataapi/tavic", json=lambda r: (200, {"code": 0, "data": rows[r.json["morvik_id"]]}))
    server.route("POST", "/dataapi/tavicinfo", json=lambda r: (200, {"code": 0, "data": info(r.json["morvik_id"])}))
    api.configure(url=server.url, headers={"token": "t"},
                  service_tavic={"name": "http", "class_obj": ServiceTavicHttp, "option": {}})
    return server


REBAR = [4000.0 + d for d in range(1, 9)]  # ID100001 on 2024-01-01 .. 2024-01-08
ORE = [900.0 + d for d in range(1, 9)]     # ID100002 on the same days


class Platform:
    """The platform's data interface and chart centre on the local HTTP server."""

    SERIES = {"ID100001": REBAR, "ID100002": ORE}
    NAMES = {"ID100001": "螺纹钢价格", "ID100002": "铁矿石价格"}

    def __init__(self, server):
        self.server = server
        self.graphs = {}
        server.route("POST", "/dataapi/tavic", json=self.tavic)
        server.route("POST", "/dataapi/tavicinfo", json=self.info)
        server.route("POST", "/graphcenter2/query", json=self.query)

    def tavic(self, req):
        if req.headers.get("Authorization") != TOKEN["Authorization"]:
            return 200, {"code": 401, "msg": "未登录"}
        values = self.SERIES[req.json["morvik_id"]]
        rows = [{"date": "2024-01-%02d" % (i + 1), "value": v} for i, v in enumerate(values)]
        return 200, {"code": 0, "data": [r for r in rows if r["date"] >= req.json.get("start_date", "")]}

    def info(self, req):
        mid = req.json["morvik_id"]
        return 200, {"code": 0, "data": {"morvik_id": mid, "name": self.NAMES[mid], "unit": "元/吨", "freq": "日",
                                         "data_source": "平台"}}

    def query(self, req):
        if req.json.get("bussiness_id") not in self.graphs:
            return 200, {"code": 404, "msg": "图表不存在"}
        return 200, {"code": 0, "data": self.graphs[req.json["bussiness_id"]]}

    def data_requests(self):
        return [r for r in self.server.requests if r.url_path.startswith("/dataapi/")]


@pytest.fixture
def platform(config, http_server):
    api.configure(url=http_server.url, headers=dict(TOKEN),
                  service_tavic={"name": "http", "class_obj": ServiceTavicHttp, "option": {}})
    return Platform(http_server)


class Probe:
    """A chart type class that records how it was constructed."""

    name, desc = "probe", "记录"

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs


@pytest.fixture
def probe(monkeypatch):
    monkeypatch.setitem(chart.CHART_DICT, "PROBE", {"chart": Probe, "vmpl": object, "desc": Probe.desc})
    return Probe


def column(chart_obj, i=0):
    return chart_obj.element.data.iloc[:, i].tolist()
