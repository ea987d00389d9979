/*
 * Checks the BandwidthLimit base through its smallest concrete subclass. The tests cover how
 * CapBandwidth combines the flag with the rate, the flag defaults and help text, and event history
 * order and timing under a fake clock. They also cover recording with history off, concurrent
 * record and pop, and the fatal base pacing methods.
 */
#include "file/bandwidthlimit/bandwidthlimit.h"

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "file/bandwidthlimit/copy_flags.h"
#include "gtest/gtest.h"
#include "util/time/fake_clock.h"

namespace {

// The same INT64_MAX that CapBandwidth returns when neither side limits.
constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

// The least subclass: the base's own Throttle, ComputeDelay and history.
class PlainLimit : public BandwidthLimit {
 public:
  using BandwidthLimit::BandwidthLimit;
  // CurrentBandwidth is pure virtual, so this override is all the class needs in order to exist.
  int64_t CurrentBandwidth() override { return kUnlimited; }
};

TEST(BandwidthLimitTest, CapBandwidthTakesTheSmallerOfFlagAndRate) {
  struct Case {
    int64_t flag_kbps;
    int64_t rate;
    int64_t want;
  };
  // The rows cover each side being the smaller one, non-positive values on either side, and the
  // last flag value whose product fits next to the first that saturates.
  const Case cases[] = {
      {500, 0, 500 * 1024},
      {500, 100'000, 100'000},
      {500, 1'000'000'000, 500 * 1024},
      {0, 0, kUnlimited},
      {-7, 0, kUnlimited},
      {0, -5, kUnlimited},
      {0, 3, 3},
      {kUnlimited / 1024, 0, (kUnlimited / 1024) * 1024},
      {kUnlimited / 1024 + 1, 0, kUnlimited},  // saturates, no overflow
      {kUnlimited, 42, 42},
  };
  // Restores copy_bwlimit afterwards, so CopyFlagDefaults still sees 0.
  absl::FlagSaver saver;
  PlainLimit limit(false);
  for (const Case& c : cases) {
    absl::SetFlag(&FLAGS_copy_bwlimit, c.flag_kbps);
    EXPECT_EQ(limit.CapBandwidth(c.rate), c.want) << c.flag_kbps << " KB/s, rate " << c.rate;
  }
}

TEST(BandwidthLimitTest, CopyFlagDefaults) {
  EXPECT_EQ(absl::GetFlag(FLAGS_mbs_to_copy_at_a_time), 1);
  EXPECT_EQ(absl::GetFlag(FLAGS_mbs_to_flush_at_a_time), -1);
  EXPECT_EQ(absl::GetFlag(FLAGS_copy_bwlimit), 0);
  const absl::CommandLineFlag* flag = absl::FindCommandLineFlag("copy_bwlimit");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->Help(),
            "Limit copy transfer rate.  In KB/s, so '500' means 500 KB/s. A value of <=0 is "
            "ignored.");
}

TEST(BandwidthLimitTest, HistoryKeepsEventsInOrderWithTheTimeBetweenThem) {
  // A fake clock makes the elapsed times exact; the limit takes its first mark here, at
  // construction.
  util::FakeClock clock(absl::FromUnixSeconds(1'700'000'000));
  PlainLimit limit(true, &clock);
  clock.Advance(absl::Milliseconds(5));
  limit.RecordEvent(1, 0, 100);  // kind 0: elapsed is zero whatever passed
  clock.Advance(absl::Milliseconds(7));
  limit.RecordEvent(1, 1, 4096);
  clock.Advance(absl::Milliseconds(3));
  limit.RecordEvent(2, 3, -1);

  struct Want {
    int32_t type, kind;
    int64_t value;
    absl::Duration elapsed;
  };
  const Want want[] = {{1, 0, 100, absl::ZeroDuration()},
                       {1, 1, 4096, absl::Milliseconds(7)},
                       {2, 3, -1, absl::Milliseconds(3)}};
  for (const Want& w : want) {
    std::unique_ptr<BandwidthLimit::Event> event = limit.PopEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->type, w.type);
    EXPECT_EQ(event->kind, w.kind);
    EXPECT_EQ(event->value, w.value);
    EXPECT_EQ(event->elapsed, w.elapsed);
  }
  // All three events have been popped, so the empty history yields null.
  EXPECT_EQ(limit.PopEvent(), nullptr);
}

TEST(BandwidthLimitTest, NoHistoryRecordsNothing) {
  // Without history, RecordEvent returns before touching the missing deque, so nothing is ever
  // popped.
  PlainLimit limit(false);
  limit.RecordEvent(1, 0, 1);
  limit.RecordEvent(1, 3, 2);
  EXPECT_EQ(limit.PopEvent(), nullptr);
}

TEST(BandwidthLimitTest, EventsMayBeRecordedAndPoppedFromManyThreads) {
  PlainLimit limit(true);
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Each writer uses its index as the type and counts its values up from 0, so a reader can
    // check the order per writer.
    writers.emplace_back([&limit, t] {
      for (int i = 0; i < kEach; ++i) limit.RecordEvent(t, 1, i);
    });
  }
  int64_t popped = 0;
  std::vector<int64_t> next_value(kThreads, 0);
  auto drain = [&] {
    while (auto event = limit.PopEvent()) {
      // Each writer's events come out in the order it recorded them.
      EXPECT_EQ(event->value, next_value[event->type]++);
      ++popped;
    }
  };
  while (popped < kThreads * kEach / 2) drain();
  for (std::thread& w : writers) w.join();
  // After the joins, this collects whatever remains; 4 writers times 2000 events must all come
  // out.
  drain();
  EXPECT_EQ(popped, kThreads * kEach);
}

TEST(BandwidthLimitDeathTest, BaseThrottleAndComputeDelayAreFatal) {
  PlainLimit limit(false);
  // EXPECT_DEATH runs the call in a child process; the escaped period matches it literally.
  EXPECT_DEATH(limit.Throttle(1), "Throttle not implemented\\.");
  EXPECT_DEATH(limit.ComputeDelay(1), "ComputeDelay not implemented\\.");
}

}  // namespace
