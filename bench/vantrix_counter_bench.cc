// Counter<>::Increment, the JSON shim's per-request metric update, against
// its baseline in the same run: a bare relaxed
// std::atomic<int64_t>::fetch_add(1) on one cache line that every thread
// shares, as every thread shares a counter. At 1, 2, 4 and 8 threads; more
// threads than the machine has cores measure oversubscription.
//
// Increment is inline: the loop of BM_CounterIncrement holds one locked add
// and no call (objdump -d --no-show-raw-insn -C on this binary shows it).
#include <atomic>
#include <cstdint>

#include "benchmark/benchmark.h"
#include "monitoring/vantrix/counter.h"

namespace {

monitoring::vantrix::Counter<> counter(monitoring::vantrix::MetricOptions("/bench/counter"),
                                       monitoring::vantrix::Metadata("The benchmark's counter."));

alignas(64) std::atomic<int64_t> bare_count{0};

void BM_BareAtomicIncrement(benchmark::State& state) {
  for (auto _ : state) bare_count.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_BareAtomicIncrement)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_CounterIncrement(benchmark::State& state) {
  for (auto _ : state) counter.Increment();
}
BENCHMARK(BM_CounterIncrement)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
