#!/usr/bin/env python3
"""Checks bucket layouts and the distribution conversion against a reference.

The reference is written here, apart from the library, and driven through
distribution_probe:

- Parametric bounds: bound i (i = 1 .. n) is i * width + scale * growth^(i-1)
  in IEEE doubles, the power from the C library's pow (Python's math.pow calls
  it), stopping at the first bound that is not finite. Every layout must agree
  bit for bit and be strictly increasing.
- Distribution statistics: samples are drawn (integers, wide ranges,
  ill-conditioned sets such as 1e9 plus small offsets), their count, mean and
  sum of squared deviation computed exactly with rationals and rounded once,
  the bucket counts found by a linear scan of the layout's bounds and
  run-length encoded as the schema describes. The conversion must accept the
  message and reproduce every figure (the sum of squared deviation 0 for one
  value), and place ascending exemplars in their buckets.
- Faulty variants of the same messages (the count off by one, a 0 entry, one
  bucket too many, underflow -1, counts near 2^63 whose sum passes 2^64) must
  fail, and their texts must show on standard error.

Usage: distribution_oracle_test.py <distribution_probe> [--cases N] [--seed S]
"""

import argparse
import math
import random
import struct
import subprocess
import sys
from fractions import Fraction

INF = float("inf")
MAX_FINITE_BUCKETS = 5000

TEXTS = {
    "count": "Count not equal to bucket sum in DistributionProto: ",
    "zero": "Zero bucket in DistributionProto: ",
    "too_many": "Too many buckets in DistributionProto: ",
    "underflow": "Underflow count < 0 in DistributionProto: ",
}
ALL_TEXTS = [
    "No bucketer from DistributionProto: ",
    "Mean or SSD not 0.0 for 0 count in DistributionProto: ",
    "Mean or SSD not finite in DistributionProto: ",
    "DistributionProto specified more buckets than allowed by Bucketer. ",
    "Underflow count < 0 in DistributionProto: ",
    "Count not 0 but no bucket counts in DistributionProto: ",
    "Zero bucket in DistributionProto: ",
    "Too many buckets in DistributionProto: ",
    "Overflow count < 0 in DistributionProto: ",
    "Count not equal to bucket sum in DistributionProto: ",
]


def bits(value):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", value))[0]


def parametric_bounds(n, width, growth, scale):
    """Every bound of the layout: -inf, 0, the finite bounds, +inf."""
    n = min(n, MAX_FINITE_BUCKETS)
    bounds = [-INF, 0.0]
    for i in range(1, n + 1):
        bound = i * width
        if growth != 0:
            try:
                power = math.pow(growth, i - 1)
            except OverflowError:
                power = INF
            bound = bound + power * scale
        if not math.isfinite(bound):
            break
        bounds.append(bound)
    bounds.append(INF)
    return bounds


def random_parameters(rng):
    kind = rng.choice(["linear", "mixed", "exponential", "exponential", "overflowing"])
    if kind == "linear":
        return rng.randint(1, 400), 10 ** rng.uniform(-6, 6), 0.0, 1.0
    if kind == "mixed":
        return rng.randint(1, 200), 10 ** rng.uniform(-3, 3), rng.uniform(1.0001, 3), 1.0
    if kind == "exponential":
        return rng.randint(1, 60), 0.0, rng.uniform(1.01, 10), 10 ** rng.uniform(-8, 8)
    # Growth that leaves the doubles before the last bucket.
    return rng.randint(50, 6000), 0.0, rng.uniform(2, 1e6), 10 ** rng.uniform(-300, 300)


class Probe:
    def __init__(self, path):
        self.path = path
        self.requests = []

    def run(self, requests):
        """The answers to `requests`, and standard error, of one probe run."""
        result = subprocess.run(
            [self.path], input="".join(r + "\n" for r in requests), capture_output=True,
            text=True, check=False)
        if result.returncode != 0:
            sys.exit("probe exited with %d: %s" % (result.returncode, result.stderr[-2000:]))
        answers = result.stdout.splitlines()
        if len(answers) != len(requests):
            sys.exit("probe gave %d answers for %d requests" % (len(answers), len(requests)))
        return answers, result.stderr


def parse_fields(answer):
    fields = {}
    for part in answer.split(" ")[1:]:
        key, _, value = part.partition("=")
        fields[key] = value
    return fields


def check_layouts(probe, rng, count):
    cases = [(17, 0.0, 4.0, 1.0), (10, 0.0, 10.0, 1e300), (10, 5.0, 0.0, 1.0),
             (3, 1.0, 2.0, 1.0), (10, 0.0, 2.0, INF), (6000, 1.0, 0.0, 1.0),
             (5000, 0.0, 1.0000000000000002, 1.0), (4000, 1e-300, 1.0000000000000002, 1.0),
             (5000, 5e-324, 0.0, 1.0), (200, 1e306, 0.0, 1.0)]
    cases += [random_parameters(rng) for _ in range(count)]
    answers, _ = probe.run(["bounds %d %r %r %r" % c for c in cases])
    failures = 0
    for case, answer in zip(cases, answers):
        expected = parametric_bounds(*case)
        fields = parse_fields(answer)
        got = fields.get("lb", "").split(",")
        want = [bits(b) for b in expected]
        problem = None
        if not answer.startswith("layout ") or fields.get("custom") != "0":
            problem = "answer " + answer[:200]
        elif got != want:
            first = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), None)
            problem = "bounds differ (%d vs %d entries), first at %s" % (len(got), len(want), first)
        elif int(fields["nfb"]) != len(expected) - 3:
            problem = "nfb %s for %d bounds" % (fields["nfb"], len(expected))
        elif any(not a < b for a, b in zip(expected, expected[1:])):
            problem = "not strictly increasing"
        if problem:
            failures += 1
            print("layout %r: %s" % (case, problem))
    # The two examples of the layout's description.
    default = parametric_bounds(17, 0.0, 4.0, 1.0)
    if default != [-INF, 0.0] + [4.0 ** i for i in range(17)] + [INF]:
        failures += 1
        print("default layout: %r" % default)
    truncated = parametric_bounds(10, 0.0, 10.0, 1e300)
    if len(truncated) != 12 or truncated[-2] < 1e308 * (1 - 1e-15):
        failures += 1
        print("1e300 layout: %r" % truncated)
    print("layouts: %d cases" % len(cases))
    return failures


def draw_samples(rng):
    kind = rng.choice(["integers", "wide", "log-wide", "ill-conditioned", "one", "none"])
    size = rng.choice([2, 3, 10, 100, 1000])
    if kind == "integers":
        return [float(rng.randint(-50, 500)) for _ in range(size)]
    if kind == "wide":
        return [rng.uniform(-1e6, 1e9) for _ in range(size)]
    if kind == "log-wide":
        return [10 ** rng.uniform(-5, 12) for _ in range(size)]
    if kind == "ill-conditioned":
        return [1e9 + rng.uniform(0, 1) for _ in range(size)]
    if kind == "one":
        return [rng.uniform(-10, 1e4)]
    return []


def random_layout(rng):
    """(bucketer text, all bounds) of a random layout."""
    kind = rng.choice(["parametric", "parametric", "custom", "legacy", "default"])
    if kind == "custom":
        bounds = sorted(set(rng.uniform(-1e3, 2e9) for _ in range(rng.randint(1, 60))))
        text = "bucketer { num_finite_buckets: %d %s }" % (
            len(bounds) - 1, " ".join("lower_bounds: %r" % b for b in bounds))
        return text, [-INF] + bounds + [INF]
    if kind == "default":
        return "bucketer { growth_factor: 4 num_finite_buckets: 17 }", parametric_bounds(
            17, 0.0, 4.0, 1.0)
    n, width, growth, scale = random_parameters(rng)
    if kind == "legacy":
        # Legacy fields have no scale factor.
        n, width, growth, scale = rng.randint(1, 300), 10 ** rng.uniform(-2, 6), rng.choice(
            [0.0, rng.uniform(1.1, 2)]), 1.0
        return ("max_buckets: %d width: %r growth_factor: %r" % (n, width, growth),
                parametric_bounds(n, width, growth, scale))
    return ("bucketer { width: %r growth_factor: %r scale_factor: %r num_finite_buckets: %d }"
            % (width, growth, scale, n), parametric_bounds(n, width, growth, scale))


def bucket_of(bounds, value):
    """Linear scan: the bucket bn with bounds[bn] <= value < bounds[bn + 1]."""
    for bn in range(len(bounds) - 1):
        if bounds[bn] <= value < bounds[bn + 1]:
            return bn
    raise ValueError(value)


def encode(counts):
    """Run-length encoding of the finite buckets' counts (no trailing run)."""
    entries, zeros = [], 0
    for c in counts:
        if c == 0:
            zeros += 1
            continue
        if zeros:
            entries.append(-zeros)
            zeros = 0
        entries.append(c)
    return entries


def message(layout, count, mean, ssd, entries, underflow, overflow, exemplars=()):
    parts = ["count: %d" % count, "mean: %r" % mean, "sum_of_squared_deviation: %r" % ssd, layout]
    parts += ["bucket: %d" % e for e in entries]
    if underflow:
        parts.append("underflow: %d" % underflow)
    if overflow:
        parts.append("overflow: %d" % overflow)
    parts += ["exemplar { value: %r }" % v for v in exemplars]
    return "convert " + " ".join(parts)


def check_distributions(probe, rng, count):
    requests, expectations = [], []
    for _ in range(count):
        layout, bounds = random_layout(rng)
        n = len(bounds) - 3
        samples = draw_samples(rng)
        exact = [Fraction(x) for x in samples]
        mean = sum(exact, Fraction(0)) / len(exact) if exact else Fraction(0)
        ssd = sum(((x - mean) ** 2 for x in exact), Fraction(0))
        counts = [0] * (n + 2)
        for x in samples:
            counts[bucket_of(bounds, x)] += 1
        entries = encode(counts[1:n + 1])
        underflow, overflow = counts[0], counts[n + 1]
        # Up to five exemplars, ascending, from distinct occupied buckets.
        by_bucket = {}
        for x in rng.sample(samples, min(len(samples), 20)):
            by_bucket.setdefault(bucket_of(bounds, x), x)
        chosen = sorted(rng.sample(sorted(by_bucket.items()), min(5, len(by_bucket))))
        exemplars = [x for _, x in chosen]
        described = sum(-e if e < 0 else 1 for e in entries)
        if overflow:
            length = n + 2
        elif described or underflow:
            length = 1 + described
        else:
            length = 0
        want = {
            "count": str(len(samples)),
            "mean": bits(float(mean)),
            "ssd": bits(0.0 if len(samples) == 1 else float(ssd)),
            "nfb": str(n),
            "counts": ",".join(str(c) for c in counts[:length]),
            "exemplars": ",".join("%d:%s" % (bn, bits(x)) for bn, x in chosen),
        }
        requests.append(message(layout, len(samples), float(mean), float(ssd), entries, underflow,
                                overflow, exemplars))
        expectations.append(("ok", want))

        # Faulty variants of the same message.
        variants = [("count", message(layout, len(samples) + 1, float(mean), float(ssd), entries,
                                      underflow, overflow))]
        if entries:
            at = rng.randint(0, len(entries))
            variants.append(("zero", message(layout, len(samples), float(mean), float(ssd),
                                             entries[:at] + [0] + entries[at:], underflow,
                                             overflow)))
        if n > 0 and not overflow:
            # The list describes the n finite buckets and one more: the
            # overflow bucket, which only `overflow` may describe.
            padded = entries + ([-(n - described)] if described < n else [])
            variants.append(("too_many", message(layout, len(samples) + 1, float(mean),
                                                 float(ssd), padded + [1], underflow, 0)))
        variants.append(("underflow", message(layout, len(samples), float(mean), float(ssd),
                                              entries, -1, overflow)))
        for kind, request in variants:
            requests.append(request)
            expectations.append(("fail", kind))

    # Counts near 2^63: the sum in 128 bits. Two of them make 2^64 - 2, a
    # valid count; three pass 2^64 and wrap to a count they do not equal.
    big = 2 ** 63 - 1
    layout = "bucketer { width: 1 num_finite_buckets: 4 }"
    requests.append(message(layout, 2 * big, 1.5, 0.0, [big, big], 0, 0))
    expectations.append(("ok", {"count": str(2 * big), "counts": "0,%d,%d" % (big, big)}))
    requests.append(message(layout, (3 * big) % 2 ** 64, 2.0, 0.0, [big, big, big], 0, 0))
    expectations.append(("fail", "count"))
    requests.append(message(layout, (2 * big + big) % 2 ** 64, 2.0, 0.0, [big, big], 0, big))
    expectations.append(("fail", "count"))

    answers, stderr = probe.run(requests)
    failures = 0
    failed_kinds = set()
    for request, (outcome, want), answer in zip(requests, expectations, answers):
        if outcome == "fail":
            failed_kinds.add(want)
            if answer != "fail":
                failures += 1
                print("expected fail (%s): %s\n  got %s" % (want, request[:300], answer[:300]))
            continue
        fields = parse_fields(answer)
        wrong = [k for k, v in want.items() if fields.get(k) != v]
        if not answer.startswith("ok ") or wrong:
            failures += 1
            print("expected ok: %s\n  got %s\n  differs in %s: want %s" % (
                request[:300], answer[:300], wrong, {k: want[k][:100] for k in wrong}))

    # The first line of each text is never suppressed; no other text shows.
    lines = [line.split("] ", 1)[1] for line in stderr.splitlines()
             if "distribution.cc:" in line and "] " in line]
    for kind in failed_kinds:
        if not any(line.startswith(TEXTS[kind]) for line in lines):
            failures += 1
            print("no line %r on standard error" % TEXTS[kind])
    for line in lines:
        if not any(line.startswith(text) for text in ALL_TEXTS):
            failures += 1
            print("unexpected line: %s" % line[:300])
    print("distributions: %d messages, %d log lines" % (len(requests), len(lines)))
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--cases", type=int, default=300)
    parser.add_argument("--seed", type=int, default=20240607)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    probe = Probe(args.probe)
    failures = check_layouts(probe, rng, args.cases)
    failures += check_distributions(probe, rng, args.cases)
    if failures:
        print("%d failures" % failures)
        return 1
    print("all agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
