"""The README's Python examples run as a reader copies them, from a folder outside the checkout:
the usage snippet by itself, and every Python block in order, each continuing the ones before."""
import os
import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def run(tmp_path, code):
    (tmp_path / "usage.py").write_text(code, encoding="utf-8")
    return subprocess.run([sys.executable, "-W", "error", "usage.py"], cwd=tmp_path, capture_output=True, text=True,
                          env={**os.environ, "MPLBACKEND": "Agg"}, timeout=120)


def test_usage_snippet_runs(tmp_path):
    found = re.search(r"^<!-- usage snippet -->\n```python\n(.*?)^```$", README.read_text(encoding="utf-8"), re.M | re.S)
    assert found, "README.md has no usage snippet"
    done = run(tmp_path, found.group(1))
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "spread.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


def test_every_python_block_runs_in_order(tmp_path):
    blocks = re.findall(r"^```python\n(.*?)^```$", README.read_text(encoding="utf-8"), re.M | re.S)
    assert blocks
    done = run(tmp_path, "\n".join(blocks))
    assert done.returncode == 0, done.stderr
