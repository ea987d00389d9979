#include "util/time/clock.h"

#include <atomic>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"

namespace util {
namespace {

// First in the file, so that these are the process's first calls.
TEST(RealTimeClockTest, ConcurrentFirstCallsAndLaterCallsGiveOneClock) {
  std::vector<Clock*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = GetRealTimeClock(); });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (Clock* c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(GetRealTimeClock(), seen[0]);
  EXPECT_EQ(GetRealTimeClock(), GetRealTimeClock());
}

TEST(RealTimeClockTest, NowIsTheWallClock) {
  const absl::Time before = absl::Now();
  const absl::Time now = GetRealTimeClock()->Now();
  const absl::Time after = absl::Now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(RealTimeClockTest, SleepsLastAtLeastTheirDuration) {
  Clock* clock = GetRealTimeClock();
  absl::Time start = absl::Now();
  clock->Sleep(absl::Milliseconds(20));
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(20));

  start = absl::Now();
  const absl::Time until = start + absl::Milliseconds(20);
  clock->SleepUntil(until);
  EXPECT_GE(absl::Now(), until);
}

// A past time must not be taken as a duration to sleep: ten seconds ago
// would otherwise keep the caller for ten seconds.
TEST(RealTimeClockTest, SleepUntilThePastReturnsAtOnce) {
  Clock* clock = GetRealTimeClock();
  const absl::Time start = absl::Now();
  clock->SleepUntil(start - absl::Seconds(10));
  clock->SleepUntil(absl::InfinitePast());
  clock->Sleep(absl::Seconds(-10));
  EXPECT_LT(absl::Now() - start, absl::Seconds(5));
}

TEST(RealTimeClockTest, AwaitWithDeadline) {
  Clock* clock = GetRealTimeClock();
  absl::Mutex mu;
  bool ready = false;

  // Condition false: waits until the deadline and reports false.
  {
    absl::MutexLock lock(&mu);
    const absl::Time deadline = absl::Now() + absl::Milliseconds(20);
    EXPECT_FALSE(clock->AwaitWithDeadline(&mu, absl::Condition(&ready), deadline));
    EXPECT_GE(absl::Now(), deadline);
  }

  // Condition made true by another thread: no time limit with an infinite
  // deadline, and the mutex is held again on return.
  std::thread setter([&] {
    absl::SleepFor(absl::Milliseconds(10));
    absl::MutexLock lock(&mu);
    ready = true;
  });
  {
    absl::MutexLock lock(&mu);
    EXPECT_TRUE(clock->AwaitWithDeadline(&mu, absl::Condition(&ready), absl::InfiniteFuture()));
    mu.AssertHeld();
    EXPECT_TRUE(ready);
  }
  setter.join();

  // Condition already true: true at once, even with a deadline in the past.
  absl::MutexLock lock(&mu);
  EXPECT_TRUE(clock->AwaitWithDeadline(&mu, absl::Condition(&ready), absl::InfinitePast()));
}

TEST(RealTimeClockDeathTest, DestroyingTheClockIsFatal) {
  EXPECT_DEATH(delete GetRealTimeClock(),
               "clock\\.cc:31\\] RealTimeClock should never be destroyed");
}

}  // namespace
}  // namespace util
