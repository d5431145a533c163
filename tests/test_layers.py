"""The sources keep their layers: a layer includes and imports only the layers below it."""
import fnmatch
import pathlib
import re

import pytest

PACKAGE = pathlib.Path(__file__).resolve().parents[1] / "vexo_data_api"

# Lowest first. A source belongs to the first layer with a pattern that matches its
# path (relative to the package); a module name belongs to the layer of its source.
LAYERS = [
    ("seams", [r"_native/seams/"]),
    ("toolkit", [r"_native/toolkit/", r"^_core\.cpp$"]),
    ("host", [r"_native/host/", r"^(api|util|base)\.cpp$", r"_service/_host\.cpp$", r"_service/(?!tavic)[^/]*\.hpp$",
              r"^(_service/)?__init__\.py$"]),
    ("data service", [r"_service/tavic"]),
    ("formulas", [r"_native/formula/", r"_mychart/(brevlo|grammar|orlenx)\.cpp$", r"_mychart/reading_fault\.hpp$"]),
    ("chart base", [r"_native/chart_base/", r"_mychart/(base|util)\.cpp$", r"^_mychart/[^/]*\.hpp$",
                    r"^_mychart/__init__\.py$"]),
    ("chart types", [r"_native/chart_types/", r"_mychart/chart/"]),
    ("entry points", [r"^(chart|auto)\.cpp$", r"^(client_calls|chart_centre|dashboards|dashboard_layout)\.hpp$"]),
]
RANK = {name: rank for rank, (name, _) in enumerate(LAYERS)}

# The two names that point upwards, to a layer above, each taken at run time.
UPWARD = {
    ("base.cpp", "vexo_data_api._mychart.base"),  # vexo_data_api.base.Chart is the chart base's class
    ("api.cpp", "vexo_data_api._service.tavic"),  # the default data service entry, bound on first use
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
IMPORT = re.compile(r'\b(?:import|import_from|module_::import)\(\s*"(vexo_data_api[\w.]*)"'
                    r'|^\s*(?:from|import)\s+(vexo_data_api[\w.]*)', re.M)


def layer_of(relative):
    for name, patterns in LAYERS:
        if any(re.search(p, relative) for p in patterns):
            return name
    raise AssertionError(f"{relative} belongs to no layer: add it to LAYERS")


def source_of(module):
    """The source path (relative to the package) that builds `module`."""
    path = module.split(".")[1:]
    for candidate in ("/".join(path) + ".cpp", "/".join(path + ["__init__.py"])):
        if (PACKAGE / candidate).exists():
            return candidate
    raise AssertionError(f"no source builds {module}")


SOURCES = sorted(str(p.relative_to(PACKAGE)) for p in PACKAGE.rglob("*")
                 if p.suffix in {".cpp", ".hpp", ".py"} and "__pycache__" not in p.parts)


def test_every_source_has_a_layer():
    assert SOURCES
    for relative in SOURCES:
        layer_of(relative)


@pytest.mark.parametrize("relative", SOURCES)
def test_includes_and_imports_point_down(relative):
    text = (PACKAGE / relative).read_text(encoding="utf-8")
    rank = RANK[layer_of(relative)]
    here = pathlib.PurePosixPath(relative).parent
    for header in INCLUDE.findall(text):
        assert header.endswith(".hpp"), f"{relative} includes {header}: modules meet only through Python imports"
        # A folder of _native/ by its layer's name, else a header next to the source.
        target = f"_native/{header}" if "/" in header else str(here / header)
        assert (PACKAGE / target).exists(), f"{relative} includes {header}, which is not {target}"
        assert RANK[layer_of(target)] <= rank, f"{relative} ({layer_of(relative)}) includes {target} ({layer_of(target)})"
    for found in IMPORT.findall(text):
        module = found[0] or found[1]
        target = source_of(module)
        if (relative, module) in UPWARD:
            continue
        assert RANK[layer_of(target)] <= rank, f"{relative} ({layer_of(relative)}) imports {module} ({layer_of(target)})"


def test_a_header_beside_a_module_belongs_to_that_module():
    headers = [s for s in SOURCES if s.endswith(".hpp") and not s.startswith("_native/")]
    for header in headers:
        name = pathlib.PurePosixPath(header).name
        users = [s for s in SOURCES if s != header and re.search(rf'#\s*include\s+"{re.escape(name)}"',
                                                                 (PACKAGE / s).read_text(encoding="utf-8"))]
        assert len(users) == 1 and pathlib.PurePosixPath(users[0]).parent == pathlib.PurePosixPath(header).parent, \
            f"{header} is included by {users}: a header beside a module is that module's alone"


# Markers of a reliance on a library's or the interpreter's internals. Each may
# appear only in its library's seam, _native/seams/<file>.hpp or .cpp (a pattern
# where the library has several), where the reliance says what it touches, the
# releases it was checked with and what is lost without it, and a changed internal
# fails loudly.
# (library, seam file, marker, what the marker stands for)
INTERNALS = [
    ("matplotlib", "matplotlib", r"\bnonsingular\b", "how set_xlim widens equal limits"),
    ("pandas", "pandas", r"getrefcount|Py_REFCNT|ob_refcnt|chained.assignment",
     "the reference count of pandas' chained-assignment check"),
    ("pandas", "pandas", r"__cause__|\bDatabaseError\b", "the database's error under pandas' DatabaseError"),
    ("pandas", "pandas", r"CheckExact\([^)]*\)\s*\|\|[^;]*CheckExact", "values isna would not take for missing, "
     "told by their exact type"),
    ("PyMySQL", "pymysql", r"\b_read_timeout\b", "the read time-out written after connect"),
    ("requests", "requests", r"\bpoolmanager\b|\bproxy_manager(_for)?\b|\b_content\b",
     "an adapter's pool managers, a reply's body"),
    ("requests", "requests", r"\bReadTimeoutError\b", "how a read of a reply's body that timed out is reported"),
    ("urllib3", "urllib3", r"\bpool_classes_by_scheme\b|\bConnectionCls\b", "the connections a pool makes"),
    ("pyparsing", "pyparsing", r"\b_parse(NoCache)?\b", "an element's own parse"),
    ("pyparsing", "pyparsing", r"\b_(generateD|d)efaultName\b", "the name of a forward reference"),
    ("pybind11", "pybind11", r"\bml_name\b", "the name of a function pybind11 made"),
    ("pybind11", "pybind11", r"\bpy(bind11)?::detail::", "pybind11's own detail namespace"),
    ("libstdc++", "libstdcxx", r"__forced_unwind", "the unwinding of a cancelled thread"),
    ("CPython", "cpython_frames", r"\btb_next\b|\btb_frame\b|\bf_back\b|\bf_locals\b|\b_getframe\b",
     "frames of a traceback"),
    ("CPython", "cpython_frames", r'"clear"', "frame.clear, frames freed by hand"),
    ("CPython", "cpython_*", r"\bPY_VERSION_HEX\b", "what one interpreter release needs"),
    ("CPython", "cpython_*", r"\b_Py[A-Z_]\w*|\b_at_fork_reinit\b", "the interpreter's private functions"),
    ("CPython", "cpython_threading", r"\b_is_owned\b|\b_release_save\b|\b_acquire_restore\b",
     "threading.Condition's protocol for a lock of our own"),
]


@pytest.mark.parametrize("library, seam, marker", [pytest.param(library, seam, marker, id=f"{library}: {what}")
                                                   for library, seam, marker, what in INTERNALS])
def test_library_internals_only_in_their_seam(library, seam, marker):
    own = {s for s in SOURCES if fnmatch.fnmatchcase(s, f"_native/seams/{seam}.[ch]pp")}
    assert own, f"no seam _native/seams/{seam}.*"
    outside = [s for s in SOURCES if s not in own and re.search(marker, (PACKAGE / s).read_text(encoding="utf-8"))]
    assert not outside, f"{library} internals ({marker}) outside _native/seams/{seam}.*: {outside}"


# Code that runs while an exception unwinds may run on a thread that the interpreter
# ends as it finalises, where nothing of Python may be touched: it is written only
# with the idioms of the finalisation guard (on_failure, on_destruction,
# VX_CATCH_ALL_ERRORS), which alone use what they are made of.
GUARD = "_native/seams/cpython_finalisation.hpp"
CPP_SOURCES = [s for s in SOURCES if s.endswith((".cpp", ".hpp"))]
# (what, marker, the sources it may appear in, what to write instead)
GUARD_PARTS = [
    ("a catch-all", r"catch\s*\(\s*\.\.\.\s*\)", {GUARD},
     "seams::on_failure, or VX_CATCH_ALL_ERRORS where every error becomes a Python one"),
    ("a thread-end clause", r"\bVX_CATCH_THREAD_END\b", {GUARD, "_native/seams/libstdcxx.hpp"},
     "seams::on_failure, seams::on_destruction or VX_CATCH_ALL_ERRORS"),
    ("a wait for the process's end", r"\bVX_WAIT_IF_THREAD_ENDS\b", {GUARD}, "seams::on_destruction"),
    ("a test of Python's usability", r"\bpython_usable\b", {GUARD}, "seams::on_failure or seams::on_destruction"),
]
# Destructors that touch nothing of Python nor state the GIL guards: (source, class): why.
PYTHON_FREE_DESTRUCTORS = {
    ("_native/formula/nesting.hpp", "NestingLevel"): "this thread's own nesting count",
    ("_native/formula/nesting.hpp", "Restore"): "this thread's own nesting count, put back",
    ("_service/hand_back.hpp", "Held"): "the order's own mutex: given back by a thread the interpreter ends too",
    ("_service/pool_limit.hpp", "Held"): "the limit's own mutex: room given back by a thread the interpreter ends too",
}
DESTRUCTOR = re.compile(r"~\s*(\w+)\s*\(\s*\)[^;{}]*\{")
PYTHON = re.compile(r"\bpy::|\bPy[A-Z_]\w*|\.attr\(")


def closing(text, start, opening, closer):
    """The position just after the bracket that closes the one at `start`."""
    depth = 0
    for i in range(start, len(text)):
        depth += {opening: 1, closer: -1}.get(text[i], 0)
        if depth == 0:
            return i + 1
    raise AssertionError(f"unbalanced {opening}{closer} after {text[start:start + 60]!r}")


@pytest.mark.parametrize("what, marker, allowed, instead", [pytest.param(*part, id=part[0]) for part in GUARD_PARTS])
def test_unwinding_code_only_through_the_guard_idioms(what, marker, allowed, instead):
    found = [f"{s}:{(PACKAGE / s).read_text(encoding='utf-8').count(chr(10), 0, m.start()) + 1}"
             for s in CPP_SOURCES if s not in allowed
             for m in re.finditer(marker, (PACKAGE / s).read_text(encoding="utf-8"))]
    assert not found, f"{what} outside the finalisation guard's idioms (write {instead}): {found}"


def test_destructors_run_their_work_through_on_destruction():
    found = []
    for s in CPP_SOURCES:
        text = (PACKAGE / s).read_text(encoding="utf-8")
        for m in DESTRUCTOR.finditer(text):
            if (s, m.group(1)) in PYTHON_FREE_DESTRUCTORS:
                continue
            body = text[m.end() - 1:closing(text, m.end() - 1, "{", "}")]
            call = re.search(r"\bon_destruction\s*\(", body)
            # What the destructor does besides the call, which is the idiom's.
            rest = body[:call.start()] + body[closing(body, call.end() - 1, "(", ")"):] if call else body
            if not call or PYTHON.search(rest):
                found.append(f"{s}:{text.count(chr(10), 0, m.start()) + 1} ~{m.group(1)}")
    assert not found, f"destructors that do not run their work through seams::on_destruction: {found}"


# A catch of every Python error either raises the caught error again in the end
# (`throw;`, its restore() for the interpreter, or a new error raised while it is
# handled, chained to it), or discards only the failures that a test of the
# caught error names, the re-raise depending on that test
# (`if (!connection_failure(e)) throw;`): anything else, a signal handler's
# exception among them, goes on. The exceptions, by a text of the catch's body: why.
DISCARDING_CATCHES = {
    ("_native/toolkit/calls.cpp", "return e;"): "takes the Python error that a C++ exception stands for: "
                                                "nothing is dropped",
    ("_native/seams/cpython_finalisation.hpp", "report();"): "a destructor's error, reported through the "
                                                             "unraisable hook as CPython reports one in __del__",
    ("_native/host/read_sql.hpp", "database_error_cause(e, conn)"): "raises the database's own error, which "
                                                                    "pandas' DatabaseError wraps, in its place",
    ("_native/host/read_sql.cpp", "raise_again(broke);"): "raises the error that broke the read in place of "
                                                         "what followed from it; the caller's own goes on",
    ("_service/mysql_database.hpp", "first = std::make_unique"): "keeps the first error that is no broken "
                                                                 "connection, raised once every connection is closed",
}
CATCH = re.compile(r"catch\s*\(\s*(?:const\s+)?(?:py|pybind11)::error_already_set\s*&\s*(\w*)\s*\)\s*\{")


def ends_raising(body, caught):
    """Its last statement, unconditional, raises the caught error or one chained to it."""
    code = re.sub(r"//[^\n]*", "", body)
    return re.search(rf"(^|[;{{}}])\s*(throw\s*;|(print_and_raise|while_handling)\(\s*{caught}\b.*\)\s*;|"
                     rf"{caught}\.restore\(\);\s*(return nullptr;)?)\s*$", code, re.S)


def names_what_it_discards(body, caught):
    """A throw that depends on a negated test naming the caught error (not every Exception)."""
    test = rf"(?:{caught}\.matches\((?!PyExc_Exception\))|(?!is_exception\b)\w+\(\s*{caught}\b)"
    return re.search(rf"\bif\s*\(\s*!\s*{test}[^;{{}}]*\)\s*(\{{[^{{}}]*?)?\bthrow\s*;", body)


def test_a_catch_of_every_python_error_discards_only_what_it_names():
    found = []
    for s in CPP_SOURCES:
        text = (PACKAGE / s).read_text(encoding="utf-8")
        for m in CATCH.finditer(text):
            body = text[m.end():closing(text, m.end() - 1, "{", "}") - 1]
            if any(s == source and mark in body for source, mark in DISCARDING_CATCHES):
                continue
            caught = m.group(1) or "(?!)"
            if not ends_raising(body, caught) and not names_what_it_discards(body, caught):
                found.append(f"{s}:{text.count(chr(10), 0, m.start()) + 1}")
    assert not found, ("catches that drop every Python error (name the failures expected, raise the rest, or "
                       f"list the catch with its reason): {found}")


@pytest.mark.parametrize("body, accepted", [
    ("if (!reading_error(e)) throw;  // a piece that is no integer", True),
    ("if (!reading_error(e) && !e.matches(PyExc_OverflowError)) throw;\n while_handling(e, [&] { f(); });", True),
    ("if (!connection_failure(e)) {  // the connection goes\n discard(conn);\n throw;\n }\n keep = false;", True),
    ("if (!e.matches(PyExc_ValueError)) throw;\n return;", True),
    ("note(e.value());\n throw;", True),
    ("e.restore();\n return nullptr;", True),
    ("if (!is_exception(e)) throw;\n print_and_raise(e, PyExc_Exception, text);", True),
    ("if (!finish()) throw;", False),  # the test names no property of the caught error
    ("if (!is_exception(e)) throw;", False),  # it names every Exception
    ("if (!e.matches(PyExc_Exception)) throw;", False),
    ("if (!reading_error(e)) log(e);", False),  # a negated call, and no throw that depends on it
    ("remember(!ready(e));\n cleanup();", False),
    ("throw std::runtime_error(\"lost\");", False),  # a throw, but of another error
    ("rethrow();", False),
    ("while_handling(other, [&] { f(); });", False),
], ids=lambda v: v if isinstance(v, bool) else v.split("\n")[0][:40])
def test_what_the_catch_rule_accepts(body, accepted):
    assert bool(ends_raising(body, "e") or names_what_it_discards(body, "e")) is accepted


# pybind11's attribute checks clear every error, where Python's own builtins let
# everything but AttributeError through (a property's KeyboardInterrupt, a
# signal handler's exception). (form, pattern, its number of arguments, what to write instead)
ATTRIBUTE_CHECKS = [
    ("hasattr", r"\b(?:py|pybind11)::hasattr\s*\(", None, "has_attr (toolkit, seams/seam.hpp)"),
    ("getattr with a default", r"\b(?:py|pybind11)::getattr\s*\(", 3, "getattr_or (toolkit, seams/seam.hpp)"),
]


def arguments(text, start):
    """The number of arguments of the call whose opening parenthesis is at `start`."""
    inner = text[start + 1:closing(text, start, "(", ")") - 1]
    inner = re.sub(r'"(\\.|[^"\\])*"', '""', inner)
    depth, count = 0, 1 if inner.strip() else 0
    for c in inner:
        depth += {"(": 1, "{": 1, "[": 1, ")": -1, "}": -1, "]": -1}.get(c, 0)
        count += c == "," and depth == 0
    return count


@pytest.mark.parametrize("form, pattern, count, instead", [pytest.param(*row, id=row[0]) for row in ATTRIBUTE_CHECKS])
def test_attribute_checks_let_every_error_but_attribute_error_through(form, pattern, count, instead):
    found = [f"{s}:{text.count(chr(10), 0, m.start()) + 1}"
             for s in CPP_SOURCES for text in [(PACKAGE / s).read_text(encoding="utf-8")]
             for m in re.finditer(pattern, text) if count is None or arguments(text, m.end() - 1) == count]
    assert not found, f"pybind11's {form} clears every error (write {instead}): {found}"


ROOT = PACKAGE.parent
GENERATED = {"vexo_data_api/_mychart/lunar_months.hpp"}  # written by scripts/lunar_table.py
HANDWRITTEN = sorted(str(p.relative_to(ROOT)) for folder in ("vexo_data_api", "tests", "bench", "examples", "scripts")
                     for p in (ROOT / folder).rglob("*")
                     if p.is_file() and (p.suffix in {".cpp", ".hpp", ".py", ".pyi"} or p.parent.name == "scripts")
                     and "__pycache__" not in p.parts and str(p.relative_to(ROOT)) not in GENERATED)


@pytest.mark.parametrize("relative", HANDWRITTEN)
def test_sources_stay_short(relative):
    lines = (ROOT / relative).read_text(encoding="utf-8").count("\n")
    most = 340 if relative.endswith((".cpp", ".hpp")) else 400
    assert lines <= most, f"{relative} has {lines} lines: split it by concept"
