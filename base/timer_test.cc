/*
 * Checks that CycleTimerConstantsFor halves the frequency and derives each conversion from it,
 * that a frequency giving cps of 0 or less dies on the check, and that InitCycleTimerOnce's
 * constants turn a measured sleep back into about its length.
 */
#include "base/timer.h"

#include "absl/time/clock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(CycleTimerTest, ConstantsForTwoGigahertz) {
  // 2e9 halves to cps 1e9, so ms_per_cycle is 1000 / 1e9 = 1e-6.
  const CycleTimerConstants c = CycleTimerConstantsFor(2e9);
  EXPECT_DOUBLE_EQ(c.cycles_per_second, 1e9);
  EXPECT_DOUBLE_EQ(c.seconds_per_cycle, 1e-9);
  EXPECT_DOUBLE_EQ(c.cycles_per_ms, 1e6);
  EXPECT_DOUBLE_EQ(c.ms_per_cycle, 1e-6);
  EXPECT_DOUBLE_EQ(c.cycles_per_us, 1e3);
  EXPECT_DOUBLE_EQ(c.us_per_cycle, 1e-3);
}

TEST(CycleTimerDeathTest, NoCyclesPerSecondIsFatal) {
  EXPECT_DEATH(CycleTimerConstantsFor(0), "Check failed: cps > 0.0");
  EXPECT_DEATH(CycleTimerConstantsFor(-1), "Check failed: cps > 0.0");
}

// The timer's readings and constants are on one scale: a sleep of 50 ms
// measures as about 50 ms.
TEST(CycleTimerTest, ReadingsMatchTheConstants) {
  const CycleTimerConstants& timer = InitCycleTimerOnce();
  EXPECT_EQ(&InitCycleTimerOnce(), &timer);
  EXPECT_DOUBLE_EQ(timer.cycles_per_second, CycleClockFrequency() * 0.5);
  const int64_t start = CycleTimerNow();
  absl::SleepFor(absl::Milliseconds(50));
  const double elapsed_ms = (CycleTimerNow() - start) * timer.ms_per_cycle;
  // The loose upper bound tolerates a sleep that overruns.
  EXPECT_GE(elapsed_ms, 45);
  EXPECT_LT(elapsed_ms, 5000);
}

}  // namespace
}  // namespace base
