// Small pieces that several benchmarks share: timing one side of a
// comparison, and running a system tool as the baseline or for set-up.
//
//   const bench::Clock::time_point start = bench::Clock::now();
//   bench::Run({"cp", "-r", from, to});
//   seconds += bench::SecondsSince(start);
//
// Thread-compatible: each call stands alone.
#ifndef BENCH_BENCH_UTIL_H_
#define BENCH_BENCH_UTIL_H_

#include <chrono>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Seconds from `start` to now on Clock.
double SecondsSince(Clock::time_point start);

// Runs argv[0] (looked up on PATH) with `argv` to its end, its standard
// output sent to /dev/null and its standard error left to ours. CHECK-fails
// when the program cannot be started or does not exit with status 0.
// REQUIRES: argv is not empty.
void Run(const std::vector<std::string>& argv);

}  // namespace bench

#endif  // BENCH_BENCH_UTIL_H_
