#!/usr/bin/python3
"""Oracle for IDNA conversion: Debian's python3-idna, UTS #46 transitional.

Usage: idn_oracle.py COUNT SEED
Prints COUNT lines "<UTF-8 input hex> <ASCII result>", the result "-" when
idna.encode refuses the name. Names are random labels, each of one script
(ASCII, accented Latin with "ß", Greek with final sigma, Cyrillic, Hebrew,
Arabic), some with joiners, combining marks, full-width forms, digits of
other scripts and symbols mixed in, joined by dots.
"""
import random
import sys

import idna

SCRIPTS = [
    list("abcxyzABCXYZ0129-"),
    list("abcxyzäöüéçñÅØß"),
    list("αβγσςΣΩάΐ"),
    list("жяЯёЖщ"),
    list("אשת"),
    list("بعت"),
]
EXTRAS = (
    list("_-0")
    + ["\u200d", "\u200c", "\u00ad", "\u0301", "١", "٢"]
    + ["ａ", "Ｂ", "１", "。", "．"]
    + ["☃", "€", "ⅷ", "ﬁ", "İ", "ı", "⒈"]
)


def random_label(rng):
    script = rng.choice(SCRIPTS)
    label = [rng.choice(script) for _ in range(rng.randrange(1, 9))]
    while rng.random() < 0.3:
        label.insert(rng.randrange(len(label) + 1), rng.choice(EXTRAS))
    return "".join(label)


def random_name(rng):
    labels = []
    for _ in range(rng.choice([1, 1, 2, 2, 3])):
        labels.append(random_label(rng))
    name = ".".join(labels)
    if rng.random() < 0.1:
        name += "."
    return name


def main():
    count, seed = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    for _ in range(count):
        name = random_name(rng)
        try:
            result = idna.encode(name, uts46=True, transitional=True).decode("ascii")
        except (idna.IDNAError, UnicodeError):
            result = "-"
        print(name.encode("utf-8").hex(), result or "-")


if __name__ == "__main__":
    main()
