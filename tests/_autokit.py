"""Shared by the research-platform client tests: the configured platform on
the local HTTP server and its reply envelope."""

import pytest

from vexo_data_api import api

TOKEN = "tok-7f3a91c2-never-shown"
HEADERS = {"Authorization": "Bearer " + TOKEN, "X-Vexo-User": "u-17"}


def reply(data):
    return {"code": 0, "data": data}


@pytest.fixture
def platform(config, http_server):
    """The platform configured to the local server."""
    api.configure(url=http_server.url, headers=dict(HEADERS))
    return http_server


def the_request(server):
    assert len(server.requests) == 1
    return server.requests[0]
