"""The quickstart example draws one PNG per registered chart type."""

import io
import os
import subprocess
import sys
from pathlib import Path

from PIL import Image

import vexo_data_api

ROOT = Path(__file__).resolve().parent.parent
# the package under test, wherever it was imported from (the source tree or an installation)
ENV = dict(os.environ, PYTHONPATH=str(Path(vexo_data_api.__file__).resolve().parent.parent))


def test_quickstart_writes_a_png_per_chart_type(tmp_path):
    from vexo_data_api.chart import CHART_DICT

    out = tmp_path / "charts"
    proc = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py"), str(out)],
                          cwd=tmp_path, env=ENV, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert "Warning" not in proc.stderr, proc.stderr
    assert sorted(p.name for p in out.iterdir()) == sorted(f"{k.lower()}.png" for k in CHART_DICT)
    for png in out.iterdir():
        img = Image.open(io.BytesIO(png.read_bytes()))
        img.load()
        assert img.format == "PNG" and img.size[0] > 100


def test_quickstart_default_folder(tmp_path):
    proc = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")],
                          cwd=tmp_path, env=ENV, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "out" / "unvar.png").is_file()
