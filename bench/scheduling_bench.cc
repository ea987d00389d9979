// The scheduling core against baselines measured in the same run: the
// combining lock against absl::Mutex and absl's spin lock guarding the same
// counter at 1, 2 and 8 threads; a DomainWake + PickNext round trip on the
// scheduler tree; and a pthread-domain hand-off ping-pong between two tasks
// against a raw semaphore ping-pong between two threads.
#include <semaphore.h>

#include <atomic>
#include <thread>

#include "absl/base/internal/spinlock.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/scheduling/combining_lock.h"
#include "base/scheduling/domain.h"
#include "base/scheduling/ordered_scheduler.h"
#include "base/scheduling/testing_domain.h"
#include "base/scheduling/thread_state.h"
#include "benchmark/benchmark.h"
#include "thread/fiber/internal/pthread_domain.h"

namespace {

using base::scheduling::DomainReschedule;
using base::scheduling::DomainWakeupAndDispatch;
using base::scheduling::KernelTimeout;
using base::scheduling::Schedulable;

// ---- One counter under three locks ----

int64_t g_counter = 0;
base::scheduling::CombiningLock g_combining;
absl::Mutex g_mutex;
absl::base_internal::SpinLock g_spin(absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);

void BM_CombiningLock(benchmark::State& state) {
  for (auto _ : state) g_combining.Run([] { ++g_counter; });
}
BENCHMARK(BM_CombiningLock)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_AbslMutex(benchmark::State& state) {
  for (auto _ : state) {
    absl::MutexLock lock(&g_mutex);
    ++g_counter;
  }
}
BENCHMARK(BM_AbslMutex)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_AbslSpinLock(benchmark::State& state) {
  for (auto _ : state) {
    absl::base_internal::SpinLockHolder lock(&g_spin);
    ++g_counter;
  }
}
BENCHMARK(BM_AbslSpinLock)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// ---- The core's wake and pick ----

// A blocked task is woken (its root slot activates and picks it) and blocks
// again (the slot is given back): the path of every hand-over, without the
// domain's parking.
void BM_DomainWakePickRoundTrip(benchmark::State& state) {
  base::scheduling::RecordingDomain domain(1);
  auto* root = new thread::OrderedScheduler(thread::OrderedScheduler::kFifo, &domain);
  Schedulable* task = domain.NewTask(root);
  for (auto _ : state) {
    Schedulable* picked = base::scheduling::DomainWakeup(task);
    benchmark::DoNotOptimize(picked);
    base::scheduling::DomainSwitchFrom(task, /*yield=*/false);
  }
  root->DeleteSchedulable(task);
  root->Release();
}
BENCHMARK(BM_DomainWakePickRoundTrip);

// ---- Ping-pong ----

constexpr int kRounds = 10000;

void RunClosure(void* closure) { (*static_cast<std::function<void()>*>(closure))(); }

// Two tasks of a one-slot pthread domain wake each other and block: every
// turn hands the slot (and the CPU) to the other task's thread.
void BM_PthreadDomainHandOffPingPong(benchmark::State& state) {
  static thread::internal::PthreadDomain* domain = [] {
    auto* d = thread::internal::PthreadDomain::Create("pingpong", 1);
    new thread::OrderedScheduler(thread::OrderedScheduler::kFifo, d);
    return d;
  }();
  for (auto _ : state) {
    std::atomic<Schedulable*> a{nullptr}, b{nullptr};
    std::atomic<int> finished{0};
    std::function<void()> ping = [&] {
      for (int i = 0; i < kRounds; ++i) {
        DomainWakeupAndDispatch(b.load());
        DomainReschedule(false, KernelTimeout::Never());
      }
      finished.fetch_add(1);
    };
    // The first wake-up of `ping` starts `pong`; `pong` blocks one time less
    // and ends with a wake-up, so neither is left blocked or woken late.
    std::function<void()> pong = [&] {
      for (int i = 0; i < kRounds - 1; ++i) {
        DomainWakeupAndDispatch(a.load());
        DomainReschedule(false, KernelTimeout::Never());
      }
      finished.fetch_add(1);
      DomainWakeupAndDispatch(a.load());
    };
    a = domain->CreateSchedulable(domain->root_scheduler(), &RunClosure, &ping);
    b = domain->CreateSchedulable(domain->root_scheduler(), &RunClosure, &pong);
    DomainWakeupAndDispatch(a.load());
    while (finished.load() != 2 || domain->live_threads() != 0) {
      absl::SleepFor(absl::Microseconds(50));
    }
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_PthreadDomainHandOffPingPong)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawSemaphorePingPong(benchmark::State& state) {
  for (auto _ : state) {
    sem_t ping, pong;
    sem_init(&ping, 0, 0);
    sem_init(&pong, 0, 0);
    std::thread other([&] {
      for (int i = 0; i < kRounds; ++i) {
        sem_wait(&pong);
        sem_post(&ping);
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      sem_post(&pong);
      sem_wait(&ping);
    }
    other.join();
    sem_destroy(&ping);
    sem_destroy(&pong);
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_RawSemaphorePingPong)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
