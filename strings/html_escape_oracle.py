#!/usr/bin/python3
"""Oracle for HTML escaping: Python's html.escape with quotes.

Usage: html_escape_oracle.py COUNT SEED
Prints COUNT lines "<input hex> <escaped hex>" for random byte strings biased
towards markup characters, white space, NUL and bytes above 0x7f. Bytes map
to characters one to one (latin-1); "&#x27;" is written "&#39;".
"""
import html
import random
import sys

SPECIAL = b"\"&'<> \t\n\v\f\r\x00\x80\xff"


def main():
    count, seed = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    for _ in range(count):
        length = rng.choice([0, 1, 2, rng.randrange(64), rng.randrange(1024)])
        data = bytes(rng.choice(SPECIAL) if rng.random() < 0.4 else rng.randrange(256)
                     for _ in range(length))
        escaped = html.escape(data.decode("latin-1"), quote=True).replace("&#x27;", "&#39;")
        print(data.hex() or "-", escaped.encode("latin-1").hex() or "-")


if __name__ == "__main__":
    main()
