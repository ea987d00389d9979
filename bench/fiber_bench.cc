// Fibers against baselines measured in the same run:
// - ping-pong: one value bounced through two capacity-0 channels between
//   two fibers (BM_FiberChannelPingPong), between two plain threads
//   (BM_ThreadChannelPingPong), and two threads bouncing a raw futex word
//   (BM_RawFutexPingPong); the time per round trip. Run under
//   `perf stat -e context-switches,task-clock` to compare switches.
// - BM_SpawnJoin/<concurrency>: 10,000 closure fibers started under one
//   dynamic fiber and joined, at the default domain's concurrency (the
//   argument; set once per process: run with --benchmark_filter for each);
//   the time per fiber.
// - BM_BlockingReads/<offload>: 16 fibers each doing 100 blocking reads of
//   about 100 µs (a pipe written by a plain thread), with the offload of
//   blocking regions on (1) and off (0); items per second.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "absl/time/clock.h"
#include "base/scheduling/potentially_blocking_region.h"
#include "benchmark/benchmark.h"
#include "thread/fiber/channel.h"
#include "thread/fiber/default_domain.h"
#include "thread/fiber/fiber.h"
#include "thread/fiber/internal/futex_domain.h"

namespace {

using thread::internal::ChannelState;

constexpr int kRounds = 1000;

void BounceThroughChannels(ChannelState<int>* ping, ChannelState<int>* pong) {
  int v = 0;
  for (int i = 0; i < kRounds; ++i) {
    ping->Read(&v);
    pong->Write(v + 1);
  }
}

void BM_FiberChannelPingPong(benchmark::State& state) {
  for (auto _ : state) {
    ChannelState<int> ping(0), pong(0);
    thread::Fiber* group = thread::NewDynamicFiber();
    new thread::Fiber(group, [&] { BounceThroughChannels(&ping, &pong); });
    new thread::Fiber(group, [&] {
      int v = 0;
      for (int i = 0; i < kRounds; ++i) {
        ping.Write(v);
        pong.Read(&v);
      }
    });
    thread::FinishAndJoin(group);
    thread::DeleteFiber(group);
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_FiberChannelPingPong)->UseRealTime();

void BM_ThreadChannelPingPong(benchmark::State& state) {
  for (auto _ : state) {
    ChannelState<int> ping(0), pong(0);
    std::thread other([&] { BounceThroughChannels(&ping, &pong); });
    int v = 0;
    for (int i = 0; i < kRounds; ++i) {
      ping.Write(v);
      pong.Read(&v);
    }
    other.join();
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_ThreadChannelPingPong)->UseRealTime();

// Whose turn: even the main side, odd the other.
void WaitTurn(std::atomic<int32_t>* word, int parity) {
  for (;;) {
    const int32_t v = word->load(std::memory_order_acquire);
    if (v % 2 == parity) return;
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, v, nullptr, nullptr, 0);
  }
}

void BM_RawFutexPingPong(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<int32_t> word{0};
    std::thread other([&] {
      for (int i = 0; i < kRounds; ++i) {
        WaitTurn(&word, 1);
        word.fetch_add(1, std::memory_order_acq_rel);
        syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      WaitTurn(&word, 0);
      word.fetch_add(1, std::memory_order_acq_rel);
      syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    other.join();
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_RawFutexPingPong)->UseRealTime();

void BM_SpawnJoin(benchmark::State& state) {
  static const bool set = [&] {
    FLAGS_fibers_default_domain_concurrency = static_cast<int32_t>(state.range(0));
    return true;
  }();
  (void)set;
  constexpr int kFibers = 10000;
  for (auto _ : state) {
    std::atomic<int> ran{0};
    thread::Fiber* group = thread::NewDynamicFiber();
    for (int i = 0; i < kFibers; ++i) new thread::Fiber(group, [&ran] { ++ran; });
    thread::FinishAndJoin(group);
    thread::DeleteFiber(group);
    benchmark::DoNotOptimize(ran.load());
  }
  state.SetItemsProcessed(state.iterations() * kFibers);
}
BENCHMARK(BM_SpawnJoin)->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BlockingReads(benchmark::State& state) {
  FLAGS_futex_domain_offload_blocking = state.range(0) != 0;
  constexpr int kFibers = 16;
  constexpr int kReads = 100;
  for (auto _ : state) {
    int fds[kFibers][2];
    for (auto& p : fds) {
      if (pipe(p) != 0) state.SkipWithError("pipe");
    }
    std::thread writer([&] {
      // One byte to each pipe every ~100 µs.
      for (int r = 0; r < kReads; ++r) {
        absl::SleepFor(absl::Microseconds(100));
        for (auto& p : fds) {
          const char c = 1;
          (void)write(p[1], &c, 1);
        }
      }
    });
    thread::Fiber* group = thread::NewDynamicFiber();
    for (int f = 0; f < kFibers; ++f) {
      new thread::Fiber(group, [&, f] {
        char c;
        for (int r = 0; r < kReads; ++r) {
          base::scheduling::RunBlocking([&] { return read(fds[f][0], &c, 1); });
        }
      });
    }
    thread::FinishAndJoin(group);
    thread::DeleteFiber(group);
    writer.join();
    for (auto& p : fds) {
      close(p[0]);
      close(p[1]);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFibers * kReads);
  FLAGS_futex_domain_offload_blocking = true;
}
BENCHMARK(BM_BlockingReads)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
