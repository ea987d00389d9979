#!/usr/bin/python3
"""Oracle for the path helpers: Python's posixpath on generated paths.

Usage: path_oracle.py COUNT SEED
Prints COUNT lines "path<TAB>normpath<TAB>basename<TAB>dirname<TAB>other<TAB>join"
where `join` is os.path.join(path, other). Paths are random sequences of the
components "a", "bc", ".", ".." and "" joined by "/" (so runs of slashes,
leading and trailing slashes occur). An empty field is written as "-".
"""
import os.path
import posixpath
import random
import sys

COMPONENTS = ["a", "bc", ".", "..", "", ""]


def make_path(rng):
    return "/".join(rng.choice(COMPONENTS) for _ in range(rng.randrange(6)))


def field(text):
    return text or "-"


def main():
    count, seed = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    for _ in range(count):
        path, other = make_path(rng), make_path(rng)
        print("\t".join(field(t) for t in (
            path, posixpath.normpath(path), posixpath.basename(path),
            posixpath.dirname(path), other, os.path.join(path, other))))


if __name__ == "__main__":
    main()
