// The blocking hooks of the mutex library.
//
// synch_bench (with the runtime's hooks):
//   BM_SemaphoreRoundTrip  a post and a wait each way between two threads
//                          through the hooks, against
//   BM_FutexRoundTrip      the same protocol on two raw futex words.
//   BM_MutexUncontended, BM_MutexContended/threads:2 and /threads:8
//   BM_SleepFor1ms         SleepFor(1 ms), with the overshoot as a counter,
//                          against BM_Nanosleep1ms.
//   BM_ContextCurrent, BM_WithContextEnterExit
// synch_nohooks_bench is this file built without the hooks (absl's own serve
// the mutexes): the mutex cases only, to run beside synch_bench:
//   build-bench/bench/synch_bench; build-bench/bench/synch_nohooks_bench
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "absl/synchronization/mutex.h"
#include "benchmark/benchmark.h"

#if !defined(QUORIX_SYNCH_BENCH_WITHOUT_HOOKS)
#include "absl/base/internal/thread_identity.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "absl/synchronization/internal/kernel_timeout.h"
#include "absl/synchronization/internal/per_thread_sem.h"
#include "absl/time/clock.h"
#include "base/context.h"
#include "base/sleep.h"
#endif

namespace {

void BM_MutexUncontended(benchmark::State& state) {
  absl::Mutex mu;
  int64_t value = 0;
  for (auto _ : state) {
    absl::MutexLock lock(&mu);
    benchmark::DoNotOptimize(++value);
  }
}
BENCHMARK(BM_MutexUncontended);

absl::Mutex g_contended;
int64_t g_contended_value = 0;

void BM_MutexContended(benchmark::State& state) {
  for (auto _ : state) {
    absl::MutexLock lock(&g_contended);
    benchmark::DoNotOptimize(++g_contended_value);
  }
}
BENCHMARK(BM_MutexContended)->Threads(2)->Threads(8)->UseRealTime();

#if !defined(QUORIX_SYNCH_BENCH_WITHOUT_HOOKS)

using absl::base_internal::ThreadIdentity;
using absl::synchronization_internal::KernelTimeout;

void Post(ThreadIdentity* identity) {
  ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemPost)(identity);
}
void Wait() { ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemWait)(KernelTimeout::Never()); }

void BM_SemaphoreRoundTrip(benchmark::State& state) {
  ThreadIdentity* self = absl::synchronization_internal::GetOrCreateCurrentThreadIdentity();
  std::atomic<ThreadIdentity*> partner{nullptr};
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    partner.store(absl::synchronization_internal::GetOrCreateCurrentThreadIdentity());
    while (true) {
      Wait();
      if (stop.load(std::memory_order_relaxed)) return;
      Post(self);
    }
  });
  while (partner.load() == nullptr) std::this_thread::yield();
  ThreadIdentity* other = partner.load();
  for (auto _ : state) {
    Post(other);
    Wait();
  }
  stop.store(true);
  Post(other);
  echo.join();
}
BENCHMARK(BM_SemaphoreRoundTrip)->UseRealTime();

// The futex waiter's protocol on a plain word: a post adds 1 and wakes when
// it found 0; a wait takes 1 or sleeps while the word is 0.
class FutexSemaphore {
 public:
  void Post() {
    if (word_.fetch_add(1, std::memory_order_release) == 0) {
      syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }
  void Wait() {
    while (true) {
      int32_t value = word_.load(std::memory_order_relaxed);
      while (value > 0) {
        if (word_.compare_exchange_weak(value, value - 1, std::memory_order_acquire)) return;
      }
      syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
  }

 private:
  std::atomic<int32_t> word_{0};
};

void BM_FutexRoundTrip(benchmark::State& state) {
  FutexSemaphore mine;
  FutexSemaphore theirs;
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (true) {
      theirs.Wait();
      if (stop.load(std::memory_order_relaxed)) return;
      mine.Post();
    }
  });
  for (auto _ : state) {
    theirs.Post();
    mine.Wait();
  }
  stop.store(true);
  theirs.Post();
  echo.join();
}
BENCHMARK(BM_FutexRoundTrip)->UseRealTime();

int64_t NowNanos() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

template <typename Sleep>
void SleepOneMillisecond(benchmark::State& state, Sleep sleep) {
  int64_t overshoot = 0;
  for (auto _ : state) {
    const int64_t start = NowNanos();
    sleep();
    overshoot += NowNanos() - start - 1000000;
  }
  state.counters["overshoot_us"] =
      benchmark::Counter(static_cast<double>(overshoot) / 1000, benchmark::Counter::kAvgIterations);
}

void BM_SleepFor1ms(benchmark::State& state) {
  SleepOneMillisecond(state, [] { ::SleepFor(absl::Milliseconds(1)); });
}
BENCHMARK(BM_SleepFor1ms)->UseRealTime();

void BM_Nanosleep1ms(benchmark::State& state) {
  SleepOneMillisecond(state, [] {
    struct timespec span = {0, 1000000};
    nanosleep(&span, nullptr);
  });
}
BENCHMARK(BM_Nanosleep1ms)->UseRealTime();

void BM_ContextCurrent(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::Context::Current());
}
BENCHMARK(BM_ContextCurrent);

void BM_WithContextEnterExit(benchmark::State& state) {
  base::Context::Current();
  for (auto _ : state) {
    base::WithContext scope{base::Context()};
    benchmark::DoNotOptimize(base::Context::CurrentOrNull());
  }
}
BENCHMARK(BM_WithContextEnterExit);

#endif  // !QUORIX_SYNCH_BENCH_WITHOUT_HOOKS

}  // namespace

BENCHMARK_MAIN();
