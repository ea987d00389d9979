#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test via CTest:
#   build/        the tests, under AddressSanitizer and UndefinedBehaviorSanitizer,
#                 and the benchmarks (built there so that they keep compiling;
#                 their figures come from a Release tree, see the README);
#   build-fuzz/   the libFuzzer targets (clang), each run for a few seconds.
# Both are clean builds: their libraries compile in batches
# (QUORIX_UNITY_BUILD), which parses the shared headers far less often.
# Two trees only: a separate Release tree for the benchmarks would compile
# every library a third time.
#
# scripts/test.sh --release builds and runs the same tests in a Release tree
# without sanitizers (build-release-tests/), the build a user runs: every test
# must pass there too. CI does not run it (it would compile every library once
# more); run it before landing a change that touches stacks, limits, timing or
# optimisation-sensitive code.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
JOBS=${JOBS:-$(nproc)}

if [ "${1:-}" = "--release" ]; then
  cmake -G Ninja -S . -B build-release-tests -DCMAKE_BUILD_TYPE=Release \
    -DQUORIX_BUILD_BENCHMARKS=OFF -DQUORIX_UNITY_BUILD=ON
  cmake --build build-release-tests -j "$JOBS"
  cd build-release-tests
  ctest --output-on-failure -j "$((2 * JOBS))"
  exit 0
elif [ "$#" -gt 0 ]; then
  echo "usage: scripts/test.sh [--release]" >&2
  exit 2
fi

cmake -G Ninja -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUORIX_BUILD_FUZZERS=ON -DQUORIX_BUILD_BENCHMARKS=OFF -DQUORIX_UNITY_BUILD=ON
cmake --build build-fuzz -j "$JOBS" --target fuzzers
# The fuzzers' runs (one process each, five seconds), side by side, and the
# check that each fuzzer has the blocking hooks.
(cd build-fuzz && ctest --output-on-failure -j "$JOBS" -R '_fuzz$|^base_synch_hooks_nm_test$')

# The benchmark tree of the README (tests off) is only configured: a test
# property set outside quorix_test / quorix_test_run breaks it unseen otherwise.
cmake -G Ninja -S . -B build-bench-configure -DCMAKE_BUILD_TYPE=Release -DQUORIX_BUILD_TESTS=OFF \
  > /dev/null

cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIX_SANITIZE=ON \
  -DQUORIX_UNITY_BUILD=ON
cmake --build build -j "$JOBS"
cd build
# Twice as many tests as cores: most of the tests spend much of their time
# waiting (for a child process, a socket, a timer), and with one test a core
# about a third of two cores' time went idle. The long tests start first (their
# COST, cmake/quorix.cmake).
ctest --output-on-failure -j "$((2 * JOBS))"
