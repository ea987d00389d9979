/*
 * Tests Now() against the wall clock and against an installed util::FakeClock, at microsecond and
 * at millisecond resolution, and while the override is installed and removed as other threads
 * read. Tests that set --vantrix_millisecond_timestamps hold an absl::FlagSaver, so the flag is
 * restored when they end.
 */
#include "monitoring/vantrix/internal/timestamp.h"

#include <atomic>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "util/time/fake_clock.h"

namespace monitoring::vantrix::internal {
namespace {

// Installs a clock in the override slot for one test.
class ScopedClockOverride {
 public:
  // Keeps the clock it displaced and reinstalls it on destruction, so each test leaves the
  // override as it found it.
  explicit ScopedClockOverride(util::Clock* clock) : previous_(SetClockOverride(clock)) {}
  ~ScopedClockOverride() { SetClockOverride(previous_); }

 private:
  util::Clock* const previous_;
};

TEST(NowTest, ReadsTheWallClockWithoutAnOverride) {
  // Relies on every other test having removed its override before it ends.
  EXPECT_EQ(GetClockOverride(), nullptr);
  const int64_t before = absl::ToUnixMicros(absl::Now());
  const int64_t now = Now();
  const int64_t after = absl::ToUnixMicros(absl::Now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(NowTest, MicrosecondAndMillisecondResolutionOfTheOverride) {
  util::FakeClock clock(absl::FromUnixMicros(1'700'000'000'123'456));
  ScopedClockOverride override_clock(&clock);
  EXPECT_EQ(GetClockOverride(), &clock);
  absl::FlagSaver saver;
  struct Case {
    absl::Time time;
    int64_t micros;
    int64_t millis_rounded;
  };
  const Case cases[] = {
      {absl::FromUnixMicros(1'700'000'000'123'456), 1'700'000'000'123'456,
       1'700'000'000'123'000},
      {absl::UnixEpoch(), 0, 0},
      // 1.0005 ms before the epoch: down to -2 ms, not toward zero.
      {absl::UnixEpoch() - absl::Nanoseconds(1'000'500), -1001, -2000},
      {absl::UnixEpoch() - absl::Microseconds(1), -1, -1000},
      {absl::UnixEpoch() + absl::Microseconds(999), 999, 0},
  };
  for (const Case& c : cases) {
    clock.SetTime(c.time);
    // Now() reads the flag on each call, so switching it between two calls on an unchanged fake
    // time checks both resolutions of one instant.
    absl::SetFlag(&FLAGS_vantrix_millisecond_timestamps, false);
    EXPECT_EQ(Now(), c.micros) << c.time;
    absl::SetFlag(&FLAGS_vantrix_millisecond_timestamps, true);
    EXPECT_EQ(Now(), c.millis_rounded) << c.time;
  }
}

TEST(NowTest, MillisecondsOnTheWallClockAreWholeMilliseconds) {
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_vantrix_millisecond_timestamps, true);
  // The wall clock moves between calls, so 100 readings sample different instants, and each must
  // be a whole millisecond.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(Now() % 1000, 0);
}

// Readers on other threads while the override is installed and removed:
// every reading comes from one of the two clocks, never from a removed one.
TEST(NowTest, OverrideInstalledAndRemovedWhileOtherThreadsRead) {
  util::FakeClock clock(absl::FromUnixSeconds(1000));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const int64_t now = Now();
        // A reading is good if it is the fake clock's 1000 s in microseconds, or lies less than 60
        // s behind the wall clock. A value from neither clock counts as bad.
        if (now != 1'000'000'000 && now < absl::ToUnixMicros(absl::Now()) - 60'000'000) ++bad;
      }
    });
  }
  // Each iteration installs the fake clock and removes it at the end of its scope, giving 200
  // swaps while the readers run.
  for (int i = 0; i < 200; ++i) {
    ScopedClockOverride override_clock(&clock);
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(GetClockOverride(), nullptr);
}

}  // namespace
}  // namespace monitoring::vantrix::internal
