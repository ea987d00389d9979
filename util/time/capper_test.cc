#include "util/time/capper.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/time/clock.h"
#include "util/time/fake_clock.h"

namespace util {
namespace {

using ::testing::ElementsAre;

const absl::Time kStart = absl::FromUnixSeconds(1'000'000);

// The capper's spacing of events, computed as the capper is specified to.
absl::Duration IntervalOf(double per_sec) { return absl::Seconds(1.0 / per_sec); }

TEST(CapperTest, RefusesWithinAnIntervalAndRestartsAfterAPause) {
  FakeClock clock(kStart);
  Capper capper(10, absl::ZeroDuration());
  capper.SetClock(&clock);
  const absl::Duration interval = IntervalOf(10);

  EXPECT_TRUE(capper.Allow());  // at the schedule's start
  for (absl::Duration d : {absl::ZeroDuration(), absl::Milliseconds(50), interval - absl::Nanoseconds(1)}) {
    clock.SetTime(kStart + d);
    EXPECT_FALSE(capper.Allow()) << d;
  }
  // A pause of a second: passes at once, and the schedule starts again there.
  const absl::Time resume = kStart + absl::Seconds(1) + interval;
  clock.SetTime(resume);
  EXPECT_TRUE(capper.Allow());
  EXPECT_FALSE(capper.Allow());
  clock.SetTime(resume + interval - absl::Nanoseconds(1));
  EXPECT_FALSE(capper.Allow());
  clock.SetTime(resume + interval);
  EXPECT_TRUE(capper.Allow());
}

// Events at exactly the cadence all pass, and after many of them the next
// slot is still exactly where the cadence puts it.
TEST(CapperTest, ExactCadenceAllPassesWithoutDrift) {
  for (double per_sec : {4.0, 10.0, 1000.0, 3.0}) {
    FakeClock clock(kStart);
    Capper capper(per_sec, absl::ZeroDuration());
    capper.SetClock(&clock);
    const absl::Duration interval = IntervalOf(per_sec);
    constexpr int kEvents = 1000;
    for (int i = 0; i < kEvents; ++i) {
      clock.SetTime(kStart + i * interval);
      ASSERT_TRUE(capper.Allow()) << per_sec << " event " << i;
    }
    clock.SetTime(kStart + kEvents * interval - absl::Nanoseconds(1));
    EXPECT_FALSE(capper.Allow()) << per_sec;
    clock.SetTime(kStart + kEvents * interval);
    EXPECT_TRUE(capper.Allow()) << per_sec;
  }
}

// Late events within interval + slack keep the schedule; later ones restart
// it from their own time.
TEST(CapperTest, LatenessWithinSlackKeepsTheCadence) {
  const absl::Duration interval = IntervalOf(4);  // 250 ms
  const absl::Duration slack = absl::Milliseconds(50);
  struct Case {
    absl::Duration late;        // past the second slot (kStart + interval)
    absl::Time expected_next;  // the third slot
  };
  const Case cases[] = {
      {absl::ZeroDuration(), kStart + 2 * interval},
      {absl::Milliseconds(200), kStart + 2 * interval},
      {interval + slack - absl::Nanoseconds(1), kStart + 2 * interval},
      {interval + slack, kStart + 2 * interval + slack + interval},
      {absl::Seconds(3), kStart + interval + absl::Seconds(3) + interval},
  };
  for (const Case& c : cases) {
    FakeClock clock(kStart);
    Capper capper(4, slack);
    capper.SetClock(&clock);
    ASSERT_TRUE(capper.Allow());
    clock.SetTime(kStart + interval + c.late);
    ASSERT_TRUE(capper.Allow()) << c.late;
    clock.SetTime(c.expected_next - absl::Nanoseconds(1));
    EXPECT_FALSE(capper.Allow()) << c.late;
    clock.SetTime(c.expected_next);
    EXPECT_TRUE(capper.Allow()) << c.late;
  }
}

TEST(CapperTest, SetClockRestartsTheScheduleAtThatClocksNow) {
  FakeClock first(kStart);
  Capper capper(1, absl::ZeroDuration());
  capper.SetClock(&first);
  ASSERT_TRUE(capper.Allow());
  ASSERT_FALSE(capper.Allow());  // next slot: kStart + 1 s

  // A clock far behind the first: without the restart nothing would pass
  // for a day.
  const absl::Time earlier = kStart - absl::Hours(24);
  FakeClock second(earlier);
  capper.SetClock(&second);
  EXPECT_TRUE(capper.Allow());
  EXPECT_FALSE(capper.Allow());
  second.SetTime(earlier + absl::Seconds(1));
  EXPECT_TRUE(capper.Allow());
  EXPECT_EQ(first.reads(), 3);  // the restart and two Allows; none after
}

// The capper starts on the process's real-time clock.
TEST(CapperTest, StartsOnTheRealTimeClock) {
  Capper capper(1, absl::ZeroDuration());
  EXPECT_TRUE(capper.Allow());
  EXPECT_FALSE(capper.Allow());  // the next slot is a real second away
}

TEST(CapperTest, ConcurrentAllowsLetOneEventPassPerSlot) {
  FakeClock clock(kStart);
  Capper capper(8, absl::ZeroDuration());
  capper.SetClock(&clock);
  for (int slot = 0; slot < 3; ++slot) {
    clock.SetTime(kStart + slot * IntervalOf(8));
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) passed += capper.Allow() ? 1 : 0;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), 1) << "slot " << slot;
  }
}

TEST(CapperWaitTest, FirstWaitPassesAtOnce) {
  FakeClock clock(kStart);
  Capper capper(10, absl::ZeroDuration());
  capper.SetClock(&clock);
  EXPECT_TRUE(capper.Wait());
  EXPECT_TRUE(clock.sleeps().empty());
  // ...and sets the next slot an interval on.
  EXPECT_FALSE(capper.Allow());
  clock.SetTime(kStart + IntervalOf(10));
  EXPECT_TRUE(capper.Allow());
}

// A sleep that ends late teaches the capper to sleep ten times the lateness
// less; one that then ends early gives back twice the earliness.
TEST(CapperWaitTest, SleepCorrectionLearnsFromLateAndEarlyWakeUps) {
  const absl::Duration interval = IntervalOf(10);
  const absl::Duration late = absl::Milliseconds(1);
  FakeClock clock(kStart);
  clock.set_sleep_error(late);
  Capper capper(10, absl::ZeroDuration());
  capper.SetClock(&clock);
  ASSERT_TRUE(capper.Wait());  // next = kStart + interval

  // Sleeps the whole interval, wakes 1 ms late: correction 10 ms, and the
  // cadence is kept (next = kStart + 2 intervals).
  ASSERT_TRUE(capper.Wait());
  EXPECT_THAT(clock.sleeps(), ElementsAre(interval));
  EXPECT_EQ(clock.Now(), kStart + interval + late);

  // Remaining interval - 1 ms, less the 10 ms correction; that sleep (1 ms
  // late again) ends 9 ms early, so the correction falls to max(0, 10 - 18)
  // = 0 and the 9 ms left are slept in full, ending 1 ms late once more.
  ASSERT_TRUE(capper.Wait());
  EXPECT_THAT(clock.sleeps(),
              ElementsAre(interval, interval - late - 10 * late, 9 * late));
  EXPECT_EQ(clock.Now(), kStart + 2 * interval + late);

  // Correction 10 ms again; with exact sleeps now, the fourth wait sleeps
  // interval - 1 ms less 10 ms, wakes 10 ms early (correction back to 0) and
  // sleeps the rest.
  clock.set_sleep_error(absl::ZeroDuration());
  ASSERT_TRUE(capper.Wait());
  EXPECT_THAT(clock.sleeps(), ElementsAre(interval, interval - late - 10 * late, 9 * late,
                                          interval - late - 10 * late, 10 * late));
  EXPECT_EQ(clock.Now(), kStart + 3 * interval);
}

// The last 100 microseconds are spun, not slept; the first spin of a call
// scales the correction by 0.9, later spins of the same call do not.
TEST(CapperWaitTest, ShortWaitsSpinAndScaleTheCorrectionOncePerCall) {
  const absl::Duration interval = IntervalOf(10);
  const absl::Duration late = absl::Milliseconds(1);
  FakeClock clock(kStart);
  clock.set_sleep_error(late);
  Capper capper(10, absl::ZeroDuration());
  capper.SetClock(&clock);
  ASSERT_TRUE(capper.Wait());
  ASSERT_TRUE(capper.Wait());  // correction 10 ms, next = kStart + 2 intervals
  clock.set_sleep_error(absl::ZeroDuration());
  const size_t sleeps_before = clock.sleeps().size();

  // 5 ms before the slot: 5 ms - 10 ms is below the spin limit, so the call
  // spins (each clock read moves 10 us) until the slot, without sleeping.
  clock.SetTime(kStart + 2 * interval - absl::Milliseconds(5));
  clock.set_read_step(absl::Microseconds(10));
  const int reads_before = clock.reads();
  ASSERT_TRUE(capper.Wait());
  EXPECT_EQ(clock.sleeps().size(), sleeps_before);
  EXPECT_GE(clock.reads() - reads_before, 500);  // 5 ms of 10 us steps

  // The correction is now 9 ms (10 ms * 0.9, once; scaled on every spin it
  // would be gone): the next wait sleeps what remains to the slot less 9 ms.
  clock.set_read_step(absl::ZeroDuration());
  const absl::Time before = clock.Now();
  ASSERT_TRUE(capper.Wait());
  ASSERT_GT(clock.sleeps().size(), sleeps_before);
  const absl::Duration first_sleep = clock.sleeps()[sleeps_before];
  const absl::Duration expected = (kStart + 3 * interval - before) - absl::Milliseconds(9);
  EXPECT_LE(absl::AbsDuration(first_sleep - expected), absl::Nanoseconds(1))
      << first_sleep << " vs " << expected;
}

TEST(CapperDeathTest, RateNotAboveZeroIsFatal) {
  for (double per_sec : {0.0, -0.0, -1.0, -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_DEATH(Capper(per_sec, absl::ZeroDuration()),
                 "capper\\.cc:40\\] Check failed: per_sec > 0\\.0")
        << per_sec;
  }
}

}  // namespace
}  // namespace util
