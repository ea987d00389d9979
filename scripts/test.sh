#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test via CTest:
#   build/        the tests, under AddressSanitizer and UndefinedBehaviorSanitizer;
#   build-bench/  the benchmarks, unsanitized (built so that they keep compiling;
#                 run them by hand from build-bench/bench/);
#   build-fuzz/   the libFuzzer targets (clang), each run for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
JOBS=${JOBS:-$(nproc)}

cmake -G Ninja -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUORIX_BUILD_TESTS=OFF
cmake --build build-bench -j "$JOBS"

cmake -G Ninja -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUORIX_BUILD_FUZZERS=ON -DQUORIX_BUILD_BENCHMARKS=OFF
cmake --build build-fuzz -j "$JOBS" --target fuzzers
(cd build-fuzz && ctest --output-on-failure -R '_fuzz$')

cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIX_SANITIZE=ON
cmake --build build -j "$JOBS"
cd build
ctest --output-on-failure -j "$JOBS"
