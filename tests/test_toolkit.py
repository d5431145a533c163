"""The C++ toolkit's Python semantics, through its test module."""

import importlib
import inspect
import os
import re
import subprocess
import sys
import textwrap
import threading
import traceback

import pytest

# The test module is built only on request (scripts/bootstrap and scripts/dev-build ask for it):
# a plain `pip install .` has none, which the test command must never miss.
PROBE_MISSING = ("vexo_data_api._native._probe is not built: build the package with "
                 "-Ccmake.define.VEXO_TOOLKIT_PROBE=ON (as scripts/bootstrap does)")
try:
    _probe = importlib.import_module("vexo_data_api._native._probe")
except ModuleNotFoundError as exc:
    # An installed wheel has no _native package at all.
    if exc.name not in ("vexo_data_api._native", "vexo_data_api._native._probe"):
        raise
    if os.environ.get("CI", "").lower() != "true":
        pytest.skip(PROBE_MISSING, allow_module_level=True)
    _probe = None


@pytest.fixture(autouse=True)
def _probe_built():
    if _probe is None:
        pytest.fail(PROBE_MISSING, pytrace=False)


class _Str(str):
    pass


@pytest.mark.parametrize("value, none_ok, got", [
    (b"x", False, "bytes"),
    (None, False, "NoneType"),
    (_Str("x"), False, "_Str"),
    (1, True, "int"),
])
def test_exact_type_check_message(value, none_ok, got):
    with pytest.raises(TypeError) as exc:
        _probe.check_str(value, none_ok)
    assert str(exc.value) == f"Argument 'value' has incorrect type (expected str, got {got})"


def test_exact_type_check_accepts_exact_type_and_none_where_allowed():
    _probe.check_str("x")
    _probe.check_str(None, True)
    with pytest.raises(TypeError, match="expected int, got bool"):
        _probe.check_int(True)


@pytest.mark.parametrize("arg", ["text", 404, {"code": 1, "msg": "bad"}, (1, 2)])
def test_plain_exception_keeps_its_single_argument(arg):
    with pytest.raises(Exception) as exc:
        _probe.raise_plain(arg)
    assert type(exc.value) is Exception
    assert exc.value.args == (arg,)


def test_assertion_and_optimised_interpreter():
    with pytest.raises(AssertionError) as exc:
        _probe.check(False)
    assert exc.value.args == ()
    assert not hasattr(exc.value, "__notes__")
    with pytest.raises(AssertionError) as exc:
        _probe.check(False, "takes 1, 2 given")
    assert exc.value.args == () and str(exc.value) == ""
    assert exc.value.__notes__ == ["takes 1, 2 given"]
    _probe.check(True)
    _probe.check(True, "unused")
    code = ("from vexo_data_api._native import _probe; _probe.check(False); _probe.check(False, 'm'); "
            "print('skipped')")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "skipped"


@pytest.mark.parametrize("error, args", [(KeyError, ("NOPE",)), (KeyError, ((1, 2),)), (AssertionError, ()),
                                          (ValueError, ("a", 2))])
def test_raise_noted_keeps_the_exceptions_form(error, args):
    with pytest.raises(error) as exc:
        _probe.raise_noted(error, args, "what to do")
    assert type(exc.value) is error and exc.value.args == args and str(exc.value) == str(error(*args))
    assert exc.value.__notes__ == ["what to do"]
    if sys.version_info >= (3, 11):  # the interpreter prints it under the traceback
        assert "".join(traceback.format_exception(exc.value)).endswith("what to do\n")


def test_print_and_raise_chains_context_and_prints(capsys):
    def fails():
        raise KeyError("missing")

    with pytest.raises(Exception) as exc:
        _probe.print_and_raise(fails, "数据错误")
    assert type(exc.value) is Exception and exc.value.args == ("数据错误",)
    assert isinstance(exc.value.__context__, KeyError)
    assert exc.value.__cause__ is None and not exc.value.__suppress_context__
    out, err = capsys.readouterr()
    assert out == "'missing'\n"
    assert err.startswith("Traceback (most recent call last):")
    assert "in fails" in err and err.rstrip().endswith("KeyError: 'missing'")
    # nothing stays "being handled" afterwards
    assert sys.exc_info() == (None, None, None)


def test_print_and_raise_lets_non_exceptions_through():
    def interrupt():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _probe.print_and_raise(interrupt, "x")


class Recorder:
    """A context manager that records how it was left; `swallow` is what __exit__ answers."""

    def __init__(self, swallow=False):
        self.swallow, self.exits = swallow, []

    def __enter__(self):
        return "entered"

    def __exit__(self, *exc):
        self.exits.append(exc)
        return self.swallow


@pytest.mark.parametrize("thrown, error, text", [
    ("python", KeyError, "'missing'"),
    ("value_error", ValueError, "bad value"),
    ("runtime_error", RuntimeError, "lost in C++"),
    ("out_of_range", IndexError, "past the end"),
    ("unknown", RuntimeError, "Caught an unknown exception!"),
])
def test_with_context_exits_on_every_error(thrown, error, text):
    manager = Recorder()
    with pytest.raises(error) as exc:
        _probe.with_context(manager, thrown)
    assert str(exc.value) == text
    [(tp, value, _)] = manager.exits  # the manager saw the error the caller gets
    assert tp is error and value is exc.value
    swallowing = Recorder(swallow=True)
    assert _probe.with_context(swallowing, thrown) is None
    assert [e[0] for e in swallowing.exits] == [error]
    lock = threading.Lock()
    with pytest.raises(error):
        _probe.with_context(lock, thrown)
    assert not lock.locked()


def test_with_context_returns_the_value_and_exits_cleanly():
    manager = Recorder()
    assert _probe.with_context(manager) == "entered"
    assert manager.exits == [(None, None, None)]


@pytest.mark.parametrize("make, n, expected", [
    (lambda: [1], 1, [1]),
    (lambda: iter("ab"), 2, ["a", "b"]),
    (lambda: [], 1, (ValueError, "not enough values to unpack (expected 1, got 0)")),
    (lambda: [1, 2], 1, (ValueError, "too many values to unpack (expected 1)")),
    (lambda: (1,), 2, (ValueError, "not enough values to unpack (expected 2, got 1)")),
    (lambda: iter(range(3)), 2, (ValueError, "too many values to unpack (expected 2)")),
    (lambda: 5, 1, (TypeError, "cannot unpack non-iterable int object")),
])
def test_unpack_as_the_interpreter_words_it(make, n, expected):
    if isinstance(expected, list):
        assert _probe.unpack(make(), n) == expected
    else:
        with pytest.raises(expected[0]) as info:
            _probe.unpack(make(), n)
        assert str(info.value) == expected[1]


def test_length_and_required_names_raise_the_interpreters_errors():
    assert _probe.length("abc") == 3
    with pytest.raises(TypeError, match="object of type 'int' has no len"):
        _probe.length(5)
    _probe.require_names(os, "path")
    with pytest.raises(AttributeError, match="no_such_name"):
        _probe.require_names(os, "no_such_name")


def test_call_with_keyword_mapping():
    def f(*args, **kw):
        return args, kw

    assert _probe.call_kw(f, (1,), {"a": 2}) == ((1,), {"a": 2})
    from collections import OrderedDict
    assert _probe.call_kw(f, (), OrderedDict(b=1)) == ((), {"b": 1})
    assert _probe.call_kw(f, (), None) == ((), {})
    with pytest.raises(TypeError, match="must be a mapping, not list"):
        _probe.call_kw(f, (), [1, 2])


def test_class_derived_from_python_class():
    class Base:
        kind = "base"

        def hello(self):
            return "hello"

    cls = _probe.derive("Child", Base)
    assert cls.__bases__ == (Base,) and type(cls) is type
    assert cls.__module__ == "vexo_data_api._native._probe" and cls.__qualname__ == "Child"
    obj = cls(3)
    assert obj.kind == "probe" and obj.hello() == "hello" and obj.twice(2) == 12

    class Sub(cls):  # a Python subclass overriding a C++ method
        def twice(self, x):
            return -x

    assert Sub().twice(2) == -2


def test_class_uses_the_bases_metaclass():
    class Meta(type):
        created = []

        def __new__(mcs, name, bases, ns):
            cls = super().__new__(mcs, name, bases, ns)
            Meta.created.append(name)
            return cls

    class Base(metaclass=Meta):
        pass

    cls = _probe.derive("WithMeta", Base)
    assert type(cls) is Meta and "WithMeta" in Meta.created


def test_toolkit_functions_show_the_signature_they_bind():
    cls = _probe.derive("Sig", object)
    assert str(inspect.signature(cls)) == "(scale=1)"
    assert str(inspect.signature(cls.spread)) == "(self, a, *args, key=None, **kwargs)"
    assert cls(2).spread(1, 2, key=3, z=4) == (1, (2,), 3, {"z": 4})
    assert str(inspect.signature(cls.pair)) == "(a, *, b='b')" and cls.pair.__doc__ == "doc of pair"
    assert cls.pair(1, b=2) == (1, 2)
    with pytest.raises(TypeError, match=r"^Sig\.pair\(\): incompatible function arguments"):
        cls.pair(1, 2)


def test_native_function_introspection_and_binding():
    import copy

    f = _probe.native_function(lambda *a: a, "Owner.probe_fn")
    assert f.__qualname__ == "Owner.probe_fn" and f.__name__ == "probe_fn"
    assert f.__module__ == "vexo_data_api._native._probe" and f.__doc__ == "doc text"
    assert str(inspect.signature(f)) == "(cls, v)"
    assert copy.copy(f) is f and copy.deepcopy(f) is f

    class Owner:
        m = f

    o = Owner()
    assert o.m(1) == (o, 1) and Owner.m(1) == (1,)


def test_module_body_errors_reach_the_importer_unchanged(tmp_path):
    # A chart module whose import fails must fail with its own error, not ImportError.
    code = textwrap.dedent("""
        import sys, types
        sys.modules['vexo_data_api._mychart.base'] = types.ModuleType('broken')
        try:
            import vexo_data_api.base
        except ImportError as e:
            print(type(e).__name__, e.name if hasattr(e, 'name') else '')
        except Exception as e:
            print('other', type(e).__name__)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    # `from x import Chart` on a module without it: the interpreter's ImportError
    # naming the missing name, not "initialization failed".
    assert out.stdout.startswith("ImportError")
    assert "initialization failed" not in out.stdout + out.stderr


# The pybind11 seam: a function pybind11 made under its qualified name shows its plain
# name; an object that is not such a function (what a pybind11 release that made its
# functions otherwise would hand over) fails loudly instead of being written into.
@pytest.mark.parametrize("make, qualname, name", [
    (lambda: _probe.named("Owner.method"), "Owner.method", "method"),
    (lambda: _probe.named("function"), "function", "function"),
    (lambda: (lambda: None), "Owner.method", None),
    (lambda: _probe.named("Owner.other"), "Owner.method", None),
    (lambda: len, "Owner.len", None),
])
def test_plain_names_of_functions_pybind11_made(make, qualname, name):
    f = make()
    if name is not None:
        assert _probe.plain_name(f, qualname).__name__ == name
        return
    with pytest.raises(RuntimeError) as exc:
        _probe.plain_name(f, qualname)
    # named by the release compiled in, which need not be the one installed now
    release, _, text = str(exc.value).partition(": ")
    assert re.fullmatch(r"pybind11 \d+\.\d+\.\w+", release), release
    assert text == (
        f"a function made with py::name(\"{qualname}\") is not a built-in function whose ml_name is that name "
        "(checked with 2.12.1 to 3.1.0); without it functions made under a qualified name would show it as their "
        "__name__")


@pytest.mark.parametrize("error", [KeyboardInterrupt, KeyError])
@pytest.mark.parametrize("pending", [False, True], ids=["nothing pending", "an error pending"])
def test_a_destructor_s_error_is_reported_as_cpython_reports_one_in_del(monkeypatch, error, pending):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    def work():
        raise error("in the destructor")

    if pending:
        with pytest.raises(LookupError, match="pending"):  # the caller's, pending before the destructor
            _probe.destroy_calling(work, True)
    else:
        _probe.destroy_calling(work)
    [report] = reported
    assert type(report.exc_value) is error and report.exc_value.args == ("in the destructor",)
    assert report.err_msg == "Exception ignored in the probe's destructor" and report.object is None


def test_a_check_s_walk_over_an_error_chain_that_loops_ends():
    # An error raised by the C code itself (no frame), its chain leading back to it.
    code = textwrap.dedent("""
        from vexo_data_api._native import _probe
        first, second = ValueError("first"), KeyError("second")
        first.__context__, second.__context__ = second, first
        print(_probe.failure_of_raising(first) is first)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.stdout.split() == ["True"], out.stderr
