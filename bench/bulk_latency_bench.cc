// BulkStat on a slow file system: the case the bulk runner exists for.
//
// The benchmark registers a file system of its own, "latency-file", under
// the path prefix "/latency/": every operation waits a fixed latency
// (--latency_file_ms, 1 ms by default) before it answers, as a remote file
// system would, and a stat answers for every name (a regular file of 4096
// bytes). The wait is a sleep, so a fiber that runs it gives its scheduling
// slot away meanwhile.
//
// - BM_BulkStatLatency: FileFactory::BulkStat of 10,000 names under
//   "/latency/" with the runner's default parallelism, against a plain loop
//   of the factory's Stat over the same names, both in the same iteration.
//   bulk_ms and loop_ms are the times of one pass; speedup = loop time /
//   BulkStat time (target >= 50: the loop takes some 10 s, 100 items in
//   flight can take 0.1 s). threads_ms: the same stats spread over 100
//   plain kernel threads that take the next name from a shared counter,
//   with no fiber tree and no CPU slots between them: what this machine
//   gives 100 blocking calls in flight at all; threads_speedup = loop time
//   / threads time. The runner's workers are fibers sharing the caller's
//   fiber tree's CPU slots (--fiber_scheduler_default_slots, 1 by default),
//   so every item that ends its wait takes the slot in turn; run with more
//   slots to see what the slots cost.
// - slot_ms: the same stats on 100 plain kernel threads that share one CPU
//   slot the way the runner's workers share the default one: a thread gives
//   the slot up for its call and takes it back after, waiting in FIFO order
//   on a futex word of its own, and the giver hands the slot to the first
//   waiter with a futex wake. No fibers, no runner, no offload: what one
//   slot handed between threads that sleep costs on this machine without
//   the fibers' and the runner's own work, the floor of the runner's figure
//   at one slot. slot_speedup = loop time / slot time; slot_wakes =
//   hand-offs to a parked thread per pass. (The runner, at one slot, makes
//   about one per item: its items queue for the slot and park, and each
//   hand-off waits out the wake-up of a parked thread.)
//
// BulkStat of 10,000 files on tmpfs against a stat(2) loop is
// localfile_bench's BM_BulkStat/0.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/flags/flag.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "base/quorixinit.h"
#include "bench/bench_util.h"
#include "benchmark/benchmark.h"
#include "file/base/file.h"
#include "file/base/filestat.h"
#include "file/base/fileops.h"

ABSL_FLAG(int32_t, latency_file_ms, 1,
          "How long every operation of the benchmark's latency-file system waits, in ms.");

namespace {

constexpr char kFactoryName[] = "latency-file";
constexpr char kPrefixWord[] = "latency";

// Every operation sleeps the latency, then answers: a stat succeeds for any
// path, everything else is UNIMPLEMENTED. Stateless, so thread-safe.
class LatencyFileFactory : public file::FileFactoryBase {
 public:
  using file::FileFactoryBase::Open;
  using file::FileFactoryBase::Stat;

  absl::Status Open(absl::string_view path, absl::string_view /*mode*/, File** f,
                    const file::Options& /*options*/) override {
    Wait();
    *f = nullptr;
    return absl::UnimplementedError(absl::StrCat("latency-file opens nothing: ", path));
  }

  absl::Status Stat(absl::string_view /*path*/, FileStat* stat,
                    const file::Options& /*options*/) override {
    Wait();
    stat->length = 4096;
    stat->mtime = 1700000000;
    stat->mode = 0100644;
    return absl::OkStatus();
  }

  absl::Status Stat(absl::string_view path, tech::file::StatProto* stat,
                    const file::Options& options) override {
    FileStat record;
    absl::Status status = Stat(path, &record, options);
    if (status.ok()) FileStatToStatProto(record, stat);
    return status;
  }

 private:
  static void Wait() { absl::SleepFor(absl::Milliseconds(absl::GetFlag(FLAGS_latency_file_ms))); }
};

// One CPU slot shared by plain threads. A thread that finds the slot taken
// queues and parks on its own word (-1) until the holder, giving the slot
// up, pops it and raises the word (0) with a futex wake: the state-word
// hand-off of the default fiber domain, in its plainest form.
class ThreadSlot {
 public:
  void Acquire(std::atomic<int32_t>* word) {
    {
      absl::MutexLock lock(&mu_);
      if (free_) {
        free_ = false;
        return;
      }
      word->store(-1, std::memory_order_relaxed);
      waiters_.push_back(word);
    }
    while (word->load(std::memory_order_acquire) < 0) {
      syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, -1, nullptr, nullptr, 0);
    }
  }

  void Release() {
    std::atomic<int32_t>* next;
    {
      absl::MutexLock lock(&mu_);
      if (waiters_.empty()) {
        free_ = true;
        return;
      }
      next = waiters_.front();
      waiters_.pop_front();
    }
    ++wakes_;
    next->store(0, std::memory_order_release);
    syscall(SYS_futex, next, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  // Hand-offs to a queued thread so far. Read once the threads are joined.
  int64_t wakes() const { return wakes_.load(std::memory_order_relaxed); }

 private:
  absl::Mutex mu_;
  bool free_ ABSL_GUARDED_BY(mu_) = true;
  std::deque<std::atomic<int32_t>*> waiters_ ABSL_GUARDED_BY(mu_);
  std::atomic<int64_t> wakes_{0};
};

void BM_BulkStatLatency(benchmark::State& state) {
  constexpr int kNames = 10000;
  std::vector<std::string> names;
  names.reserve(kNames);
  for (int i = 0; i < kNames; ++i) names.push_back(absl::StrCat("/", kPrefixWord, "/f", i));
  const std::vector<std::string_view> paths(names.begin(), names.end());
  FileFactory* factory = nullptr;
  CHECK_OK(file::FindFactoryOrLocal(names[0], &factory, file::Defaults()));
  CHECK(factory != file::FindLocalFactory()) << "the latency file system is not registered";
  std::vector<absl::Status> statuses;
  std::vector<FileStat> stats;
  constexpr int kThreads = 100;
  double seconds[4] = {0, 0, 0, 0};
  int64_t slot_wakes = 0;
  for (auto _ : state) {
    bench::Clock::time_point start = bench::Clock::now();
    CHECK_OK(factory->BulkStat(paths, &statuses, &stats, file::Defaults()));
    seconds[0] += bench::SecondsSince(start);
    CHECK_EQ(stats[kNames - 1].length, 4096);
    start = bench::Clock::now();
    FileStat record;
    for (const std::string& name : names) CHECK_OK(factory->Stat(name, &record, file::Defaults()));
    seconds[1] += bench::SecondsSince(start);
    start = bench::Clock::now();
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        FileStat record;
        for (int i; (i = next.fetch_add(1, std::memory_order_relaxed)) < kNames;) {
          CHECK_OK(factory->Stat(names[i], &record, file::Defaults()));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    seconds[2] += bench::SecondsSince(start);
    start = bench::Clock::now();
    next.store(0);
    threads.clear();
    ThreadSlot slot;
    // Outlive the threads: a giver may still be in its wake of a word
    // whose thread has seen the hand-off and ended.
    std::vector<std::atomic<int32_t>> words(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, word = &words[t]] {
        FileStat record;
        slot.Acquire(word);
        for (int i; (i = next.fetch_add(1, std::memory_order_relaxed)) < kNames;) {
          slot.Release();
          CHECK_OK(factory->Stat(names[i], &record, file::Defaults()));
          slot.Acquire(word);
        }
        slot.Release();
      });
    }
    for (std::thread& thread : threads) thread.join();
    seconds[3] += bench::SecondsSince(start);
    slot_wakes += slot.wakes();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bulk_ms"] = seconds[0] / n * 1e3;
  state.counters["loop_ms"] = seconds[1] / n * 1e3;
  state.counters["threads_ms"] = seconds[2] / n * 1e3;
  state.counters["speedup"] = seconds[1] / seconds[0];
  state.counters["threads_speedup"] = seconds[1] / seconds[2];
  state.counters["slot_ms"] = seconds[3] / n * 1e3;
  state.counters["slot_speedup"] = seconds[1] / seconds[3];
  state.counters["slot_wakes"] = static_cast<double>(slot_wakes) / n;
  state.SetLabel(absl::StrCat(absl::GetFlag(FLAGS_latency_file_ms), " ms a call"));
}
BENCHMARK(BM_BulkStatLatency)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

// Registered like any back end, with a prefix word of its own so that
// "/latency/..." paths reach it.
REGISTER_MODULE_INITIALIZER(latency_file, {
  static auto* const factory = new LatencyFileFactory;
  FileFactory::RegisterFactory(factory, kFactoryName);
  file::internal::AddPrefixWordForTesting(kPrefixWord, kFactoryName, "//bench:latency_file");
});
