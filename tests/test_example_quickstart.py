"""The quickstart example draws one PNG per registered chart type and one per
formula, the formulas evaluated over its CSV data service."""

import importlib.util
import io
import os
import subprocess
import sys
from pathlib import Path

import pandas as pd
import pytest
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
    formulas = ["formula_rebar.png", "formula_spread.png"]
    assert sorted(p.name for p in out.iterdir()) == sorted([f"{k.lower()}.png" for k in CHART_DICT] + formulas)
    assert "CRAVEL   formula spread" in proc.stdout and "UNVAR    formula rebar" in proc.stdout
    for png in out.iterdir():
        img = Image.open(io.BytesIO(png.read_bytes()))
        img.load()
        assert img.format == "PNG" and img.size[0] > 100


def test_quickstart_default_folder(tmp_path):
    proc = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")],
                          cwd=tmp_path, env=ENV, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "out" / "unvar.png").is_file()


@pytest.fixture
def quickstart(config):
    spec = importlib.util.spec_from_file_location("quickstart", ROOT / "examples" / "quickstart.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_formulas_read_the_csv_through_the_data_service(quickstart):
    from vexo_data_api.api import configure
    from vexo_data_api.chart import chart_with_grammar

    frames = quickstart.load_frames()
    configure(service_tavic={"name": "mysql", "class_obj": quickstart.CsvService, "option": {"database": frames}})
    cpi, ppi = (frames[m][1].set_index("date")["value"] for m in (quickstart.CPI, quickstart.PPI))

    formula, param = quickstart.FORMULAS["spread"]
    chart = chart_with_grammar(formula, param)
    assert [i["name"] for i in chart.element.info] == ["CPI:当月同比", "PPI:全部工业品:当月同比", "CPI-PPI剪刀差"]
    spread = chart.element.data.iloc[:, 2].dropna().tolist()
    assert spread == (cpi - ppi).dropna().tolist() and len(spread) == len(ppi)

    formula, param = quickstart.FORMULAS["rebar"]
    chart = chart_with_grammar(formula, param)
    stock = frames[quickstart.REBAR_STOCK][1]
    stock = stock[stock["date"] >= pd.Timestamp("2023-01-01").date()]["value"]
    assert chart.element.param == {"title": "螺纹钢社会库存(4周均值)"}
    assert chart.element.data["value"].tolist() == pytest.approx(stock.rolling(4).mean().dropna().tolist())
    # the stored frames are left as they were
    assert list(frames[quickstart.REBAR_STOCK][1].columns) == ["date", "value"]
