// What ThreadSanitizer programs are shown of Debian's absl
// (cmake/tsan_absl_sync.cc): a waiter's Condition reads state that the
// mutex guards, and absl evaluates it on whichever thread holds the mutex
// at the time (the waiter, or a thread that unlocks and evaluates its
// waiters' conditions for them) while writers change that state under the
// mutex; absl::call_once's waiters read what the call wrote; blocks of the
// low-level allocator carved from pages another thread mapped are fresh
// memory. Built as a "tsan" program only: a race the shim failed to order
// ends it with ThreadSanitizer's report.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/base/internal/low_level_alloc.h"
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

// Threads that call while the call runs wait in the library; each must
// then read what the call wrote, ordered after it.
TEST(AbslSyncTsanTest, CallOnceWaitersReadWhatTheCallWrote) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    absl::once_flag once;
    int value = 0;  // written by the call only, without atomics
    std::vector<int> seen(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        absl::call_once(once, [&value] {
          // Long enough for the other threads to come and wait.
          absl::SleepFor(absl::Milliseconds(30));
          value = 42;
        });
        seen[t] = value;
      });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], 42) << "thread " << t;
  }
}

// Enough function calls to push a thread's earlier events out of
// ThreadSanitizer's history of it: a report against them could then show
// no stack, and no suppression could name the library they came from.
__attribute__((noinline)) void Step(volatile int* sink) { *sink = *sink + 1; }
void OutliveHistory() {
  volatile int sink = 0;
  for (int i = 0; i < (1 << 23); ++i) Step(&sink);
}

// One thread makes an arena's first block, so that the allocator maps the
// arena's pages on it, and then outlives its history; another, ordered
// after it by nothing ThreadSanitizer sees, takes a block carved from the
// same pages and writes it. That is the allocator handing out fresh
// memory, not a race with the mapping thread.
TEST(AbslSyncTsanTest, LowLevelAllocBlocksFromAnotherThreadsPagesAreFresh) {
  using absl::base_internal::LowLevelAlloc;
  constexpr size_t kBlock = 256;
  LowLevelAlloc::Arena* arena = LowLevelAlloc::NewArena(0);
  ASSERT_NE(arena, nullptr);
  void* first = nullptr;
  void* second = nullptr;
  std::atomic<bool> mapped{false};
  std::thread mapper([&] {
    first = LowLevelAlloc::AllocWithArena(kBlock, arena);
    OutliveHistory();
    mapped.store(true, std::memory_order_relaxed);
  });
  std::thread user([&] {
    while (!mapped.load(std::memory_order_relaxed)) std::this_thread::yield();
    second = LowLevelAlloc::AllocWithArena(kBlock, arena);
    // Byte by byte: a memset of known size may be compiled into stores
    // that ThreadSanitizer does not see.
    volatile unsigned char* bytes = static_cast<unsigned char*>(second);
    for (size_t i = 0; i < kBlock; ++i) bytes[i] = 0xab;
  });
  mapper.join();
  user.join();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The second block came from the pages the first thread mapped.
  const uintptr_t a = reinterpret_cast<uintptr_t>(first);
  const uintptr_t b = reinterpret_cast<uintptr_t>(second);
  EXPECT_LT(a < b ? b - a : a - b, uintptr_t{1} << 16);
  EXPECT_EQ(static_cast<unsigned char*>(second)[kBlock - 1], 0xab);
  LowLevelAlloc::Free(first);
  LowLevelAlloc::Free(second);
  EXPECT_TRUE(LowLevelAlloc::DeleteArena(arena));
}

}  // namespace
