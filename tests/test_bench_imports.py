"""The benchmarks import one another without a circle, wherever in a file the import stands."""
import ast
import pathlib

BENCH = pathlib.Path(__file__).resolve().parents[1] / "bench"


def imports_of(path, local):
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found |= {alias.name.split(".")[0] for alias in node.names}
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            found.add(node.module.split(".")[0])
    return found & local


def test_no_circle_among_the_benchmarks():
    files = {p.stem: p for p in BENCH.glob("*.py")}
    graph = {name: imports_of(path, set(files)) for name, path in files.items()}
    assert graph["rows"] and graph["run"]  # the graph is read at all
    state = {}

    def visit(name, trail):
        if state.get(name) == "done":
            return
        assert state.get(name) != "open", "import circle: " + " -> ".join(trail[trail.index(name):] + [name])
        state[name] = "open"
        for other in sorted(graph[name]):
            visit(other, trail + [name])
        state[name] = "done"

    for name in sorted(graph):
        visit(name, [])
