// What ThreadSanitizer programs are shown of Debian's absl::Mutex
// (cmake/tsan_absl_sync.cc): a waiter's Condition reads state that the
// mutex guards, and absl evaluates it on whichever thread holds the mutex
// at the time (the waiter, or a thread that unlocks and evaluates its
// waiters' conditions for them) while writers change that state under the
// mutex. Built as a "tsan" program only: a race the shim failed to order
// ends it with ThreadSanitizer's report.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace {

struct Counter {
  absl::Mutex mu;
  int value ABSL_GUARDED_BY(mu) = 0;
};

// One way of waiting for a condition: it returns with `mu` held, in the
// mode `unlock` gives back.
struct WaitKind {
  std::string name;
  std::function<void(absl::Mutex*, const absl::Condition&)> wait;
  bool reader;
};

const absl::Duration kLong = absl::Seconds(60);

std::vector<WaitKind> WaitKinds() {
  return {
      {"LockWhen", [](absl::Mutex* mu, const absl::Condition& c) { mu->LockWhen(c); }, false},
      {"LockWhenWithTimeout",
       [](absl::Mutex* mu, const absl::Condition& c) { mu->LockWhenWithTimeout(c, kLong); },
       false},
      {"LockWhenWithDeadline",
       [](absl::Mutex* mu, const absl::Condition& c) {
         mu->LockWhenWithDeadline(c, absl::Now() + kLong);
       },
       false},
      {"ReaderLockWhen",
       [](absl::Mutex* mu, const absl::Condition& c) { mu->ReaderLockWhen(c); }, true},
      {"ReaderLockWhenWithTimeout",
       [](absl::Mutex* mu, const absl::Condition& c) { mu->ReaderLockWhenWithTimeout(c, kLong); },
       true},
      {"ReaderLockWhenWithDeadline",
       [](absl::Mutex* mu, const absl::Condition& c) {
         mu->ReaderLockWhenWithDeadline(c, absl::Now() + kLong);
       },
       true},
      {"Await",
       [](absl::Mutex* mu, const absl::Condition& c) {
         mu->Lock();
         mu->Await(c);
       },
       false},
      {"AwaitWithTimeout",
       [](absl::Mutex* mu, const absl::Condition& c) {
         mu->Lock();
         mu->AwaitWithTimeout(c, kLong);
       },
       false},
      {"AwaitWithDeadline",
       [](absl::Mutex* mu, const absl::Condition& c) {
         mu->Lock();
         mu->AwaitWithDeadline(c, absl::Now() + kLong);
       },
       false},
  };
}

// Each waiter waits for the counter to reach a target of its own, through a
// condition whose captures live on the waiter's stack; writers count up to
// the last target one locked increment at a time. Every waiter must see
// its target reached, and ThreadSanitizer must report nothing.
TEST(AbslSyncTsanTest, ConditionsReadGuardedStateOnEveryThread) {
  constexpr int kWaiters = 4;
  constexpr int kWriters = 3;
  constexpr int kIncrements = 400;
  constexpr int kRounds = 5;
  for (const WaitKind& kind : WaitKinds()) {
    SCOPED_TRACE(kind.name);
    for (int round = 0; round < kRounds; ++round) {
      Counter counter;
      std::vector<int> seen(kWaiters, -1);
      std::vector<std::thread> threads;
      for (int w = 0; w < kWaiters; ++w) {
        threads.emplace_back([&, w] {
          const int target = (w + 1) * kWriters * kIncrements / kWaiters;
          const auto reached = [&counter, target]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(counter.mu) {
            return counter.value >= target;
          };
          kind.wait(&counter.mu, absl::Condition(&reached));
          seen[w] = counter.value >= target ? 1 : 0;
          if (kind.reader) {
            counter.mu.ReaderUnlock();
          } else {
            counter.mu.Unlock();
          }
        });
      }
      for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&counter] {
          for (int i = 0; i < kIncrements; ++i) {
            absl::MutexLock lock(&counter.mu);
            ++counter.value;
          }
        });
      }
      for (std::thread& t : threads) t.join();
      for (int w = 0; w < kWaiters; ++w) EXPECT_EQ(seen[w], 1) << "waiter " << w;
    }
  }
}

}  // namespace
