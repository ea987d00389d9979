#!/usr/bin/python3
"""Oracle for the IPv4 coercion of 6to4, Teredo and IPv4-mapped addresses.

Usage: ipaddress_coercion_oracle.py COUNT SEED
Prints COUNT lines "<IPv6 address, exploded> <IPv4 address>", where the IPv4
address is what Python's ipaddress module derives: ipv4_mapped, sixtofour or
the Teredo client (the complement of the last 32 bits).
"""
import ipaddress
import random
import sys

EDGE_V4 = [0, 0xFFFFFFFF, 0x7F000001, 0x00000001, 0xE0000000, 0xC0000201, 0x80000000]


def main():
    count, seed = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    for i in range(count):
        v4 = rng.choice(EDGE_V4) if rng.random() < 0.25 else rng.getrandbits(32)
        kind = i % 3
        if kind == 0:
            value = (0xFFFF << 32) | v4
        elif kind == 1:
            value = (0x2002 << 112) | (v4 << 80) | rng.getrandbits(80)
        else:
            value = (0x20010000 << 96) | (rng.getrandbits(64) << 32) | v4
        address = ipaddress.IPv6Address(value)
        expected = address.ipv4_mapped or address.sixtofour or address.teredo[1]
        print(address.exploded, expected)


if __name__ == "__main__":
    main()
