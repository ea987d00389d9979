#!/usr/bin/env python3
"""Checks the production host-name scanner against a regular expression.

The expression below is written from the naming grammar alone, with one named
group per part; the scanner (a 24-state table automaton) is driven through
prodhostname_probe. For every name, both must agree on whether it parses and
on all seven positions. The names: a table of real shapes, names generated
from the grammar, single-byte mutations of those, and random strings over
letters, digits, ".-:" and a few other bytes.

Usage: prodhostname_oracle_test.py <prodhostname_probe> [--random N] [--seed S]
"""

import argparse
import random
import re
import subprocess
import sys

LETTERS = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
DIGITS = b"0123456789"
MAX_LENGTH = 32767

# The grammar, part by part. Form 1: three or more letters; form 2: six to
# ten letters, '-', one or more letters. The number: "0" or 1-9 then digits.
# The suffix: a letter or '-', then letters, digits, '-'. The domain: '.'
# then letters, digits, '-', '.'. The port: ':' then "0" or 1-9 then digits.
GRAMMAR = re.compile(
    rb"(?:(?P<form1>[A-Za-z]{3,})|(?P<form2>[A-Za-z]{6,10})-[A-Za-z]+)"
    rb"(?P<number>0|[1-9][0-9]*)"
    rb"(?P<suffix>[A-Za-z-][A-Za-z0-9-]*)?"
    rb"(?P<domain>\.[A-Za-z0-9.-]*)?"
    rb"(?P<port>:(?:0|[1-9][0-9]*))?"
)


def oracle(name):
    """(parsed, letter_prefix_end, number_start, machine_end, suffix_start,
    name_end, dot, colon) by the regular expression."""
    if not 1 <= len(name) <= MAX_LENGTH:
        return (0,) * 8
    m = GRAMMAR.fullmatch(name)
    if m is None:
        return (0,) * 8
    prefix_end = 2 if m.group("form1") is not None else m.end("form2")
    number_start = m.start("number")
    machine_end = m.end("number")
    has_suffix = m.group("suffix") is not None
    suffix_start = m.start("suffix") if has_suffix else 0
    name_end = m.end("suffix") if has_suffix else machine_end
    dot = m.start("domain") if m.group("domain") is not None else 0
    colon = m.start("port") if m.group("port") is not None else 0
    return (1, prefix_end, number_start, machine_end, suffix_start, name_end, dot, colon)


def letters(rng, n):
    return bytes(rng.choice(LETTERS) for _ in range(n))


def generated(rng):
    """A name from the grammar, with parts of random length."""
    if rng.random() < 0.5:
        head = letters(rng, rng.randint(3, 14))
    else:
        head = letters(rng, rng.randint(6, 10)) + b"-" + letters(rng, rng.randint(1, 4))
    if rng.random() < 0.3:
        number = b"0"
    else:
        number = bytes([rng.choice(b"123456789")]) + bytes(
            rng.choice(DIGITS) for _ in range(rng.randint(0, 5)))
    name = head + number
    if rng.random() < 0.5:
        name += bytes([rng.choice(LETTERS + b"-")]) + bytes(
            rng.choice(LETTERS + DIGITS + b"-") for _ in range(rng.randint(0, 4)))
    if rng.random() < 0.5:
        name += b"." + bytes(rng.choice(LETTERS + DIGITS + b"-.") for _ in range(rng.randint(0, 12)))
    if rng.random() < 0.4:
        name += b":" + (b"0" if rng.random() < 0.2 else bytes([rng.choice(b"123456789")]) + bytes(
            rng.choice(DIGITS) for _ in range(rng.randint(0, 4))))
    return name


MUTATION_BYTES = LETTERS[:4] + b"Zz09.-: _\x00\xe9\x80\xff/"


def mutated(rng, name):
    """`name` with one byte inserted, removed or replaced."""
    i = rng.randint(0, len(name))
    kind = rng.randrange(3)
    b = bytes([rng.choice(MUTATION_BYTES)])
    if kind == 0:
        return name[:i] + b + name[i:]
    if kind == 1 and i < len(name):
        return name[:i] + name[i + 1:]
    return name[:i] + b + name[i + 1:]


def random_string(rng):
    alphabet = LETTERS + DIGITS + b".-:" * 6 + b" _\xe9\x00"
    return bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 20)))


def table_of_shapes():
    long_ok = b"abc1." + b"a" * (MAX_LENGTH - 5)
    names = [
        # Form 1 and form 2, the letter counts around the dash.
        b"abc1", b"ABC12", b"ab1", b"abcdefghijklmnop123", b"abcde-fg1", b"abcdef-gh1",
        b"abcdefghij-k1", b"abcdefghijk-l1", b"abcdef-1", b"abcdef-gh", b"abc-de1",
        # Numbers.
        b"abc0", b"abc01", b"abc10", b"abc00", b"abcdef-gh0", b"abcdef-gh01", b"abc",
        # Suffixes.
        b"abc12-v4", b"abc12-v6", b"abc12switch", b"abc12-", b"abc0-x1", b"abc0x", b"abc12-v6.x",
        b"abc12-v6:80", b"abc12sw.rack3.example:8080",
        # Domains.
        b"abc1.", b"abc1..", b"abc1.a..b", b"abc1.example.", b"abc1.:80", b"abc1.example:",
        b"abc1.Example.COM", b"abc1.-a-", b"abc1.a_b",
        # Ports.
        b"abc1:0", b"abc1:01", b"abc1:", b"abc1:8080", b"abc1.x:0", b"abc1:80:80", b"abc1:8a",
        # Other bytes and lengths.
        b"", b".", b":", b"-", b"abc1 ", b" abc1", b"abc\xe91", b"abc1.\xe9", b"\xc3\xa9abc1",
        b"abc1\n", b"abc1\x00", long_ok, long_ok + b"a", b"a" * MAX_LENGTH,
        b"abc" + b"1" * (MAX_LENGTH - 3), b"abc" + b"1" * (MAX_LENGTH - 2),
    ]
    assert len(long_ok) == MAX_LENGTH
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--random", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=54)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    names = table_of_shapes()
    for _ in range(args.random):
        g = generated(rng)
        names.append(g)
        names.append(mutated(rng, g))
        names.append(random_string(rng))

    # The table must reach both answers and every optional part; a generator
    # that drifted would otherwise make the comparison hollow.
    expected = [oracle(n) for n in names]
    parsed = sum(e[0] for e in expected)
    assert parsed > len(names) // 4 and parsed < len(names), parsed
    for column in range(4, 8):
        assert any(e[column] for e in expected), column

    text = "".join(n.hex() + "\n" for n in names)
    result = subprocess.run([args.probe], input=text.encode(), stdout=subprocess.PIPE, check=True)
    lines = result.stdout.decode().splitlines()
    if len(lines) != len(names):
        print(f"probe answered {len(lines)} lines for {len(names)} names", file=sys.stderr)
        return 1

    failures = 0
    for name, want, line in zip(names, expected, lines):
        got = tuple(int(x) for x in line.split()) if line != "error" else None
        if got != want:
            failures += 1
            if failures <= 20:
                shown = name if len(name) < 80 else name[:40] + b"..." + name[-20:]
                print(f"{shown!r} (length {len(name)}): scanner {got}, expression {want}",
                      file=sys.stderr)
    print(f"{len(names)} names, {parsed} parsed, {failures} disagreements")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
