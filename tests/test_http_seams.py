"""The internals of urllib3 and requests that the platform request relies on:
a release that drops or goes around one of them makes the request fail loudly,
naming the library and its release, instead of losing a guarantee silently.
(What each one carries, closing and deadlines and the size limit, is tested in
test_http_peers.py and test_http_reply_size.py.)"""

import importlib.metadata

import pytest
import requests.adapters
import requests.models
import urllib3.connection
import urllib3.connectionpool
import urllib3.poolmanager

from vexo_data_api import util
from vexo_data_api._service import tavic

HTTP = [util.http, tavic.http]
CHECKED = {"urllib3": "1.26.20 to 2.8.0", "requests": "2.31.0 to 2.34.2"}
POOLS = urllib3.connectionpool.HTTPConnectionPool


def no_pool_table(monkeypatch, made):
    init = urllib3.poolmanager.PoolManager.__init__

    def without_table(self, *args, **kwargs):
        init(self, *args, **kwargs)
        self._pools_by_scheme = vars(self).pop("pool_classes_by_scheme")

    monkeypatch.setattr(urllib3.poolmanager.PoolManager, "__init__", without_table)


def no_connection_class(monkeypatch, made):
    monkeypatch.delattr(POOLS, "ConnectionCls")


def connections_made_directly(monkeypatch, made):
    def new_conn(self):
        conn = urllib3.connection.HTTPConnection(host=self.host, port=self.port)
        made.append(conn)
        return conn

    monkeypatch.setattr(POOLS, "_new_conn", new_conn)


def connect_called_through_the_class(monkeypatch, made):
    new_conn = POOLS._new_conn

    def without_hook(self):
        conn = new_conn(self)
        vars(conn).pop("connect", None)
        made.append(conn)
        return conn

    monkeypatch.setattr(POOLS, "_new_conn", without_hook)


def pool_manager_renamed(monkeypatch, made):
    adapter = requests.adapters.HTTPAdapter
    init_poolmanager = adapter.init_poolmanager

    def init_renamed(self, *args, **kwargs):
        init_poolmanager(self, *args, **kwargs)
        self.pools = vars(self).pop("poolmanager")

    monkeypatch.setattr(adapter, "init_poolmanager", init_renamed)
    monkeypatch.setattr(adapter, "close", lambda self: self.pools.clear())


def proxy_managers_kept_elsewhere(monkeypatch, made):
    monkeypatch.delattr(requests.adapters.HTTPAdapter, "proxy_manager_for")


def body_kept_elsewhere(monkeypatch, made):
    monkeypatch.setattr(requests.models.Response, "content", property(lambda self: vars(self).get("body", b"")))


# change: (library, what its message says is missing)
CHANGES = {
    no_pool_table: ("urllib3", "PoolManager has no pool_classes_by_scheme table"),
    no_connection_class: ("urllib3", "HTTPConnectionPool has no ConnectionCls"),
    connections_made_directly: ("urllib3", "a request got its reply without calling HTTPConnectionPool.ConnectionCls"),
    connect_called_through_the_class: ("urllib3",
                                       "a request got its reply without calling HTTPConnection.connect"),
    pool_manager_renamed: ("requests", "HTTPAdapter has no poolmanager"),
    proxy_managers_kept_elsewhere: ("requests", "HTTPAdapter has no proxy_manager_for and proxy_manager"),
    body_kept_elsewhere: ("requests", "Response keeps its body elsewhere than in _content"),
}


@pytest.mark.parametrize("http", HTTP)
@pytest.mark.parametrize("change", CHANGES, ids=lambda change: change.__name__)
def test_a_changed_internal_fails_loudly(http_server, http, change, monkeypatch):
    library, what = CHANGES[change]
    http_server.route("GET", "/p", json={"code": 0, "data": 1})
    monkeypatch.setattr(util, "DEADLINE", 30)
    made = []  # connections the request cannot know of, closed here
    change(monkeypatch, made)
    try:
        with pytest.raises(RuntimeError) as exc:
            http(http_server.url + "/p")
    finally:
        for conn in made:
            conn.close()
    release = importlib.metadata.version(library)
    assert str(exc.value).startswith("%s %s: %s (checked with %s); without it " % (
        library, release, what, CHECKED[library]))
