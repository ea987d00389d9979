#!/usr/bin/env python3
"""Which allocation sites of request serving the allocation-failure sweep fails.

Three steps, each a subcommand (README.md beside this file):

  record  runs the end-to-end tests of frontend/ and tools/client/ (the
          *_e2e_test entries of CTest) against the recording evaluator
          (placement_evaluator_allocation_sites), bind-mounted over the
          evaluator's paths in a mount namespace of its own, so the tests
          run unchanged; the evaluator writes the distinct stacks of its
          allocations to <out>/sites/<test>.txt.
  sweep   runs the allocation-failure sweep (frontend_allocation_failure_
          nosan_test), which appends every failed allocation's stack to
          <out>/failed.txt.
  report  symbolizes both (addr2line over the copies of the two programs
          that ran, kept in <out>/bin), reduces each stack to its first frame
          in the project's own code, and prints how many distinct sites the
          serving of requests reaches, how many of them the sweep fails, and
          each one it does not.

`run` does all three. Nothing is built here: build the programs first (see
the README), in the same tree.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import time

# The entry point of request serving: a stack is one of serving when this
# function is on it. Choice: the stack, not the time (after the first
# request): what start-up, the netlist load and other threads allocate is
# left out exactly, and the sweep, which fails the allocations of the thread
# it arms only, could not fail another thread's allocation anyway.
SERVE_FUNCTION = "frontend::RequestLoop::Serve("

# Files under the source root that are not the code under measure: the
# injector and the recorder (every recorded stack starts in them).
NOT_PROJECT_CODE = ("base/allocation_failure_injector.cc", "tools/allocation_sites/")

# The request loop and the command table, through which every command runs:
# a site is told by what lies below them (Project.entry).
REQUEST_PLUMBING = ("frontend/request_loop.cc", "frontend/command_dispatch.cc")

# The sweep's CTest entry: the first of its shards. The tool runs every case,
# so it drops the shard's GoogleTest settings and gives the run the timeout
# of all the shards.
SWEEP_TEST = "frontend_allocation_failure_nosan_test_shard0"
SWEEP_SHARD_SETTINGS = ("GTEST_TOTAL_SHARDS=", "GTEST_SHARD_INDEX=")
RECORDING_EVALUATOR = "tools/allocation_sites/placement_evaluator_allocation_sites"
# The evaluator paths the end-to-end tests start (QUORIX_EVALUATOR_PATH,
# QUORIX_EVALUATOR_NOSAN_PATH).
EVALUATOR_PATHS = ("frontend/placement_evaluator", "frontend/placement_evaluator_nosan")
E2E_DIRECTORIES = ("frontend", "tools/client")


def fail(message):
    sys.exit(f"allocation_sites: {message}")


def ctest_entries(build):
    """CTest's entries of `build`: name -> (command, environment, directory, timeout,
    cost)."""
    shown = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                           check=True, capture_output=True, text=True).stdout
    entries = {}
    for test in json.loads(shown)["tests"]:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        entries[test["name"]] = (test.get("command"), properties.get("ENVIRONMENT", []),
                                 properties.get("WORKING_DIRECTORY", build),
                                 float(properties.get("TIMEOUT", 1500)),
                                 float(properties.get("COST", 0)))
    return entries


def test_environment(environment, tmpdir, extra):
    env = dict(os.environ)
    for item in environment:
        name, _, value = item.partition("=")
        env[name] = value
    env["TEST_TMPDIR"] = tmpdir
    env.update(extra)
    return env


def run_entry(name, entry, out, extra, command=None):
    """Runs one CTest entry with a scratch directory of its own under `out`."""
    test_command, environment, directory, timeout, _ = entry
    command = command or test_command
    tmpdir = os.path.join(out, "tmp", name)
    shutil.rmtree(tmpdir, ignore_errors=True)
    os.makedirs(tmpdir)
    log_path = os.path.join(out, "logs", f"{name}.log")
    start = time.monotonic()
    with open(log_path, "w") as log:
        try:
            code = subprocess.run(command, cwd=directory, stdout=log, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, timeout=timeout,
                                  env=test_environment(environment, tmpdir, extra)).returncode
        except subprocess.TimeoutExpired:
            code = "timeout"
    return {"test": name, "exit": code, "seconds": round(time.monotonic() - start, 1)}


def copy_program(build, relative, out, name):
    source = os.path.join(build, relative)
    if not os.access(source, os.X_OK):
        fail(f"{source} is not built")
    os.makedirs(os.path.join(out, "bin"), exist_ok=True)
    copy = os.path.join(out, "bin", name)
    shutil.copy2(source, copy)
    return copy


def e2e_tests(build, entries, pattern):
    names = []
    for name, (command, _, directory, _, _) in sorted(entries.items()):
        if not name.endswith("_e2e_test") or not re.search(pattern, name):
            continue
        if os.path.relpath(directory, build) not in E2E_DIRECTORIES:
            continue
        if command is None:
            fail(f"the program of {name} is not built")
        names.append(name)
    return names


def record(args):
    build, out = os.path.abspath(args.build), os.path.abspath(args.out)
    entries = ctest_entries(build)
    names = e2e_tests(build, entries, args.tests)
    if not names:
        fail("no end-to-end test matches")
    shutil.rmtree(os.path.join(out, "sites"), ignore_errors=True)
    for sub in ("sites", "logs"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    evaluator = os.path.join(out, "bin", "evaluator")
    if not args.keep_copies:
        copy_program(build, RECORDING_EVALUATOR, out, "evaluator")
    mounted = [os.path.join(build, p) for p in EVALUATOR_PATHS
               if os.path.exists(os.path.join(build, p))]
    with open(os.path.join(out, "mounted.json"), "w") as f:
        json.dump(mounted, f)
    # The rest runs in a mount namespace of its own, where the evaluator's
    # paths show the recording evaluator; nothing outside it sees the change.
    # Choice: the directories of the evaluator and of the tests are a tmpfs
    # there, holding a copy of the recording evaluator under each of the
    # evaluator's names, copies of the other programs, and links to
    # everything else. A bind mount over the evaluator's file alone would be
    # undone by a build that replaces the file meanwhile (the kernel detaches
    # a mount whose file is unlinked in another namespace), and the tests
    # would start the tree's evaluator unseen; the copies keep a build of
    # the shared tree during the run from changing the programs under it.
    inner = [sys.executable, os.path.abspath(__file__), "_record_inside", "--build", build,
             "--out", out, "--jobs", str(args.jobs), "--evaluator", evaluator] + names
    code = subprocess.run(["unshare", "--mount", "--propagation", "private", "--"] + inner).returncode
    if code != 0:
        fail(f"the recording run ended with status {code}")


def record_inside(args):
    build, out = args.build, args.out
    with open(os.path.join(out, "mounted.json")) as f:
        mounted = json.load(f)
    directories = {os.path.dirname(p) for p in mounted}
    directories |= {os.path.join(build, d) for d in E2E_DIRECTORIES}
    for directory in sorted(directories):
        real = os.path.join(out, "real", os.path.relpath(directory, build))
        os.makedirs(real, exist_ok=True)
        subprocess.run(["mount", "--bind", directory, real], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", directory], check=True)
        for name in os.listdir(real):
            path, original = os.path.join(directory, name), os.path.join(real, name)
            if path in mounted:
                shutil.copy2(args.evaluator, path)
            elif os.path.isfile(original) and os.access(original, os.X_OK):
                shutil.copy2(original, path)
            else:
                os.symlink(original, path)
    for path in mounted:
        with open(path, "rb") as shown, open(args.evaluator, "rb") as recording:
            if shown.read() != recording.read():
                fail(f"{path} does not show the recording evaluator")
    entries = ctest_entries(build)
    # The longest first (their COST), so that the pool does not end on one.
    names = sorted(args.names, key=lambda n: -entries[n][4])
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(run_entry, name, entries[name], out,
                               {"QUORIX_ALLOCATION_SITES_FILE":
                                    os.path.join(out, "sites", f"{name}.txt")})
                   for name in names]
        for future in concurrent.futures.as_completed(futures):
            result = future.result()
            print(f"  {result['test']}: exit {result['exit']} ({result['seconds']} s)", flush=True)
            results.append(result)
    with open(os.path.join(out, "record.json"), "w") as f:
        json.dump(sorted(results, key=lambda r: r["test"]), f, indent=1)


def whole_sweep(entry):
    """The sweep's entry with every case: its shard's settings dropped, the
    timeout of all its shards."""
    command, environment, directory, timeout, cost = entry
    shards = 1
    kept = []
    for item in environment:
        if item.startswith("GTEST_TOTAL_SHARDS="):
            shards = int(item.partition("=")[2])
        if not item.startswith(SWEEP_SHARD_SETTINGS):
            kept.append(item)
    return (command, kept, directory, timeout * shards, cost)


def sweep(args):
    build, out = os.path.abspath(args.build), os.path.abspath(args.out)
    entries = ctest_entries(build)
    if SWEEP_TEST not in entries or entries[SWEEP_TEST][0] is None:
        fail(f"{SWEEP_TEST} is not built")
    entries[SWEEP_TEST] = whole_sweep(entries[SWEEP_TEST])
    os.makedirs(os.path.join(out, "logs"), exist_ok=True)
    program = os.path.join(out, "bin", "sweep")
    if not args.keep_copies:
        copy_program(build, os.path.relpath(entries[SWEEP_TEST][0][0], build), out, "sweep")
    failed = os.path.join(out, "failed.txt")
    if os.path.exists(failed):
        os.unlink(failed)
    command = [program] + entries[SWEEP_TEST][0][1:]
    extra = {"QUORIX_ALLOCATION_FAILURES_FILE": failed}
    if args.gtest_filter:
        extra["GTEST_FILTER"] = args.gtest_filter
    result = run_entry(SWEEP_TEST, entries[SWEEP_TEST], out, extra, command)
    print(f"  {SWEEP_TEST}: exit {result['exit']} ({result['seconds']} s)")
    with open(os.path.join(out, "sweep.json"), "w") as f:
        json.dump(result, f, indent=1)


# --- Symbolizing -------------------------------------------------------------


def read_stack_lines(path):
    """The lines of a stack file: dicts of their fields, frames as ints."""
    lines = []
    with open(path, errors="replace") as f:
        for text in f:
            words = text.rstrip("\n").split(" ")
            if words[0] == "overflow":
                lines.append({"kind": "overflow"})
                continue
            line = {"kind": words[0]}
            for i, word in enumerate(words[1:], 1):
                key, _, value = word.partition("=")
                if key == "exe":
                    line["exe"] = " ".join([value] + words[i + 1:])
                    break
                line[key] = value
            frames = line.get("frames", "")
            line["frames"] = [None if f == "..." else int(f, 16)
                              for f in frames.split(",") if f]
            line["base"] = int(line.get("base", "0"), 16)
            lines.append(line)
    return lines


def load_end(program):
    """The end of the highest loadable segment's addresses in `program`."""
    shown = subprocess.run(["readelf", "-lW", program], check=True, capture_output=True,
                           text=True).stdout
    end = 0
    for line in shown.splitlines():
        fields = line.split()
        if fields and fields[0] == "LOAD":
            end = max(end, int(fields[2], 16) + int(fields[5], 16))
    return end


def has_line_tables(program):
    shown = subprocess.run(["readelf", "-SW", program], check=True, capture_output=True,
                           text=True).stdout
    return ".debug_line" in shown


class Symbolizer:
    """addr2line over one program: an offset -> its frames, innermost first."""

    def __init__(self, program):
        if not has_line_tables(program):
            fail(f"{program} has no line tables: measure in a tree built with -g or -g1 "
                 "(RelWithDebInfo, as the sanitized tree and its nosan variants are)")
        self.program = program
        self.end = load_end(program)
        self.known = {}

    def symbolize(self, offsets):
        wanted = sorted({o for o in offsets if o not in self.known})
        if not wanted:
            return
        shown = subprocess.run(["addr2line", "-i", "-f", "-C", "-a", "-e", self.program],
                               input="".join(f"{o:#x}\n" for o in wanted), check=True,
                               capture_output=True, text=True).stdout.splitlines()
        address_line = re.compile(r"^0x[0-9a-f]+$")
        current, frames, i = None, [], 0
        while i < len(shown):
            if address_line.match(shown[i]):
                if current is not None:
                    self.known[current] = frames
                current, frames = int(shown[i], 16), []
                i += 1
                continue
            function = shown[i]
            location = shown[i + 1] if i + 1 < len(shown) else "??:0"
            i += 2
            file, _, line = location.rpartition(":")
            line = line.split(" ")[0]
            frames.append((function, file, line))
        if current is not None:
            self.known[current] = frames

    def frames(self, line):
        """The symbolized frames of a stack line, innermost first. A return
        address names its call by the byte before it."""
        result = []
        for address in line["frames"]:
            if address is None:
                result.append(("...", "", ""))
                continue
            offset = address - line["base"] - 1
            if 0 <= offset < self.end:
                result.extend(self.known.get(offset, [("??", "", "")]))
            else:
                result.append(("(shared library)", "", ""))
        return result

    def offsets(self, line):
        return [a - line["base"] - 1 for a in line["frames"]
                if a is not None and 0 <= a - line["base"] - 1 < self.end]


def without_parameters(function):
    """A demangled name without its parameter list ("a::(anonymous
    namespace)::F(int) const" -> "a::(anonymous namespace)::F")."""
    text = re.sub(r"\s*(const|volatile|&|&&|noexcept)?\s*$", "", function)
    if not text.endswith(")"):
        return text
    depth = 0
    for i in range(len(text) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(text[i], 0)
        if depth == 0:
            return text[:i]
    return text


def compiling_trees(programs, source, build):
    """The source roots of the checkouts whose objects `programs` link: each
    compilation unit's directory (DW_AT_comp_dir) is the build tree of the
    checkout that compiled it, at the same place under its root as `build`
    lies under `source`. A shared compiler cache hands out an object compiled
    in another checkout of the same sources (its base_dir makes the paths
    relative in the cache key), and the object's line tables keep that
    checkout's paths: without its root, none of its frames would count as the
    project's."""
    build_under_source = os.path.relpath(os.path.realpath(build), os.path.realpath(source))
    roots = {os.path.realpath(source)}
    comp_dir = re.compile(r"DW_AT_comp_dir\s.*?:\s(/\S*)\s*$")
    for program in programs:
        shown = subprocess.run(["readelf", "--debug-dump=info", "--dwarf-depth=1", program],
                               check=True, capture_output=True, text=True).stdout
        for line in shown.splitlines():
            found = comp_dir.search(line)
            if not found:
                continue
            directory = os.path.normpath(found.group(1))
            if build_under_source == ".":
                roots.add(directory)
            elif directory.endswith("/" + build_under_source):
                roots.add(directory[:-len(build_under_source) - 1])
    return sorted(roots)


class Project:
    """Which frames are the project's own code."""

    def __init__(self, source, build, roots=()):
        """`roots`: the source roots of other checkouts of the same sources
        whose objects the programs link (compiling_trees); a file under one of
        them is the same file under `source`."""
        self.source = os.path.realpath(source) + "/"
        build_under_source = os.path.relpath(os.path.realpath(build), self.source)
        self.roots = [(r.rstrip("/") + "/", os.path.join(r, build_under_source) + "/")
                      # The longest first: a checkout inside another's root.
                      for r in sorted({self.source.rstrip("/"), *roots}, key=len, reverse=True)]
        self.resolved = {}

    def relative(self, file):
        """The path of `file` under the source root (or another checkout's),
        or None when it is not a source of the project (outside them,
        generated in a build tree, or the injector and recorder)."""
        if file in self.resolved:
            return self.resolved[file]
        path = os.path.normpath(file) if file.startswith("/") else None
        result = None
        for root, build in self.roots if path else ():
            if path.startswith(root) and not path.startswith(build):
                relative = path[len(root):]
                if not relative.startswith(NOT_PROJECT_CODE):
                    result = relative
                break
        self.resolved[file] = result
        return result

    def site(self, frames):
        """(file:line, function) of the first project frame, or None."""
        for function, file, line in frames:
            relative = self.relative(file)
            if relative is not None:
                return (f"{relative}:{line}", function)
        return None

    def entry(self, frames):
        """What the request ran into the site: the outermost project function
        below the request loop and the command table (the engine's method of
        a command, the request parser, a log line), or the site's own
        function when it lies in those."""
        inner = None
        for function, file, _ in frames:
            relative = self.relative(file)
            if relative is None:
                continue
            if function.startswith(SERVE_FUNCTION):
                break
            if relative not in REQUEST_PLUMBING:
                inner = without_parameters(function)
            elif inner is None:
                inner = without_parameters(function)
        return inner or "?"

    def path(self, frames, limit=7):
        """The project's functions from the site out to Serve, one each."""
        names = []
        for function, file, _ in frames:
            if self.relative(file) is None:
                continue
            short = without_parameters(function)
            if not names or names[-1] != short:
                names.append(short)
            if function.startswith(SERVE_FUNCTION):
                break
        if len(names) > limit:
            names = names[:limit - 2] + ["..."] + names[-1:]
        return " < ".join(names)


def strong_function_sizes(program):
    """Size of each function `program` defines that is no inline copy (nm
    types T and t, a name met once; not main() nor a file's initializer,
    which each program has its own): the same object code gives the same
    sizes."""
    shown = subprocess.run(["nm", "-S", "--defined-only", program], check=True,
                           capture_output=True, text=True).stdout
    sizes, seen = {}, set()
    for line in shown.splitlines():
        fields = line.split()
        if len(fields) != 4 or fields[2] not in ("T", "t"):
            continue
        name = fields[3]
        if name in seen:
            sizes.pop(name, None)
            continue
        seen.add(name)
        if name != "main" and not name.startswith("_GLOBAL__sub_I_"):
            sizes[name] = int(fields[1], 16)
    return sizes


def differing_functions(first, second):
    """Functions that both programs define from their own object code, with
    sizes that differ: compiled from different sources or flags, so that a
    call site's line may differ between the two."""
    a, b = strong_function_sizes(first), strong_function_sizes(second)
    return sorted(name for name in a.keys() & b.keys() if a[name] != b[name])


def source_line(source, key):
    """The text of the source line `key` ("file:line"), trimmed."""
    file, _, line = key.rpartition(":")
    try:
        with open(os.path.join(source, file), errors="replace") as f:
            for number, text in enumerate(f, 1):
                if str(number) == line:
                    return text.strip()[:120]
    except OSError:
        pass
    return "?"


def report(args):
    out = os.path.abspath(args.out)
    build = os.path.abspath(args.build)
    evaluator = Symbolizer(os.path.join(out, "bin", "evaluator"))
    sweeper = Symbolizer(os.path.join(out, "bin", "sweep"))
    roots = compiling_trees([evaluator.program, sweeper.program], args.source, build)
    project = Project(args.source, build, roots)
    with open(os.path.join(out, "mounted.json")) as f:
        mounted = set(json.load(f))

    # The recorded stacks, by test.
    recorded = []  # (test, line)
    sites_dir = os.path.join(out, "sites")
    tests_without_lines = []
    overflowed = False
    with open(os.path.join(out, "record.json")) as f:
        results = json.load(f)
    for result in results:
        path = os.path.join(sites_dir, f"{result['test']}.txt")
        lines = read_stack_lines(path) if os.path.exists(path) else []
        if not lines:
            tests_without_lines.append(result["test"])
        for line in lines:
            if line["kind"] == "overflow":
                overflowed = True
                continue
            if line.get("exe") not in mounted:
                fail(f"a stack of {line.get('exe')} in {path}: not the recording evaluator")
            recorded.append((result["test"], line))
    failed_lines = [l for l in read_stack_lines(os.path.join(out, "failed.txt"))
                    if l["kind"] == "failed"]

    evaluator.symbolize([o for _, line in recorded for o in evaluator.offsets(line)])
    sweeper.symbolize([o for line in failed_lines for o in sweeper.offsets(line)])

    # Reached: the first project frame of every stack of serving.
    reached = {}  # key -> {"function", "tests", "paths", "stack"}
    not_serving_main, other_threads, serving_without_site = set(), set(), 0
    processes = {}
    for test, line in recorded:
        frames = evaluator.frames(line)
        processes.setdefault(test, set()).add(line.get("pid"))
        site = project.site(frames)
        serving = any(f[0].startswith(SERVE_FUNCTION) for f in frames)
        if not serving:
            if site is not None:
                (not_serving_main if line.get("thread") == "main" else other_threads).add(site)
            continue
        if site is None:
            serving_without_site += 1
            continue
        key, function = site
        entry = reached.setdefault(key, {"function": function, "tests": set(), "paths": set(),
                                         "entries": set(), "stack": frames})
        entry["tests"].add(test)
        entry["paths"].add(project.path(frames))
        entry["entries"].add(project.entry(frames))

    # Failed: the first project frame of every failed allocation.
    failed, failed_functions, failed_without_site = set(), set(), 0
    for line in failed_lines:
        site = project.site(sweeper.frames(line))
        if site is None:
            failed_without_site += 1
            continue
        failed.add(site[0])
        failed_functions.add((site[0].rsplit(":", 1)[0], site[1]))

    unfailed = sorted(k for k in reached if k not in failed)
    print("Allocation sites of request serving in the end-to-end tests")
    if len(roots) > 1:
        print(f"  objects compiled in {len(roots)} checkouts (a shared compiler cache), "
              f"counted as one tree: {', '.join(roots)}")
    differing = differing_functions(evaluator.program, sweeper.program)
    if differing:
        print(f"  WARNING: {len(differing)} functions differ in size between the two programs "
              f"(built from different sources? rebuild both at once): "
              f"{', '.join(differing[:5])}")
    print(f"  end-to-end tests run: {len(results)} "
          f"({sum(1 for r in results if r['exit'] != 0)} ended other than 0: "
          f"{', '.join(r['test'] for r in results if r['exit'] != 0) or 'none'})")
    if tests_without_lines:
        print(f"  tests whose evaluator recorded nothing: {', '.join(tests_without_lines)}")
    print(f"  evaluator processes recorded: {sum(len(p) for p in processes.values())}; "
          f"distinct stacks: {len(recorded)}; failed allocations of the sweep: "
          f"{len(failed_lines)}")
    if overflowed:
        print("  WARNING: a recorder's table overflowed: stacks went unrecorded")
    print(f"  distinct sites reached while serving (first frame of the project's code, "
          f"file:line): {len(reached)}")
    print(f"  of them failed by the sweep: {len(reached) - len(unfailed)}")
    print(f"  not failed: {len(unfailed)}")
    by_function = [k for k in unfailed
                   if (k.rsplit(':', 1)[0], reached[k]['function']) in failed_functions]
    print(f"    (of which {len(by_function)} lie in a function whose other lines the "
          "sweep fails: same function and file)")
    print(f"  (stacks of serving with no project frame: {serving_without_site}; failed "
          f"allocations with none: {failed_without_site}; project sites outside serving: "
          f"{len(not_serving_main)} on the main thread, {len(other_threads)} on other threads)")
    print()
    # The sites not failed, by what the request ran into them.
    groups = {}
    for key in unfailed:
        groups.setdefault(" | ".join(sorted(reached[key]["entries"])), []).append(key)
    print("Not failed, by what the request ran (reached / not failed of the group's sites):")
    for group in sorted(groups, key=lambda g: -len(groups[g])):
        print(f"  {len(groups[group]):4d}  {group}")
    print()
    for group in sorted(groups, key=lambda g: -len(groups[g])):
        print(f"== {group}")
        for key in groups[group]:
            entry = reached[key]
            marker = " [function failed elsewhere]" if key in by_function else ""
            print(f"{key}  {without_parameters(entry['function'])}{marker}")
            print(f"    line: {source_line(args.source, key)}")
            print(f"    tests: {', '.join(sorted(entry['tests']))}")
            for path in sorted(entry["paths"])[:2]:
                print(f"    via: {path}")
    with open(os.path.join(out, "unfailed_stacks.txt"), "w") as f:
        for key in unfailed:
            f.write(f"== {key}  {reached[key]['function']}\n")
            for function, file, line in reached[key]["stack"]:
                f.write(f"    {function}  {file}:{line}\n")
    with open(os.path.join(out, "reached.txt"), "w") as f:
        for key in sorted(reached):
            f.write(f"{key}\t{'failed' if key in failed else 'NOT FAILED'}\t"
                    f"{reached[key]['function']}\t{','.join(sorted(reached[key]['tests']))}\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="step", required=True)
    here = os.path.dirname(os.path.abspath(__file__))
    source = os.path.dirname(os.path.dirname(here))
    for step in ("record", "sweep", "report", "run"):
        p = sub.add_parser(step)
        p.add_argument("--build", default=os.path.join(source, "build"),
                       help="the build tree (default: build/ of the source root)")
        p.add_argument("--out", default=os.path.join(source, "build", "allocation_sites"),
                       help="where the runs and results go")
        p.add_argument("--source", default=source, help="the source root")
        if step in ("record", "run"):
            p.add_argument("--jobs", type=int, default=4, help="tests run side by side")
            p.add_argument("--tests", default="", help="a regex the test names must match")
        if step in ("sweep", "run"):
            p.add_argument("--gtest-filter", default="", help="run only these sweep cases")
    inside = sub.add_parser("_record_inside")
    inside.add_argument("--build")
    inside.add_argument("--out")
    inside.add_argument("--jobs", type=int)
    inside.add_argument("--evaluator")
    inside.add_argument("names", nargs="*")
    args = parser.parse_args()
    if args.step == "_record_inside":
        record_inside(args)
        return
    # `run` copies both programs first, so that they are of one build even
    # when the tree is built again while the tests run.
    args.keep_copies = args.step == "run"
    if args.step == "run":
        build, out = os.path.abspath(args.build), os.path.abspath(args.out)
        entries = ctest_entries(build)
        if SWEEP_TEST not in entries or entries[SWEEP_TEST][0] is None:
            fail(f"{SWEEP_TEST} is not built")
        copy_program(build, RECORDING_EVALUATOR, out, "evaluator")
        copy_program(build, os.path.relpath(entries[SWEEP_TEST][0][0], build), out, "sweep")
    if args.step in ("record", "run"):
        record(args)
    if args.step in ("sweep", "run"):
        sweep(args)
    if args.step in ("report", "run"):
        report(args)


if __name__ == "__main__":
    main()
