#!/usr/bin/env python3
"""Checks a heap-profile file as the heap checker writes it.

    check_heap_profile.py FILE [--allocations N] [--bytes B]

Checks: the first line is "heap profile: " and the totals, the counts
right-aligned in 6 columns and the bytes in 8, then "@ heapprofile"; every
following line up to an empty one is one allocation ("1: <size> [1: <size>]
@" and its frames as " 0x" and at least 8 hex digits), and the allocations'
counts and bytes add up to the totals (and to N and B when given); then
"MAPPED_LIBRARIES:" and memory-map lines that the parser of this script's
own /proc/self/maps reads too, each with its start below its end. Prints
each fault and exits 1 when there is one.
"""
import re
import sys

# Right-aligned numbers: "%6d" and "%8d" (wider when the number is).
BUCKET = re.compile(
    r"(?P<count> *\d+): (?P<bytes> *\d+) \[(?P<count2> *\d+): (?P<bytes2> *\d+)\] @")
FRAME = re.compile(r" 0x[0-9a-f]{8,}")
# One line of /proc/<pid>/maps.
MAPS = re.compile(r"([0-9a-f]+)-([0-9a-f]+) [r-][w-][x-][ps-] [0-9a-f]+ [0-9a-f]+:[0-9a-f]+ "
                  r"\d+( +.*)?$")


def aligned(text, width):
    """Whether `text` is a number printed with "%<width>d"."""
    return len(text) == max(width, len(text.lstrip())) and text.lstrip().isdigit()


def parse_bucket(line, faults, where):
    """The (count, bytes) of a bucket line's counts, or None; the rest of the line."""
    match = BUCKET.match(line)
    if not match:
        faults.append(f"{where}: not a bucket line: {line!r}")
        return None, ""
    for field, width in (("count", 6), ("bytes", 8), ("count2", 6), ("bytes2", 8)):
        if not aligned(match.group(field), width):
            faults.append(f"{where}: {field} is not right-aligned in {width}: {line!r}")
    count, size = int(match.group("count")), int(match.group("bytes"))
    if (count, size) != (int(match.group("count2")), int(match.group("bytes2"))):
        faults.append(f"{where}: in-use and allocated counts differ: {line!r}")
    return (count, size), line[match.end():]


def check(path, allocations, total_bytes):
    faults = []
    with open(path, encoding="ascii") as f:
        lines = f.read().split("\n")
    if not lines or not lines[0].startswith("heap profile: "):
        return [f"line 1 does not start with 'heap profile: ': {lines[:1]!r}"]
    totals, rest = parse_bucket(lines[0][len("heap profile: "):], faults, "line 1")
    if rest != " heapprofile":
        faults.append(f"line 1 ends with {rest!r}, not ' heapprofile'")
    count_sum = bytes_sum = 0
    i = 1
    while i < len(lines) and lines[i] != "":
        counts, rest = parse_bucket(lines[i], faults, f"line {i + 1}")
        if counts is not None:
            if counts[0] != 1:
                faults.append(f"line {i + 1}: an allocation counts {counts[0]}")
            count_sum += counts[0]
            bytes_sum += counts[1]
        if FRAME.sub("", rest) != "":
            faults.append(f"line {i + 1}: not frames: {rest!r}")
        i += 1
    if totals is not None and totals != (count_sum, bytes_sum):
        faults.append(f"totals {totals} but the allocations add up to {(count_sum, bytes_sum)}")
    if allocations is not None and count_sum != allocations:
        faults.append(f"{count_sum} allocations, expected {allocations}")
    if total_bytes is not None and bytes_sum != total_bytes:
        faults.append(f"{bytes_sum} bytes, expected {total_bytes}")
    if lines[i:i + 2] != ["", "MAPPED_LIBRARIES:"]:
        faults.append(f"line {i + 1}: no empty line and 'MAPPED_LIBRARIES:'")
        return faults
    mappings = [line for line in lines[i + 2:] if line != ""]
    if lines[-1] != "":
        faults.append("the last mapping line has no newline")
    if not mappings:
        faults.append("no mappings")
    # The parser must read the kernel's own lines, or it proves nothing.
    with open("/proc/self/maps", encoding="ascii", errors="replace") as f:
        for line in f.read().splitlines():
            if not MAPS.match(line):
                faults.append(f"the parser does not read /proc/self/maps: {line!r}")
    for line in mappings:
        match = MAPS.match(line)
        if not match:
            faults.append(f"not a maps line: {line!r}")
        elif int(match.group(1), 16) >= int(match.group(2), 16):
            faults.append(f"start not below end: {line!r}")
    return faults


def main(argv):
    args = argv[1:]
    options = {}
    for name in ("--allocations", "--bytes"):
        if name in args:
            i = args.index(name)
            options[name] = int(args[i + 1])
            del args[i:i + 2]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    faults = check(args[0], options.get("--allocations"), options.get("--bytes"))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
