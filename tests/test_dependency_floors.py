"""The oldest line pins the floors that pyproject.toml declares."""

from pathlib import Path

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name
from packaging.version import Version

try:
    import tomllib
except ImportError:  # CPython 3.10: pytest brings tomli
    import tomli as tomllib

ROOT = Path(__file__).resolve().parent.parent


def test_oldest_line_pins_every_floor_of_cpython_3_10():
    with open(ROOT / "pyproject.toml", "rb") as f:
        project = tomllib.load(f)["project"]
    on_310 = {"python_version": "3.10", "python_full_version": "3.10.0"}
    floors = {}
    for text in project["dependencies"]:
        req = Requirement(text)
        if req.marker is None or req.marker.evaluate(on_310):
            floors[canonicalize_name(req.name)] = [Version(s.version) for s in req.specifier if s.operator == ">="]
    pins = {}
    for line in (ROOT / "constraints" / "oldest.txt").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            name, version = line.split("==")
            pins[canonicalize_name(name)] = Version(version)
    assert {name: [pins.get(name)] for name in floors} == floors
