// The clock seam and the rate capper, each against its baseline in the same
// run:
//  - util::Clock::Now on the process's real-time clock (a virtual call)
//    against absl::Now;
//  - util::Capper::Allow on one shared capper from 1 and 4 threads, at a
//    rate where only a small share of calls pass (about one in ten thousand,
//    as a metrics trigger sees it), against a shared absl::Mutex taken around
//    an absl::Now, the work each Allow cannot avoid.
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "benchmark/benchmark.h"
#include "util/time/capper.h"
#include "util/time/clock.h"

namespace {

void BM_AbslNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(absl::Now());
}
BENCHMARK(BM_AbslNow);

void BM_ClockNow(benchmark::State& state) {
  util::Clock* clock = util::GetRealTimeClock();
  benchmark::DoNotOptimize(clock);
  for (auto _ : state) benchmark::DoNotOptimize(clock->Now());
}
BENCHMARK(BM_ClockNow);

void BM_MutexNow(benchmark::State& state) {
  static absl::Mutex mu(absl::kConstInit);
  for (auto _ : state) {
    absl::MutexLock lock(&mu);
    benchmark::DoNotOptimize(absl::Now());
  }
}
BENCHMARK(BM_MutexNow)->Threads(1)->Threads(4)->UseRealTime();

void BM_CapperAllow(benchmark::State& state) {
  static util::Capper* const capper = new util::Capper(1000, absl::Microseconds(100));
  int64_t passed = 0;
  for (auto _ : state) passed += capper->Allow() ? 1 : 0;
  state.counters["passed"] = benchmark::Counter(static_cast<double>(passed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CapperAllow)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
