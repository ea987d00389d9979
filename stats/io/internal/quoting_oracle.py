#!/usr/bin/python3
"""Oracle for the printed form of exported-variable values.

Usage: quoting_oracle.py COUNT SEED
Prints COUNT lines "value<TAB>printed<TAB>printed_retaining_newlines", each
field the hexadecimal form of its bytes ("-" when empty). Values are random
byte strings over an alphabet rich in the bytes the printer treats apart
(quotes, newlines, other white space, NUL, bytes above 0x7f).

The printed form, written from its rules and not from the printer: an
empty value prints nothing; every maximal run of special bytes ('"' and
'\n', or only '"' when newlines are retained) is dropped at the end of the
value, becomes one space when it holds a newline and is dropped otherwise;
a value holding white space (space, tab, newline, vertical tab, form feed,
carriage return) is enclosed in double quotes.
"""
import random
import re
import sys

ALPHABET = b'ab" \n\t\r\v\f\x00\xff"\n'
WHITE_SPACE = re.compile(rb"[ \t\n\v\f\r]")
RUNS = {False: re.compile(rb'["\n]+'), True: re.compile(rb'"+')}


def printed(value, retain_newlines):
    if not value:
        return b""

    def replace(run):
        if run.end() == len(value) or b"\n" not in run.group():
            return b""
        return b" "

    body = RUNS[retain_newlines].sub(replace, value)
    return b'"' + body + b'"' if WHITE_SPACE.search(value) else body


def field(data):
    return data.hex() or "-"


def main():
    count, seed = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    for _ in range(count):
        value = bytes(rng.choice(ALPHABET) for _ in range(rng.randrange(9)))
        print("\t".join(field(f) for f in (value, printed(value, False), printed(value, True))))


if __name__ == "__main__":
    main()
