#!/usr/bin/env python3
"""Checks the log files a run left in a directory.

    check_log_files.py DIR PROGRAM [--link-dir L]

Checks: every file of PROGRAM is named PROGRAM.<host>.<user>.log.<SEVERITY>.
<yyyymmdd-hhmmss>.<pid>; it begins with the six-line header; every later line
carries the log prefix (or belongs to a stack trace or to the crash report's
register, stack-contents and memory-map messages); the ERROR lines are
among the WARNING lines and those among the INFO lines; the link
PROGRAM.<SEVERITY> points, relative, at the newest file of its severity (and
L/PROGRAM.<SEVERITY>, absolute, with --link-dir); the mode is 0664 less the
umask. Prints each fault and exits 1 when there is one.
"""
import os
import re
import stat
import sys

SEVERITIES = ["INFO", "WARNING", "ERROR", "FATAL"]
HEADER = [
    r"Log file created at: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d",
    r"Running on machine: .+",
    r"Binary: Built on .+ \(\d+\)",
    r"Binary: Built at .*",
    r"Binary: Built for .*",
    re.escape("Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg"),
]
PREFIX = re.compile(r"[IWEF]\d{4} \d\d:\d\d:\d\d\.\d{6} \d+ [^ :\]]+:\d+\] ")
STACK = re.compile(r"(Stack trace:|    @ +0x[0-9a-f]+( .*)?)$")
# The later lines of the crash report's messages: the program counter, the
# registers, the stack words and boundaries, the memory map (all indented),
# the stack-overflow box, the mis-aligned-stack warning and the stack-trace
# link.
CRASH_REPORT = re.compile(
    r"(PC: @ +0x[0-9a-f]+( .*)?|  +\S.*|\*{50}|STACK OVERFLOW DETECTED in .*|"
    r"WARNING: mis-aligned stack: .*|https://\S+/r/\?trace=.*)$")


def main(argv):
    args = argv[1:]
    link_dir = None
    if "--link-dir" in args:
        i = args.index("--link-dir")
        link_dir = args[i + 1]
        del args[i:i + 2]
    directory, program = args
    name_re = re.compile(
        re.escape(program) + r"\.[^.]*\.[^.]+\.log\.(INFO|WARNING|ERROR|FATAL)\.(\d{8}-\d{6})\.(\d+)$")
    umask = os.umask(0)
    os.umask(umask)
    faults = []
    files = {s: [] for s in SEVERITIES}
    for entry in sorted(os.listdir(directory)):
        path = os.path.join(directory, entry)
        if not entry.startswith(program + ".") or os.path.islink(path):
            continue
        m = name_re.match(entry)
        if not m:
            faults.append(f"{entry}: name does not have the log file form")
            continue
        files[m.group(1)].append(entry)
        mode = stat.S_IMODE(os.stat(path).st_mode)
        if mode != 0o664 & ~umask:
            faults.append(f"{entry}: mode {oct(mode)}, not {oct(0o664 & ~umask)}")
    lines = {}
    for severity, names in files.items():
        lines[severity] = set()
        for name in names:
            with open(os.path.join(directory, name), encoding="utf-8", errors="replace") as f:
                text = f.read().split("\n")
            if text and text[-1] == "":
                text.pop()
            for i, pattern in enumerate(HEADER):
                if i >= len(text) or not re.fullmatch(pattern, text[i]):
                    faults.append(f"{name}: header line {i + 1} is {text[i] if i < len(text) else None!r}")
            for number, line in enumerate(text[len(HEADER):], len(HEADER) + 1):
                if PREFIX.match(line):
                    lines[severity].add(line)
                elif not STACK.match(line) and not CRASH_REPORT.match(line):
                    faults.append(f"{name}:{number}: no log prefix: {line!r}")
        if names:
            newest = max(names, key=lambda n: (name_re.match(n).group(2), n))
            link = os.path.join(directory, f"{program}.{severity}")
            if not os.path.islink(link) or os.readlink(link) != newest:
                faults.append(f"{link}: not a relative link to {newest}")
            if link_dir is not None:
                absolute = os.path.join(link_dir, f"{program}.{severity}")
                target = os.path.join(directory, newest)
                if not os.path.islink(absolute) or os.readlink(absolute) != target:
                    faults.append(f"{absolute}: not a link to {target}")
    for lower, higher in (("INFO", "WARNING"), ("WARNING", "ERROR")):
        if files[higher]:
            missing = lines[higher] - lines[lower]
            for line in sorted(missing)[:5]:
                faults.append(f"{higher} line not in the {lower} files: {line!r}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
