"""The README's usage snippet runs as a reader copies it, from a folder outside the checkout."""
import os
import pathlib
import re
import subprocess
import sys

from conftest import DEPENDENCY_DEPRECATIONS, STRICT_WARNINGS

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def test_usage_snippet_runs(tmp_path):
    found = re.search(r"^<!-- usage snippet -->\n```python\n(.*?)^```$", README.read_text(encoding="utf-8"), re.M | re.S)
    assert found, "README.md has no usage snippet"
    (tmp_path / "usage.py").write_text(found.group(1), encoding="utf-8")
    # The suite's own warning policy: every warning fails, but outside strict mode a
    # dependency's deprecation of its own calls passes.
    policy = "import warnings; warnings.simplefilter('error')"
    if not STRICT_WARNINGS:
        policy += f"; warnings.filterwarnings('ignore', category=DeprecationWarning, module={DEPENDENCY_DEPRECATIONS!r})"
    run = subprocess.run([sys.executable, "-c", policy + "; import runpy; runpy.run_path('usage.py', run_name='__main__')"],
                         cwd=tmp_path, capture_output=True, text=True, env={**os.environ, "MPLBACKEND": "Agg"},
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "spread.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
