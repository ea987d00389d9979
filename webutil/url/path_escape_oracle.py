#!/usr/bin/python3
"""Oracle for the URL path escaper: urllib.parse.quote_from_bytes.

Usage: path_escape_oracle.py COUNT SEED
Prints COUNT lines "<path hex> <escaped path>" for random non-empty byte
strings without "%" or "\\", biased towards the bytes the path map treats
specially. The safe set is the map's kept set beyond Python's own
unreserved characters: "!$&'()*+,/:=@[];".
"""
import random
import sys
from urllib.parse import quote_from_bytes

SAFE = "!$&'()*+,/:=@[];"
SPECIAL = [c for c in range(256) if c not in (ord("%"), ord("\\"))]
BIASED = [ord(c) for c in " \"<>^`{|}?#;/:=@[]!$&'()*+,~-._"] + [0, 1, 0x1F, 0x7F, 0x80, 0xFF]


def main():
    count, seed = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    for _ in range(count):
        length = rng.choice([1, 2, 3, rng.randrange(1, 40), rng.randrange(1, 300)])
        data = bytes(rng.choice(BIASED) if rng.random() < 0.5 else rng.choice(SPECIAL)
                     for _ in range(length))
        print(data.hex(), quote_from_bytes(data, safe=SAFE))


if __name__ == "__main__":
    main()
