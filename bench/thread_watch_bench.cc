// The runtime's watch and logging machinery, each against its baseline in
// the same run:
//  - the caller's latency of one INFO line (p50 and p99 in microseconds),
//    with threaded logging on and off, into the real INFO log file and into
//    a destination that sleeps 1 ms per write;
//  - the "Logger" thread's throughput into the log file (lines/s);
//  - DumpAllThreads with 100 parked threads (ms per dump), raw and
//    symbolized;
//  - a contended absl::Mutex (4 threads) with --synch_profile_period 100
//    against 0.
// Start-up runs first (log files in a fresh directory under /tmp; threaded
// logging is not switched on by start-up here, the cases install their own
// wrappers).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/auxiliary/synchronization_profiling.h"
#include "base/init_quorix.h"
#include "base/logger.h"
#include "base/logging.h"
#include "benchmark/benchmark.h"
#include "thread/logger.h"
#include "thread/notification_for_test.h"
#include "thread/thread.h"
#include "thread/thread_dump.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps 1 ms per line: a slow or busy disk.
class SlowLogger final : public base_logging::Logger {
 public:
  void Write(bool, int64_t, const char*, uint32_t length) override {
    usleep(1000);
    bytes_ += length;
  }
  void Flush() override {}
  uint32_t LogSize() override { return bytes_; }

 private:
  std::atomic<uint32_t> bytes_{0};
};

// Installs the INFO destination for a case and puts the log file back
// afterwards.
class InfoDestination {
 public:
  InfoDestination(bool slow, bool threaded)
      : file_(base_logging::GetLoggerForSeverity(base_logging::INFO, true)) {
    base_logging::Logger* target = slow ? &slow_ : file_;
    if (threaded) {
      wrapper_ = threadlogger::internal::NewThreadLogWrapperForTesting(target);
      target = wrapper_;
    }
    if (target != file_) {
      base_logging::SetLoggerForSeverity(base_logging::INFO, target);
      // Keeps ownership here (see base/logger.h).
      base_logging::GetLoggerForSeverity(base_logging::INFO, false);
    }
  }
  ~InfoDestination() {
    if (wrapper_ != nullptr) wrapper_->Flush();
    base_logging::SetLoggerForSeverity(base_logging::INFO, file_);
    delete wrapper_;
  }

 private:
  base_logging::Logger* const file_;
  SlowLogger slow_;
  base_logging::Logger* wrapper_ = nullptr;
};

double Percentile(std::vector<double>* samples, double p) {
  if (samples->empty()) return 0;
  const size_t at = std::min(samples->size() - 1, static_cast<size_t>(p * samples->size()));
  std::nth_element(samples->begin(), samples->begin() + at, samples->end());
  return (*samples)[at];
}

// Arguments: slow destination (0/1), threaded (0/1).
void BM_InfoLineLatency(benchmark::State& state) {
  InfoDestination destination(state.range(0) != 0, state.range(1) != 0);
  std::vector<double> micros;
  micros.reserve(4096);
  int64_t i = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    LOG(INFO) << "benchmark line " << ++i << " of the latency case";
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["p50_us"] = Percentile(&micros, 0.50);
  state.counters["p99_us"] = Percentile(&micros, 0.99);
}
BENCHMARK(BM_InfoLineLatency)
    ->ArgNames({"slow", "threaded"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(2000)
    ->UseRealTime();

// Lines per second that reach the log file: written and drained.
void BM_LoggerThroughput(benchmark::State& state) {
  const bool threaded = state.range(0) != 0;
  constexpr int kLines = 20000;
  for (auto _ : state) {
    InfoDestination destination(false, threaded);
    for (int i = 0; i < kLines; ++i) LOG(INFO) << "throughput line " << i;
    base_logging::GetLoggerForSeverity(base_logging::INFO, false)->Flush();
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(kLines) * state.iterations(),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoggerThroughput)->ArgNames({"threaded"})->Arg(0)->Arg(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

class DiscardingWriter : public thread::ThreadStackWriter {
 public:
  void Write(const char*, size_t length) override { bytes_ += length; }
  size_t bytes_ = 0;
};

// Arguments: raw addresses (0/1).
void BM_DumpAllThreads100(benchmark::State& state) {
  thread_testing::Notification release;
  std::vector<std::unique_ptr<ClosureThread>> threads;
  std::atomic<int> up{0};
  for (int i = 0; i < 100; ++i) {
    threads.push_back(std::make_unique<ClosureThread>(ThreadOptions().set_joinable(true),
                                                      "parked", [&] {
                                                        up.fetch_add(1);
                                                        release.WaitForNotification();
                                                      }));
    threads.back()->Start();
  }
  while (up.load() != 100) absl::SleepFor(absl::Milliseconds(1));
  for (auto _ : state) {
    DiscardingWriter writer;
    thread::ThreadStackPrinter printer(&writer, state.range(0) != 0, false);
    thread::ThreadDumpOptions options;
    options.printer = &printer;
    options.timeout_ms = 5000;
    benchmark::DoNotOptimize(thread::DumpAllThreads(options, nullptr));
  }
  release.Notify();
  for (auto& thread : threads) thread->Join();
}
BENCHMARK(BM_DumpAllThreads100)->ArgNames({"raw"})->Arg(1)->Arg(0)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

absl::Mutex g_contended;
int64_t g_counter = 0;

// Argument: --synch_profile_period. Four threads take one mutex by turns.
void BM_ContendedMutex(benchmark::State& state) {
  if (state.thread_index() == 0) {
    absl::SetFlag(&FLAGS_synch_profile_period, static_cast<int32_t>(state.range(0)));
  }
  for (auto _ : state) {
    absl::MutexLock lock(&g_contended);
    benchmark::DoNotOptimize(++g_counter);
  }
  if (state.thread_index() == 0) absl::SetFlag(&FLAGS_synch_profile_period, 100);
}
BENCHMARK(BM_ContendedMutex)->ArgNames({"period"})->Arg(0)->Arg(100)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char dir[] = "/tmp/thread_watch_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string log_dir = std::string("--log_dir=") + dir;
  std::vector<char*> args(argv, argv + argc);
  args.push_back(log_dir.data());
  args.push_back(nullptr);
  int count = argc + 1;
  char** pointer = args.data();
  FLAGS_disable_threaded_logging = true;
  InitQuorix(argv[0], &count, &pointer, /*remove_flags=*/true);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
