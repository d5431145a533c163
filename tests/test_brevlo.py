"""Formula reader: formula text to nested lists."""

import base64
import binascii
import random

import pyparsing
import pytest
from pyparsing import ParseBaseException, ParseException, ParseFatalException

from vexo_data_api._mychart import brevlo
from vexo_data_api._mychart.brevlo import grammar_to_list

EXAMPLE = "\n".join([
    "",
    "(UNVAR ",
    "  ( - (SERIE ID059345 (start_date 20180101))",
    "    ( +",
    "     (* 1.65 (/(SERIE ID001473) 0.92))",
    "     (* 0.5(/(SERIE ID026017) 0.93))",
    "     1050) ",
    "     ",
    '     (name "热卷加工利润")   ',
    '     (unit "吨")',
    "  )",
    ")    ",
    "    ",
])

EXAMPLE_LIST = [[
    "UNVAR",
    ["-",
     ["SERIE", "ID059345", ["start_date", "20180101"]],
     ["+",
      ["*", "1.65", ["/", ["SERIE", "ID001473"], "0.92"]],
      ["*", "0.5", ["/", ["SERIE", "ID026017"], "0.93"]],
      "1050"],
     ["name", "热卷加工利润"],
     ["unit", "吨"]],
]]


def b64(raw: bytes) -> str:
    return base64.b64encode(raw).decode("ascii")


READS = [
    ("example", EXAMPLE, EXAMPLE_LIST),
    # tokens; numbers stay texts
    ("single token", "abc", ["abc"]),
    ("empty list", "( )", [[]]),
    ("numbers are texts", "(1050 0.92 -1 20180101 0)", [["1050", "0.92", "-1", "20180101", "0"]]),
    ("token punctuation", "(a-b./_:*+=c)", [["a-b./_:*+=c"]]),
    ("no blank before paren", "(* 0.5(/ a 2))", [["*", "0.5", ["/", "a", "2"]]]),
    ("leading zero time is a token", "(t 01:30)", [["t", "01:30"]]),
    # quoted strings
    ("quoted", '(name "热卷加工利润")', [["name", "热卷加工利润"]]),
    ("quoted escapes kept", r'("a\"b" "x""y" "")', [[r"a\"b", 'x""y', ""]]),
    ("number before quoted", '(3"abc")', [["3", "abc"]]),
    # base-64
    ("base64", "(|YWJj|)", [["|", "abc", "|"]]),
    ("base64 spaced bars", "( | YWJj | )", [["|", "abc", "|"]]),
    ("number before base64", "(2|YWJj|)", [["2", "|", "abc", "|"]]),
    ("base64 first word only", "(|YWJj ZGVm|)", [["|", "abc", "|"]]),
    ("base64 utf-8", f"(|{b64('吨'.encode())}|)", [["|", "吨", "|"]]),
    ("base64 bad utf-8 dropped", f"(|{b64(b'a' + bytes([255]) + b'b')}|)", [["|", "ab", "|"]]),
    ("base64 only bad utf-8", "(|/w==|)", [["|", "", "|"]]),
    # raw strings: the length is an int, the colon stays
    ("raw", "(x 3:abc )", [["x", 3, ":", "abc"]]),
    ("raw spaced colon", "(x 3 : abc )", [["x", 3, ":", "abc"]]),
    ("raw blank after colon", "(x 3: abc )", [["x", 3, ":", "abc"]]),
    ("raw data takes parens", "(x 5:a(b)c )", [["x", 5, ":", "a(b)c"]]),
    ("raw then list", "(x 1:a (b))", [["x", 1, ":", "a", ["b"]]]),
    # display hints: brackets dropped, nothing marks the hint
    ("hint token", "(a [image/gif] abc)", [["a", "image/gif", "abc"]]),
    ("hint at top", "[x] y", ["x", "y"]),
    ("hint quoted", '([ "h" ] "v")', [["h", "v"]]),
    ("hint base64", "([|YWJj|] x)", [["|", "abc", "|", "x"]]),
    ("hint raw", "([3:abc ] x)", [[3, ":", "abc", "x"]]),
    # nesting and whitespace
    ("nesting", "(a (b (c ())) d)", [["a", ["b", ["c", []]], "d"]]),
    ("tabs and line ends", "\t(a\r\n\tb\n  (c)\n)\n", [["a", "b", ["c"]]]),
    # only the first expression is read
    ("second list ignored", "(a b) (c d)", [["a", "b"]]),
    ("extra parens ignored", "(a b) )))", [["a", "b"]]),
    ("garbage after ignored", "(a b) , ' é [", [["a", "b"]]),
    ("atom first", "abc (d e)", ["abc"]),
    # comments anywhere
    ("comment before", "# head\n(a b)", [["a", "b"]]),
    ("comment inside", "(a # note (x\n b)", [["a", "b"]]),
    ("comment line inside", "(a\n# whole line )\nb)", [["a", "b"]]),
    ("comment after", "(a b) # tail", [["a", "b"]]),
    ("comment glued to token", "(abc# c\n)", [["abc"]]),
    ("comment in example", EXAMPLE.replace("(UNVAR ", "(UNVAR # 单折线\n# x\n"), EXAMPLE_LIST),
]


@pytest.mark.parametrize("text, expected", [c[1:] for c in READS], ids=[c[0] for c in READS])
def test_reads(text, expected):
    assert grammar_to_list(text) == expected


def length_message(length, data):
    return f"invalid data length, {length} specified, found {data} ({len(data)} chars)"


FAILS = [
    ("empty", "", ParseException, None),
    ("whitespace", "  \n\t ", ParseException, None),
    ("comment only", "# nothing else\n", ParseException, None),
    ("unclosed", "(a (b c)", ParseException, None),
    ("comma", "(a b, c)", ParseException, None),
    ("single quote", "(a 'b')", ParseException, None),
    ("stray bracket", "(a ])", ParseException, None),
    ("non-ascii letter", "(a é)", ParseException, None),
    ("hint without value", "[image/gif]", ParseException, None),
    ("hint without value in list", "(a [b])", ParseException, None),
    ("empty base64", "(a ||)", ParseException, None),
    ("hash in quoted", '(a "x#y")', ParseException, None),
    ("line end in quoted", '(a "x\ny")', ParseException, None),
    ("raw data swallows paren", "(x 3:abc)", ParseFatalException, length_message(3, "abc)")),
    ("raw long enough, list unclosed", "(x 4:abc)", ParseException, None),
    ("time-like atom", "10:30 ", ParseFatalException, length_message(10, "30")),
    ("time-like in list", "(at 10:30 )", ParseFatalException, length_message(10, "30")),
    ("zero length", "0:x ", ParseFatalException, length_message(0, "x")),
    ("raw in hint", "([2:abc] x)", ParseFatalException, length_message(2, "abc]")),
    ("incomplete base64", "(|YWJjZ|)", binascii.Error, None),
]


@pytest.mark.parametrize("text, error, message", [c[1:] for c in FAILS], ids=[c[0] for c in FAILS])
def test_fails(text, error, message):
    with pytest.raises(Exception) as info:
        grammar_to_list(text)
    assert info.type is error
    if message is not None:
        assert info.value.msg == message


def test_base64_error_is_the_decoders_value_error():
    with pytest.raises(ValueError) as info:
        grammar_to_list("|YWJjZ|")
    assert not isinstance(info.value, ParseBaseException)


class Text(str):
    pass


@pytest.mark.parametrize("value, type_name", [(b"(a b)", "bytes"), (None, "NoneType"),
                                              (Text("(a b)"), "Text"), (["(a b)"], "list")])
def test_argument_must_be_exactly_str(value, type_name):
    with pytest.raises(TypeError) as info:
        grammar_to_list(value)
    assert str(info.value) == (
        f"Argument 'grammar' has incorrect type (expected str, got {type_name})")


def test_keyword_call_and_fresh_result():
    first = grammar_to_list(grammar="(a (b))")
    first[0][1].append("changed")
    assert grammar_to_list("(a (b))") == [["a", ["b"]]]


def test_module_names_and_annotations():
    import inspect

    names = [k for k in vars(brevlo) if not k.startswith("__")]
    library = ["Forward", "Suppress", "Group", "Word", "ParseFatalException", "Optional",
               "OneOrMore", "ZeroOrMore", "nums", "alphanums", "srange", "printables",
               "dblQuotedString", "python_style_comment", "removeQuotes"]
    assert names == ["b64decode"] + library + ["grammar_to_list"]
    assert brevlo.b64decode is base64.b64decode
    for name in library[:-1]:
        assert getattr(brevlo, name) is getattr(pyparsing, name), name
    assert brevlo.removeQuotes is pyparsing.remove_quotes  # its alias warns from pyparsing 3.3 on
    assert grammar_to_list.__annotations__ == {"grammar": "str", "return": "list"}
    assert str(inspect.signature(grammar_to_list)) == "(grammar: 'str') -> 'list'"
    assert grammar_to_list.__module__ == "vexo_data_api._mychart.brevlo"


@pytest.fixture
def saved_quoted_actions():
    saved = list(pyparsing.dblQuotedString.parseAction)
    yield
    pyparsing.dblQuotedString.parseAction = saved


def test_library_quoted_string_gets_quote_removal(saved_quoted_actions):
    pyparsing.dblQuotedString.set_parse_action(lambda t: "other")
    grammar_to_list("(a)")
    assert len(pyparsing.dblQuotedString.parseAction) == 1
    assert pyparsing.dblQuotedString.parse_string('"q r"').as_list() == ["q r"]


def test_main_program_prints_example(run_as_main):
    printed, attrs = run_as_main("vexo_data_api._mychart.brevlo", "tmp", "data")
    assert printed == [str(EXAMPLE_LIST)]
    assert attrs == {"tmp": EXAMPLE, "data": EXAMPLE_LIST}
    # an ordinary import binds neither
    assert not hasattr(brevlo, "tmp") and not hasattr(brevlo, "data")


FRAGMENTS = ["(", ")", "(", ")", "[", "]", "|", '"', ":", "#", "\n", " ", " ", "\t", "0", "3",
             "12", "YWJj", "/w==", "abc", "SERIE", "1.5", "-", "吨", ",", "'", "\\", "\r",
             "\x0b", "é"]
NOISE = "abcdefghijklmnopqrstuvwxyz0123456789 ()[]|\":#+-=/.*_!$%&'<>?@^`{}~,;\n\t"


def random_soup(rng):
    pieces = []
    for _ in range(rng.randint(0, 24)):
        if rng.random() < 0.5:
            pieces.append(rng.choice(FRAGMENTS))
        else:
            pieces.append("".join(rng.choice(NOISE) for _ in range(rng.randint(1, 3))))
    return "".join(pieces)[:60]


def random_atom(rng):
    data = "".join(rng.choice(NOISE[:40].replace(" ", "")) for _ in range(rng.randint(1, 4)))
    return rng.choice([
        data.strip("()[]|\":#") or "x",
        '"' + data.replace('"', "") + '"',
        "|" + b64(data.encode()) + "|",
        f"{len(data) + rng.choice([0, 0, 1])}:{data} ",
        "[" + rng.choice(["t", '"h"', "|YWJj|"]) + "] v",
    ])


def random_expression(rng, depth=0):
    if depth > 3 or rng.random() < 0.3:
        return random_atom(rng)
    items = [random_expression(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    text = "(" + rng.choice([" ", "", "\n"]).join(items) + ")"
    if rng.random() < 0.2:
        text += " # note\n"
    return text


def random_text(rng):
    if rng.random() < 0.5:
        return random_soup(rng)
    text = random_expression(rng)
    for _ in range(rng.choice([0, 0, 1, 2])):  # a small slip of the pen
        i = rng.randrange(len(text) + 1)
        text = text[:i] + rng.choice(FRAGMENTS) + text[i + rng.choice([0, 1]):]
    return text


def atoms_are_texts_or_lengths(items):
    for item in items:
        if isinstance(item, list):
            if not atoms_are_texts_or_lengths(item):
                return False
        elif type(item) is int:
            if item < 0:
                return False
        elif type(item) is not str:
            return False
    return True


def test_random_texts_raise_only_parse_value_or_type_errors():
    rng = random.Random(20240611)
    outcomes = {"read": 0, "error": 0}
    for _ in range(1500):
        text = random_text(rng)
        try:
            result = grammar_to_list(text)
        except (ParseBaseException, ValueError, TypeError):
            outcomes["error"] += 1
        else:
            outcomes["read"] += 1
            assert type(result) is list and atoms_are_texts_or_lengths(result), text
    # both roads were really exercised
    assert outcomes["read"] > 100 and outcomes["error"] > 100, outcomes


@pytest.fixture(params=[False, True], ids=["memoization off", "memoization on"])
def memoization(request):
    """pyparsing's process-wide memoization as matplotlib leaves it (on) or not,
    put back as it was afterwards."""
    from pyparsing import ParserElement

    was_on = ParserElement._packratEnabled
    ParserElement.disable_memoization()
    if request.param:
        ParserElement.enable_packrat()
    yield ParserElement
    ParserElement.disable_memoization()
    if was_on:
        ParserElement.enable_packrat()


def outcome(text):
    try:
        return grammar_to_list(text)
    except Exception as e:
        return type(e), str(e)


def test_memoization_changes_no_result_error_or_message(memoization):
    # Reading parses without pyparsing's memoization (much faster for this
    # grammar) and leaves the process's setting and its cache alone.
    parse = memoization.__dict__["_parse"]
    texts = [c[1] for c in READS] + [c[1] for c in FAILS]
    memoization.disable_memoization()
    expected = [outcome(t) for t in texts]
    if parse is memoization.__dict__["_parseCache"]:
        memoization.enable_packrat()
    for text, before in zip(texts, expected):
        memoization.packrat_cache_stats[:] = [0, 0]
        assert outcome(text) == before, text
        # nothing looked in the memo, not even the library's own shared elements
        assert memoization.packrat_cache_stats == [0, 0], text
    assert memoization.__dict__["_parse"] is parse


def test_threads_reading_at_once_leave_the_setting_alone(memoization):
    import threading

    parse = memoization.__dict__["_parse"]
    start = threading.Barrier(6)
    seen, results, stop = set(), [], threading.Event()

    def watch():  # the class's parse method as other threads see it meanwhile
        start.wait()
        while not stop.is_set():
            seen.add(memoization.__dict__["_parse"])

    def read():
        start.wait()
        results.extend(grammar_to_list(EXAMPLE) for _ in range(20))

    threads = [threading.Thread(target=watch)] + [threading.Thread(target=read) for _ in range(5)]
    for t in threads[1:]:
        t.start()
    threads[0].start()
    for t in threads[1:]:
        t.join()
    stop.set()
    threads[0].join()
    assert results == [EXAMPLE_LIST] * 100
    assert seen == {parse} and memoization.__dict__["_parse"] is parse


def test_nesting_count_survives_errors_that_skip_the_parser(monkeypatch):
    # An error that is no Exception (an interrupt) passes the parser's failure
    # callbacks by; the thread's count of open groups must not keep its levels.
    def interrupt(data):
        raise KeyboardInterrupt

    monkeypatch.setattr(brevlo, "b64decode", interrupt)
    for _ in range(30):
        with pytest.raises(KeyboardInterrupt):
            grammar_to_list("((((|YWJj|))))")
    monkeypatch.undo()
    assert grammar_to_list("((((|YWJj|))))") == [[[[["|", "abc", "|"]]]]]
