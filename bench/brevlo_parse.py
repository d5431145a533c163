"""Formula reading: `grammar_to_list` against the same grammar written in Python.

Both sides build their comment element and a complete grammar on every call, as
the reader does, and read the built-in example formula. Prints the time per call
of each and the ratio ours / Python (1.0 = as fast; at most 1.05 is the goal).

    PYTHONPATH=. .venv/bin/python bench/brevlo_parse.py [--rounds N]
"""

import argparse
import statistics
import timeit
from base64 import b64decode

from pyparsing import (Forward, Group, OneOrMore, Optional, ParseFatalException, Suppress, Word,
                       ZeroOrMore, alphanums, dblQuotedString, nums, printables,
                       python_style_comment, removeQuotes, srange)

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
        dblQuotedString.set_parse_action(removeQuotes)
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


def per_call(fn, number, rounds):
    """Best and median seconds per call over `rounds` rounds of `number` calls."""
    times = [t / number for t in timeit.repeat(lambda: fn(EXAMPLE), number=number, repeat=rounds)]
    return min(times), statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--number", type=int, default=200)
    args = ap.parse_args()

    assert grammar_to_list(EXAMPLE) == python_grammar_to_list(EXAMPLE)
    # Warm both up, then interleave the rounds so drift hits both alike.
    per_call(grammar_to_list, args.number, 2)
    per_call(python_grammar_to_list, args.number, 2)
    ours, ref = [], []
    for _ in range(args.rounds):
        ours.append(per_call(grammar_to_list, args.number, 1)[0])
        ref.append(per_call(python_grammar_to_list, args.number, 1)[0])
    o_best, r_best = min(ours), min(ref)
    o_med, r_med = statistics.median(ours), statistics.median(ref)
    print(f"grammar_to_list (example formula), {args.rounds} rounds of {args.number} calls")
    print(f"  ours   : best {o_best * 1e6:8.1f} us   median {o_med * 1e6:8.1f} us")
    print(f"  python : best {r_best * 1e6:8.1f} us   median {r_med * 1e6:8.1f} us")
    print(f"  ratio ours/python: best {o_best / r_best:.3f}   median {o_med / r_med:.3f}   (goal <= 1.05)")


if __name__ == "__main__":
    main()
