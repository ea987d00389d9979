// The cost of log statements:
//  - disabled VLOG sites against untaken branches on a volatile flag;
//  - one enabled INFO line into a sink that discards it against formatting
//    the same text (prefix included) with snprintf.
// The library is initialised first, so that INFO lines stay off standard
// error (its threshold is ERROR) and reach only the sink. The INFO case
// reports its heap allocations per line (counter "allocs_per_line").
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/log_sink.h"
#include "base/logging.h"
#include "bench/allocation_count.h"
#include "benchmark/benchmark.h"

namespace {

volatile bool g_flag = false;

// Eight statements per pass, so that one pass measures the statements more
// than the loop around them (a single one costs about a cycle, and where
// the loop's jumps fall would decide the comparison).
void BM_UntakenVolatileBranch(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    if (g_flag) fprintf(stderr, "never written %d\n", 1);
    if (g_flag) fprintf(stderr, "never written %d\n", 2);
    if (g_flag) fprintf(stderr, "never written %d\n", 3);
    if (g_flag) fprintf(stderr, "never written %d\n", 4);
    if (g_flag) fprintf(stderr, "never written %d\n", 5);
    if (g_flag) fprintf(stderr, "never written %d\n", 6);
    if (g_flag) fprintf(stderr, "never written %d\n", 7);
    if (g_flag) fprintf(stderr, "never written %d\n", 8);
    benchmark::DoNotOptimize(++i);
  }
  state.SetItemsProcessed(8 * i);
}
BENCHMARK(BM_UntakenVolatileBranch);

void BM_DisabledVlog(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    VLOG(1) << "never written " << 1;
    VLOG(1) << "never written " << 2;
    VLOG(1) << "never written " << 3;
    VLOG(1) << "never written " << 4;
    VLOG(1) << "never written " << 5;
    VLOG(1) << "never written " << 6;
    VLOG(1) << "never written " << 7;
    VLOG(1) << "never written " << 8;
    benchmark::DoNotOptimize(++i);
  }
  state.SetItemsProcessed(8 * i);
}
BENCHMARK(BM_DisabledVlog);

class DiscardingSink final : public base_logging::LogSink {
 public:
  void Send(const base_logging::LogEntry& entry) override {
    benchmark::DoNotOptimize(entry.text_message_with_prefix_and_newline().data());
  }
};

void BM_InfoLineIntoDiscardingSink(benchmark::State& state) {
  DiscardingSink sink;
  base_logging::AddLogSink(&sink);
  LOG(INFO) << "the thread's first line sets up its buffer";
  const int64_t allocations_before = bench::AllocationCount();
  int64_t i = 0;
  for (auto _ : state) {
    LOG(INFO) << "Setting placement grid, columns: " << 128 << " rows: " << i;
    ++i;
  }
  state.counters["allocs_per_line"] =
      static_cast<double>(bench::AllocationCount() - allocations_before) / static_cast<double>(i);
  base_logging::RemoveLogSink(&sink);
}
BENCHMARK(BM_InfoLineIntoDiscardingSink);

// The same line as above, every field of the prefix given.
void BM_SnprintfSameLine(benchmark::State& state) {
  char line[256];
  int64_t i = 0;
  for (auto _ : state) {
    const int length = snprintf(
        line, sizeof(line),
        "I%02d%02d %02d:%02d:%02d.%06d %d %s:%d] Setting placement grid, columns: %d rows: %lld\n",
        12, 12, 17, 18, 3, 123456, 12345, "logging_bench.cc", 52, 128, static_cast<long long>(i));
    benchmark::DoNotOptimize(line);
    benchmark::DoNotOptimize(length);
    ++i;
  }
}
BENCHMARK(BM_SnprintfSameLine);

}  // namespace

int main(int argc, char** argv) {
  base_logging::InitializeLogLibrary();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
