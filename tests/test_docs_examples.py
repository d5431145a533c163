"""The Python examples of the README and of every guide page run as a reader copies them, from a
folder outside the checkout: the README's usage snippet by itself, and each page's Python blocks in
order, each continuing the ones before, the page on its own."""
import os
import re
import subprocess
import sys

import pytest

from _pages import PAGES, README, blocks, name
from conftest import DEPENDENCY_DEPRECATIONS, STRICT_WARNINGS

# The suite's own warning policy: every warning fails, but outside strict mode a
# dependency's deprecation of its own calls passes.
POLICY = "import warnings; warnings.simplefilter('error')" + (
    "" if STRICT_WARNINGS else
    f"; warnings.filterwarnings('ignore', category=DeprecationWarning, module={DEPENDENCY_DEPRECATIONS!r})")

EXAMPLES = [page for page in PAGES if blocks(page, "python")]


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


@pytest.mark.parametrize("page", EXAMPLES, ids=name)
def test_every_python_block_of_a_page_runs_in_order(tmp_path, page):
    done = run(tmp_path, "\n".join(blocks(page, "python")))
    assert done.returncode == 0, done.stderr


def test_the_guide_pages_have_examples():
    assert {name(page) for page in EXAMPLES} >= {"README.md", "docs/charts.md", "docs/formulas.md",
                                                  "docs/data-services.md", "docs/client.md"}
