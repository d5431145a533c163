"""The README's Python examples run as a reader copies them, from a folder outside the checkout:
the usage snippet by itself, and every Python block in order, each continuing the ones before."""
import os
import pathlib
import re
import subprocess
import sys

from conftest import DEPENDENCY_DEPRECATIONS, STRICT_WARNINGS

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


# The suite's own warning policy: every warning fails, but outside strict mode a
# dependency's deprecation of its own calls passes.
POLICY = "import warnings; warnings.simplefilter('error')" + (
    "" if STRICT_WARNINGS else
    f"; warnings.filterwarnings('ignore', category=DeprecationWarning, module={DEPENDENCY_DEPRECATIONS!r})")


def run(tmp_path, code):
    (tmp_path / "usage.py").write_text(code, encoding="utf-8")
    return subprocess.run([sys.executable, "-c", POLICY + "; import runpy; runpy.run_path('usage.py', run_name='__main__')"],
                          cwd=tmp_path, capture_output=True, text=True, env={**os.environ, "MPLBACKEND": "Agg"},
                          timeout=120)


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
