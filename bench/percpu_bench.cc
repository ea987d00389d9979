// Per-CPU operations and read-copy-update, against their baselines.
//
//   BM_PercpuAdd            a per-CPU counter add (rseq critical section; run
//                           with KALVORN_API_DISABLE_RESTARTABLE_SEQUENCES=1
//                           for the lock-word fallback), against
//   BM_SharedAtomicAdd      one std::atomic fetch-add shared by all threads,
//   BM_ShardedAtomicAdd     fetch-adds on cache-line shards picked by
//                           sched_getcpu();
//                           each at 1, 2 and 8 threads.
//   BM_RcuReadSection       ReadLock + ReadUnlock, against
//   BM_AbslReaderLock       absl::ReaderMutexLock and
//   BM_SharedMutexShared    std::shared_lock on a std::shared_mutex.
//   BM_RcuDefer             Defer of a no-op (throughput).
//   BM_RcuGracePeriod       Defer until its callback ran (latency).
//   BM_FenceMembarrier      percpu::FenceAllCpus (membarrier), against
//   BM_FenceAffinityWalk    percpu::FenceCpusByAffinity.
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "absl/synchronization/mutex.h"
#include "base/percpu.h"
#include "benchmark/benchmark.h"
#include "kalvorn/api/base/rcu.h"

namespace {

void BM_PercpuAdd(benchmark::State& state) {
  // The handle is a function-local static, so it is allocated once, on the first call. C++ runs
  // that initialisation only once even when several benchmark threads enter together. Every thread
  // and every thread count therefore adds to the same counter.
  static const percpu::Handle handle = percpu::HandleAlloc();
  // Every benchmark thread calls this before its first Add, which keeps registration out of the
  // timed loop.
  percpu::RegisterCurrentThread();
  for (auto _ : state) percpu::Add(handle, 1);
  // Records which path the adds took, so that a run made with the fallback (see the header) can be
  // told apart in the output. The value is 1 when IsFast() reports true and 0 otherwise.
  state.counters["rseq"] = percpu::IsFast() ? 1 : 0;
}
// Each Threads(n) registers a separate run. UseRealTime reports wall-clock time rather than
// per-thread CPU time, so waiting on contended lines shows in the result.
BENCHMARK(BM_PercpuAdd)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_SharedAtomicAdd(benchmark::State& state) {
  static std::atomic<int64_t> counter{0};
  // Relaxed order is enough because only the increment is measured and nothing reads the counter.
  for (auto _ : state) counter.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_SharedAtomicAdd)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// The 64-byte alignment gives each shard a cache line of its own, so adds to different shards
// never share a line.
struct alignas(64) Shard {
  std::atomic<int64_t> value{0};
};

void BM_ShardedAtomicAdd(benchmark::State& state) {
  static Shard shards[256];
  for (auto _ : state) {
    // The CPU is read on every iteration because the thread may migrate. The add is atomic, so a
    // move between the read and the add only means sharing a line with another thread; no count is
    // lost.
    const int cpu = sched_getcpu();
    // CPU numbers of 256 and above wrap: CPU 300 lands on shard 44. A failed sched_getcpu()
    // returns -1, which casts to 4294967295 and lands on shard 255.
    shards[static_cast<unsigned>(cpu) % 256].value.fetch_add(1, std::memory_order_relaxed);
  }
}
BENCHMARK(BM_ShardedAtomicAdd)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

rcu::Domain& BenchDomain() {
  // The domain is heap-allocated and never freed, so one instance serves every RCU benchmark and
  // no destructor runs at exit.
  static rcu::Domain* const domain = new rcu::Domain;
  return *domain;
}

void BM_RcuReadSection(benchmark::State& state) {
  rcu::Domain& domain = BenchDomain();
  for (auto _ : state) {
    // The token returned by ReadLock must be handed back to ReadUnlock. ClobberMemory acts as a
    // compiler memory barrier inside the section, so the empty section is not optimised away.
    rcu::Domain::ReaderToken token = domain.ReadLock();
    benchmark::ClobberMemory();
    domain.ReadUnlock(token);
  }
}
BENCHMARK(BM_RcuReadSection)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_AbslReaderLock(benchmark::State& state) {
  // One static mutex is shared by every thread, so all readers contend on the same lock, as they
  // do in the RCU and shared_mutex runs.
  static absl::Mutex mu;
  for (auto _ : state) {
    absl::ReaderMutexLock lock(&mu);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AbslReaderLock)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_SharedMutexShared(benchmark::State& state) {
  static std::shared_mutex mu;
  for (auto _ : state) {
    std::shared_lock<std::shared_mutex> lock(mu);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SharedMutexShared)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void StartCleanup() {
  // The lambda runs once per process, however many benchmarks call StartCleanup. EnableCleanup
  // runs before RunModuleInitializer.
  static const bool started = [] {
    rcu::Domain::EnableCleanup();
    rcu::RunModuleInitializer();
    return true;
  }();
  (void)started;
}

void BM_RcuDefer(benchmark::State& state) {
  StartCleanup();
  rcu::Domain& domain = BenchDomain();
  // This measures only the cost of queuing a deferred callback, not the callback itself. The
  // capture-less lambda converts to a plain function pointer.
  for (auto _ : state) domain.Defer([](void*) {}, nullptr);
}
BENCHMARK(BM_RcuDefer);

void BM_RcuGracePeriod(benchmark::State& state) {
  StartCleanup();
  rcu::Domain& domain = BenchDomain();
  // The callback receives the address of ran through its void* argument.
  std::atomic<int64_t> ran{0};
  int64_t expected = 0;
  for (auto _ : state) {
    domain.Defer([](void* p) { static_cast<std::atomic<int64_t>*>(p)->fetch_add(1); }, &ran);
    // Each iteration waits, yielding the CPU, until ran reaches expected; after 3 iterations the
    // wait ends only at ran == 3. The timing therefore runs from Defer to the end of the callback.
    // Because every callback has finished before the loop exits, none of them touches ran after
    // the function returns.
    ++expected;
    while (ran.load(std::memory_order_acquire) != expected) sched_yield();
  }
}
BENCHMARK(BM_RcuGracePeriod)->UseRealTime();

void BM_FenceMembarrier(benchmark::State& state) {
  // The benchmark is skipped unless RseqState reports membarrier fences. It returns before
  // entering the timed loop.
  if (percpu::RseqState() != percpu::kRseqMembarrierFences) {
    state.SkipWithError("no membarrier fences in this process");
    return;
  }
  for (auto _ : state) percpu::FenceAllCpus();
}
BENCHMARK(BM_FenceMembarrier)->UseRealTime();

void BM_FenceAffinityWalk(benchmark::State& state) {
  for (auto _ : state) percpu::FenceCpusByAffinity();
}
BENCHMARK(BM_FenceAffinityWalk)->UseRealTime();

}  // namespace

// BENCHMARK_MAIN defines main, which runs every registered benchmark.
BENCHMARK_MAIN();
