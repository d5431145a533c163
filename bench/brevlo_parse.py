"""Formula reading: `grammar_to_list` against the same grammar written in Python.

Both sides build their comment element and a complete grammar on every call, as
the reader does, and read six formulas of 24 to about 1,200 characters in
interleaved rounds, with pyparsing's memoization off on both sides (once it is
on, the Python side alone slows down). Prints the time per call of each and
the ratio ours / Python (1.0 = as fast; a geometric mean of at most 1.05 over
the six is the goal).

    PYTHONPATH=. .venv/bin/python bench/brevlo_parse.py [--rounds N] [--number N]
"""

import argparse
import statistics
import time
import timeit
from base64 import b64decode

from pyparsing import (Forward, Group, OneOrMore, Optional, ParseFatalException, Suppress, Word,
                       ZeroOrMore, alphanums, dblQuotedString, nums, printables,
                       python_style_comment, remove_quotes, srange)

from vexo_data_api._mychart.brevlo import grammar_to_list

EXAMPLE = (
    "\n"
    "(UNVAR \n"
    "  ( - (SERIE ID059345 (start_date 20180101))\n"
    "    ( +\n"
    "     (* 1.65 (/(SERIE ID001473) 0.92))\n"
    "     (* 0.5(/(SERIE ID026017) 0.93))\n"
    "     1050) \n"
    "     \n"
    '     (name "热卷加工利润")   \n'
    '     (unit "吨")\n'
    "  )\n"
    ")    \n"
    "    "
)


def python_grammar_to_list(grammar: str) -> list:
    def _bnf_sexp():
        def validateDataLength(tokens):
            if len(tokens.data) != tokens.length:
                raise ParseFatalException(
                    "invalid data length, %d specified, found %s (%d chars)"
                    % (tokens.length, tokens.data, len(tokens.data)))

        LPAREN, RPAREN, LBRACK, RBRACK = map(Suppress, "()[]")
        base_64_char = alphanums + "+/="
        simple_punc = "-./_:*+="
        token_char = alphanums + simple_punc
        bytes_ = Word(printables)
        decimal = ("0" | Word(srange("[1-9]"), nums)).set_parse_action(lambda t: int(t[0]))
        token = Word(token_char)
        dblQuotedString.set_parse_action(remove_quotes)
        quoted_string = dblQuotedString
        base_64_body = OneOrMore(Word(base_64_char))
        base_64_body.set_parse_action(lambda t: b64decode(t[0]).decode("utf-8", "ignore"))
        base_64 = "|" + base_64_body + "|"
        raw = decimal.set_results_name("length") + ":" + bytes_.set_results_name("data")
        simple_string = raw | token | base_64 | quoted_string
        display = LBRACK + simple_string + RBRACK
        string_ = Optional(display) + simple_string
        sexp = Forward()
        list_ = Group(LPAREN + ZeroOrMore(sexp) + RPAREN)
        sexp << (string_ | list_)
        raw.set_parse_action(validateDataLength)
        return sexp

    comment = python_style_comment.suppress()
    grammar = comment.transform_string(grammar)
    sexp = _bnf_sexp()
    return sexp.parse_string(grammar.strip()).as_list()


# Formulas of 24 to about 1,200 characters: a bare series, a list of two, options
# and quoted names, the example, a commented multi-series formula with
# variables, and nine spreads of moving averages.
FORMULAS = [
    "(UNVAR (SERIE ID059345))",
    "(CRAVEL ((SERIE ID059345) (SERIE ID001473 (start_date 20180101))))",
    '(UNVAR (- (SERIE ID059345 (start_date 20180101)) (* 1.65 (SERIE ID001473)) (name "热卷加工利润") (unit "吨")))',
    EXAMPLE,
    "# 螺纹钢与铁矿石\n(CRAVEL (\n" + "".join(
        f'  (RESAMPLE (SERIE VAR_{i} (start_date 2019-01-01)) (freq M) (name "系列{i}"))  # 月度\n'
        for i in range(4)) + ")\n  (SETVAR (VAR_0 ID000001) (VAR_1 ID000002) (VAR_2 ID000003) (VAR_3 ID000004))\n"
    '  (title "黑色系价格") (legend 1))\n',
    "(CRAVEL (\n" + "".join(
        f'  (- (MA (SERIE ID9{i:05d} (start_date 2001-01-01) (end_date 2024-06-30)) (window 5)) '
        f'(* 1.5 (SERIE ID8{i:05d})) (name "价差{i}") (unit "元/吨"))\n'
        for i in range(9)) + ")\n  (title \"价差\"))\n",
]


def without_memoization():
    """pyparsing's memoization off for the process (matplotlib turns it on, which
    slows the Python side only): the returned function puts it back."""
    from pyparsing import ParserElement

    was_on = ParserElement._packratEnabled
    ParserElement.disable_memoization()
    return ParserElement.enable_packrat if was_on else (lambda: None)


def interleaved_per_call(text, number, rounds):
    """Seconds per call of ours and of Python: `rounds` alternating rounds of `number` calls each."""
    # The thread's processor time: other load on the machine moves it far less than the clock.
    def timed(fn):
        return timeit.timeit(lambda: fn(text), number=number, timer=time.thread_time) / number

    timed(grammar_to_list), timed(python_grammar_to_list)  # warm-up
    ours, ref = [], []
    for _ in range(rounds):
        ours.append(timed(grammar_to_list))
        ref.append(timed(python_grammar_to_list))
    return ours, ref


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--number", type=int, default=40)
    args = ap.parse_args()

    restore = without_memoization()
    try:
        ratios = []
        print(f"grammar_to_list, {args.rounds} interleaved rounds of {args.number} calls, memoization off")
        print(f"{'chars':>6} {'ours us':>10} {'python us':>10} {'ratio':>7}")
        for text in FORMULAS:
            assert grammar_to_list(text) == python_grammar_to_list(text)
            ours, ref = interleaved_per_call(text, args.number, args.rounds)
            o, r = statistics.median(ours), statistics.median(ref)
            ratios.append(o / r)
            print(f"{len(text.strip()):6d} {o * 1e6:10.1f} {r * 1e6:10.1f} {o / r:7.3f}")
    finally:
        restore()
    print(f"ratio ours/python of the medians: geometric mean {statistics.geometric_mean(ratios):.3f}, "
          f"range {min(ratios):.3f}-{max(ratios):.3f} (goal <= 1.05)")


if __name__ == "__main__":
    main()
