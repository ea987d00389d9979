/*
 * Checks that SleepFor(20 ms) returns no earlier than 20 ms later.
 */
#include "thread/sleep.h"

#include "absl/time/clock.h"
#include "gtest/gtest.h"

TEST(SleepForTest, SleepsAtLeastTheDuration) {
  const absl::Time start = absl::Now();
  ::SleepFor(absl::Milliseconds(20));
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(20));
}
