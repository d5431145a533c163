"""Writes the operations of the formula classes' type stubs from the table of
operations, as the built modules hold it (build first, scripts/dev-build):

    PYTHONPATH=$PWD .venv/bin/python scripts/formula_stubs.py          # rewrites the stubs
    PYTHONPATH=$PWD .venv/bin/python scripts/formula_stubs.py --check  # exit 1 when they differ

In vexo_data_api/_mychart/grammar.pyi and orlenx.pyi the lines between BEGIN and
END below are this script's: one static method per operation of the dispatch
table, in the table's order.
"""

import importlib
import inspect
import sys
from pathlib import Path

PACKAGE = Path(__file__).resolve().parent.parent / "vexo_data_api"
BEGIN = "    # Operations: written by scripts/formula_stubs.py from the table of operations.\n"
END = "    # End of the operations.\n"
STUBS = {"grammar.pyi": ("vexo_data_api._mychart.grammar", "Sexp"),
         "orlenx.pyi": ("vexo_data_api._mychart.orlenx", "SexpMock")}
TYPES = {"morvik_id": "str", "data_list": "list[Any]", "option": "dict[str, Any]"}


def operation_lines(module_name, walk_class):
    walk = getattr(importlib.import_module(module_name), walk_class)
    lines = []
    for method in walk._SUPPORT_OP.values():
        params = []
        for p in inspect.signature(method).parameters.values():
            text = f"{p.name}: {TYPES[p.name]}"
            params.append(text + " | None = None" if p.default is None else text)
        lines += ["    @staticmethod\n", f"    def {method.__name__}({', '.join(params)}) -> Serie: ...\n"]
    return lines


def written(stub, module_name, walk_class):
    lines = stub.read_text(encoding="utf-8").splitlines(keepends=True)
    begin, end = lines.index(BEGIN), lines.index(END)
    return "".join(lines[:begin + 1] + operation_lines(module_name, walk_class) + lines[end:])


def main(check):
    stale = []
    for name, (module_name, walk_class) in STUBS.items():
        stub = PACKAGE / "_mychart" / name
        text = written(stub, module_name, walk_class)
        if text != stub.read_text(encoding="utf-8"):
            stale.append(str(stub))
            if not check:
                stub.write_text(text, encoding="utf-8")
    if check and stale:
        print("out of date with the table of operations: " + ", ".join(stale)
              + "; run scripts/formula_stubs.py", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main("--check" in sys.argv[1:]))
