"""Dashboard client overhead: dashboard_create (layout, image parameters,
content text, request) against the same work written directly in Python,
with the request answered by a local HTTP server.

Run: PYTHONPATH=. .venv/bin/python bench/auto.py
"""

import json
import sys
import threading
import timeit
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import requests

from vexo_data_api import api, auto


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        raw = b'{"code": 0, "data": "d-1"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    def log_message(self, *args):
        pass


def plain(url, headers, rows):
    placed, start_top, next_top = [], 0, 0
    for row in rows:
        for i in range(len(row)):
            v = row[i].value
            v["top"] = start_top
            v["left"] = 0 if i == 0 else row[i - 1].value["left"] + row[i - 1].value["width"]
            placed.append(v)
            if start_top + v["height"] > next_top:
                next_top = start_top + v["height"]
        start_top = next_top
    for v in placed:
        if v["name"] == "Img1":
            v["param"] = {"background": "T", "height": v["height"] / 340, "width": v["width"] / 500}
    body = {"kind": "person", "type": "png", "path": "/p", "name": "n", "content": json.dumps(placed)}
    reply = requests.post(url + "/officetemplate/add", json=body, headers=headers, timeout=(10, 60)).json()
    return reply["data"]


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % server.server_address[1]
    api.configure(url=url, headers={"Authorization": "Bearer bench"},
                  service_tavic={"name": "http", "class_obj": object, "option": {}})
    print("%-28s %12s %12s %7s" % ("job", "client ms", "plain ms", "ratio"))
    for n_rows in (1, 10, 200):
        rows = [[auto.DashboardV7Title5("标题 %d" % k)] if k % 2 else
                [auto.DashboardImg1("图 %d" % k, "b"), auto.DashboardImg1("图", grammar="(UNVAR (SERIE ID001473))")]
                for k in range(n_rows)]
        number = max(5, 400 // n_rows)
        ours = min(timeit.repeat(lambda: auto.dashboard_create("/p", "n", rows), number=number, repeat=5)) / number
        base = min(timeit.repeat(lambda: plain(url, {"Authorization": "Bearer bench"}, rows),
                                 number=number, repeat=5)) / number
        print("%-28s %12.3f %12.3f %7.2f" % ("dashboard_create %d rows" % n_rows, ours * 1e3, base * 1e3, ours / base))
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
