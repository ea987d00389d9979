// Stress of the blocking hooks: mutex and condition-variable ping-pong and
// convoys with 2 to 16 threads, short timed waits, the spin lock in both
// scheduling modes, and the same on the fake kernel's SwitchTo. Each case
// stops at an iteration cap and fails when it runs past a wall-clock guard
// (a lost wake-up shows as a hang). CTest also runs the binary pinned to one
// and to two CPUs.
#include <atomic>
#include <cstdint>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "absl/base/internal/spinlock.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/fresh_process_test_util.h"
#include "base/per_thread_sem.h"
#include "gtest/gtest.h"
#include "kalvorn/api/base/fake_kernel.h"
#include "kalvorn/api/base/kernel_backend.h"

namespace base {
namespace {

// Each case must end well within this; the whole binary runs in about a
// minute on two cores.
constexpr absl::Duration kGuard = absl::Seconds(20);

class Guard {
 public:
  Guard() : deadline_(absl::Now() + kGuard) {}
  bool Expired() const { return absl::Now() > deadline_; }

 private:
  absl::Time deadline_;
};

// Threads take turns in a ring: each waits on a condition variable until the
// turn is its own, then passes it on.
void PingPong(int threads, int rounds) {
  absl::Mutex mu;
  absl::CondVar cv;
  int turn = 0;
  bool expired = false;
  Guard guard;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        absl::MutexLock lock(&mu);
        while (turn % threads != t && !expired) {
          cv.WaitWithTimeout(&mu, absl::Milliseconds(100));
          if (guard.Expired()) expired = true;
        }
        if (expired) {
          cv.SignalAll();
          return;
        }
        ++turn;
        cv.SignalAll();
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_FALSE(expired) << threads << " threads: " << turn << " turns before the guard";
  EXPECT_EQ(turn, threads * rounds);
}

TEST(SynchStressTest, CondVarPingPong) {
  for (int threads : {2, 3, 4, 8, 16}) PingPong(threads, 8000 / threads);
}

// Every thread takes one mutex over and over.
void Convoy(int threads, int rounds) {
  absl::Mutex mu;
  int64_t counter = 0;
  Guard guard;
  std::atomic<bool> expired{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int r = 0; r < rounds && !expired.load(std::memory_order_relaxed); ++r) {
        absl::MutexLock lock(&mu);
        ++counter;
        if ((r & 1023) == 0 && guard.Expired()) expired.store(true);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_FALSE(expired.load()) << threads << " threads";
  EXPECT_EQ(counter, int64_t{threads} * rounds);
}

TEST(SynchStressTest, MutexConvoy) {
  for (int threads : {2, 4, 8, 16}) Convoy(threads, 40000 / threads);
}

// Consumers wait with time-outs of 0 to 100 microseconds for items that
// producers hand over; every item arrives (no wake-up is lost) and no wait
// outlives the guard.
TEST(SynchStressTest, ShortTimedWaitsLoseNoWakeUp) {
  constexpr int kProducers = 2;
  constexpr int kConsumers = 4;
  constexpr int kItems = 20000;
  absl::Mutex mu;
  absl::CondVar cv;
  std::deque<int> queue;
  int produced = 0;
  int consumed = 0;
  std::atomic<bool> expired{false};
  Guard guard;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < kItems / kProducers; ++i) {
        absl::MutexLock lock(&mu);
        queue.push_back(i);
        ++produced;
        cv.Signal();
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      std::minstd_rand random(c);
      absl::MutexLock lock(&mu);
      while (consumed < kItems) {
        if (queue.empty()) {
          cv.WaitWithTimeout(&mu, absl::Microseconds(random() % 101));
          if (guard.Expired()) {
            expired.store(true);
            cv.SignalAll();
            return;
          }
          continue;
        }
        queue.pop_front();
        if (++consumed == kItems) cv.SignalAll();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(expired.load());
  EXPECT_EQ(produced, kItems);
  EXPECT_EQ(consumed, kItems);
}

void SpinLockCounter(absl::base_internal::SchedulingMode mode) {
  absl::base_internal::SpinLock lock(mode);
  int64_t counter = 0;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        absl::base_internal::SpinLockHolder holder(&lock);
        ++counter;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
}

TEST(SynchStressTest, SpinLockInBothModes) {
  SpinLockCounter(absl::base_internal::SCHEDULE_KERNEL_ONLY);
  SpinLockCounter(absl::base_internal::SCHEDULE_COOPERATIVE_AND_KERNEL);
}

// The same ping-pong and convoy with 8 threads on the fake kernel's
// SwitchTo semaphore.
TEST(SynchStressTest, SwitchToSemaphoreUnderEightThreads) {
  EXPECT_PASSES_IN_FRESH_PROCESS({
    auto* fake = new kalvorn::FakeKernel;
    fake->SetVersion(0, 0, 0);
    fake->SetVersion(1, 1, 6);
    fake->SetVersion(2, 0, 0);
    kalvorn::SetKernelBackendForTesting(fake);
    ASSERT_TRUE(PerThreadSemUsesSwitchTo());
    PingPong(8, 1000);
    Convoy(8, 5000);
    EXPECT_GT(fake->ResumeCount(), 0);
  });
}

}  // namespace
}  // namespace base
