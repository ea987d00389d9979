#include "file/bandwidthlimit/ratelimit.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "file/bandwidthlimit/copy_flags.h"
#include "file/bandwidthlimit/fake_cycle_counter.h"
#include "gtest/gtest.h"
#include "util/time/fake_clock.h"

namespace file::bandwidthlimit {
namespace {

constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

// A fake time (moved by the test and by sleeps) and a cycle counter that
// follows it.
struct FakeTime {
  static constexpr absl::Time kStart = absl::FromUnixSeconds(1'700'000'000);
  util::FakeClock clock{kStart};
  FakeCycleCounter cycles{&clock, kStart};
};

TEST(RateLimitTest, CurrentBandwidthFromFlagAndRate) {
  struct Case {
    int64_t flag_kbps;
    int64_t rate;
    int64_t want;
  };
  const Case cases[] = {{500, 0, 512'000}, {500, 100'000, 100'000}, {0, 0, kUnlimited}};
  absl::FlagSaver saver;
  for (const Case& c : cases) {
    absl::SetFlag(&FLAGS_copy_bwlimit, c.flag_kbps);
    RateLimit limit(c.rate, RateLimit::kSinceLast, false);
    EXPECT_EQ(limit.CurrentBandwidth(), c.want) << c.flag_kbps << " KB/s, rate " << c.rate;
  }
}

TEST(RateLimitTest, UnlimitedNeverSleepsAndComputeDelayReadsNoClock) {
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_copy_bwlimit, 0);
  FakeTime fake;
  util::FakeClock& clock = fake.clock;
  RateLimit limit(0, RateLimit::kSinceLast, false, &clock, &fake.cycles);
  const int now_calls = clock.reads();
  EXPECT_EQ(limit.ComputeDelay(1 << 30), 0);
  EXPECT_EQ(limit.ComputeDelay(-1), 0);  // the delta is not checked when unlimited
  EXPECT_EQ(clock.reads(), now_calls);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limit.Throttle(int64_t{1} << 40), 0);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(RateLimitTest, SinceLastPacesEachCallAgainstTheTimeSinceThePrevious) {
  FakeTime fake;
  util::FakeClock& clock = fake.clock;
  RateLimit limit(512'000, RateLimit::kSinceLast, false, &clock, &fake.cycles);
  EXPECT_EQ(limit.Throttle(512'000), 0);  // the first call starts the clock
  EXPECT_TRUE(clock.sleeps().empty());
  clock.Advance(absl::Milliseconds(200));
  EXPECT_DOUBLE_EQ(limit.ComputeDelay(512'000), 0.8);
  EXPECT_DOUBLE_EQ(limit.Throttle(512'000), 0.8);
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_EQ(clock.sleeps()[0], absl::Milliseconds(800));
  // A late call owes nothing and is not credited for the stall.
  clock.Advance(absl::Seconds(5));
  EXPECT_EQ(limit.Throttle(512'000), 0);
  EXPECT_DOUBLE_EQ(limit.Throttle(256'000), 0.5);
}

TEST(RateLimitTest, CumulativeCountsTheFirstCallTwice) {
  FakeTime fake;
  util::FakeClock& clock = fake.clock;
  RateLimit doubled(1000, RateLimit::kCumulative, false, &clock, &fake.cycles);
  EXPECT_EQ(doubled.Throttle(1000), 0);
  EXPECT_DOUBLE_EQ(doubled.ComputeDelay(0), 2.0);  // 2 x 1000 bytes, no time passed

  RateLimit opened(1000, RateLimit::kCumulative, false, &clock, &fake.cycles);
  EXPECT_EQ(opened.Throttle(0), 0);
  EXPECT_DOUBLE_EQ(opened.Throttle(1000), 1.0);
  // The total (1000) is now paced against the second that passed.
  EXPECT_EQ(opened.ComputeDelay(0), 0);
  clock.Advance(absl::Milliseconds(500));
  EXPECT_DOUBLE_EQ(opened.ComputeDelay(1000), 0.5);  // 2000 bytes, 1.5 s
}

TEST(RateLimitTest, DelaysRoundToWholeMilliseconds) {
  struct Case {
    int64_t bytes;  // at 1,000,000 bytes per second: 1000 bytes per ms
    int64_t slept_ms;
  };
  const Case cases[] = {{0, 0}, {400, 0}, {499, 0}, {500, 1}, {1499, 1}, {1500, 2}, {250'000, 250}};
  for (const Case& c : cases) {
    FakeTime fake;
  util::FakeClock& clock = fake.clock;
    RateLimit limit(1'000'000, RateLimit::kSinceLast, false, &clock, &fake.cycles);
    limit.Throttle(0);
    EXPECT_DOUBLE_EQ(limit.Throttle(c.bytes), c.bytes / 1e6) << c.bytes;
    const std::vector<absl::Duration> want =
        c.slept_ms > 0 ? std::vector<absl::Duration>{absl::Milliseconds(c.slept_ms)}
                       : std::vector<absl::Duration>{};
    EXPECT_EQ(clock.sleeps(), want) << c.bytes;
  }
}

TEST(RateLimitTest, SleepErrorAverageCorrectsOversleeping) {
  FakeTime fake;
  util::FakeClock& clock = fake.clock;
  clock.set_sleep_error(absl::Milliseconds(4));
  RateLimit limit(1000, RateLimit::kSinceLast, false, &clock, &fake.cycles);
  limit.Throttle(0);
  // 100 bytes at 1000 B/s: 100 ms each. Every sleep takes 4 ms longer than
  // asked; the average takes weight 1/4 of each new error.
  double average = 0;
  double asked_ms = 100;
  for (int i = 0; i < 6; ++i) {
    EXPECT_DOUBLE_EQ(limit.Throttle(100), asked_ms / 1000) << i;
    ASSERT_EQ(clock.sleeps().size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(clock.sleeps().back(), absl::Milliseconds(static_cast<int64_t>(asked_ms + 0.5)));
    const double slept_ms = static_cast<int64_t>(asked_ms + 0.5) + 4;
    average = ((slept_ms - asked_ms) + 3 * average) * 0.25;
    EXPECT_NEAR(limit.accumulated_sleep_error_ms(), average, 1e-9) << i;
    asked_ms = 100 - average;
  }
  EXPECT_GT(average, 3.0);  // converging on the 4 ms the clock oversleeps
}

TEST(RateLimitTest, CounterBelowTwoTimesTheSleepAsZero) {
  FakeTime fake;
  util::FakeClock& clock = fake.clock;
  fake.cycles.base = 1;  // halved, the first reading is 0: the sleep is not timed
  RateLimit limit(1000, RateLimit::kSinceLast, false, &clock, &fake.cycles);
  limit.Throttle(0);
  EXPECT_DOUBLE_EQ(limit.Throttle(100), 0.1);
  EXPECT_DOUBLE_EQ(limit.accumulated_sleep_error_ms(), -25.0);  // (0 - 100) / 4
  // The next sleep asks 25 ms more to make up for it.
  EXPECT_DOUBLE_EQ(limit.Throttle(100), 0.125);
}

TEST(RateLimitTest, ResetMakesTheNextCallAFirstCallAndKeepsTheAverage) {
  FakeTime fake;
  util::FakeClock& clock = fake.clock;
  clock.set_sleep_error(absl::Milliseconds(8));
  RateLimit limit(1000, RateLimit::kCumulative, false, &clock, &fake.cycles);
  limit.Throttle(0);
  limit.Throttle(100);
  const double average = limit.accumulated_sleep_error_ms();
  EXPECT_DOUBLE_EQ(average, 2.0);
  limit.Reset();
  const size_t sleeps = clock.sleeps().size();
  EXPECT_EQ(limit.Throttle(5000), 0);
  EXPECT_EQ(clock.sleeps().size(), sleeps);
  // Only the -average of the unslept call moved it.
  EXPECT_DOUBLE_EQ(limit.accumulated_sleep_error_ms(), (0 + 3 * average) * 0.25);
}

TEST(RateLimitDeathTest, NegativeDeltaIsFatalWhenLimited) {
  RateLimit limit(1000, RateLimit::kSinceLast, false);
  EXPECT_DEATH(limit.ComputeDelay(-1), "delta >= 0");
}

}  // namespace
}  // namespace file::bandwidthlimit

namespace file::bandwidthlimit {
namespace {

TEST(CycleCounterTest, DefaultCounterSeesAtLeastTheSleep) {
  CycleCounter* counter = CycleCounter::Default();
  EXPECT_GT(counter->Frequency(), 0);
  const int64_t before = counter->Read();
  util::GetRealTimeClock()->Sleep(absl::Milliseconds(3));
  EXPECT_GE((counter->Read() - before) / counter->Frequency(), 0.003);
}

}  // namespace
}  // namespace file::bandwidthlimit
