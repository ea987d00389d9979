/*
 * Checks KernelTimeout's encodings through its public calls: the four ways to say no time-out,
 * absolute points including the clamping at and before the epoch, and relative spans, whose clock
 * readings are taken around the call so the checks allow 1 ms of slack.
 */
#include "base/scheduling/kernel_timeout.h"

#include <cstdint>
#include <limits>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace base::scheduling {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(KernelTimeoutTest, NoTimeoutIsAllOnesInEveryForm) {
  for (const KernelTimeout t : {KernelTimeout(), KernelTimeout::Never(),
                                KernelTimeout::At(absl::InfiniteFuture()),
                                KernelTimeout::Relative(absl::InfiniteDuration())}) {
    EXPECT_FALSE(t.has_timeout());
    EXPECT_EQ(t.raw(), ~uint64_t{0});
    EXPECT_EQ(t.MakeAbsNanos(), kMax);
    EXPECT_EQ(t.Remaining(), absl::InfiniteDuration());
    // INT64_MAX split into seconds is 9,223,372,036.
    EXPECT_EQ(t.MakeAbsTimespec().tv_sec, kMax / 1000000000);
  }
}

TEST(KernelTimeoutTest, AbsolutePointIsKeptAsItIs) {
  struct Case {
    absl::Time at;
    int64_t nanos;
  };
  const Case cases[] = {
      {absl::FromUnixNanos(1234567890123456789), 1234567890123456789},
      {absl::FromUnixNanos(1), 1},
      // At or before the epoch: already expired, never 0.
      {absl::UnixEpoch(), 1},
      {absl::InfinitePast(), 1},
  };
  for (const Case& c : cases) {
    const KernelTimeout t = KernelTimeout::At(c.at);
    EXPECT_TRUE(t.is_absolute());
    EXPECT_EQ(t.MakeAbsNanos(), c.nanos);
    EXPECT_EQ(t.MakeAbsTimespec().tv_sec, c.nanos / 1000000000);
    EXPECT_EQ(t.MakeAbsTimespec().tv_nsec, c.nanos % 1000000000);
  }
  // A point at 1 ns is long past, so what is left floors at zero.
  EXPECT_EQ(KernelTimeout::At(absl::UnixEpoch()).Remaining(), absl::ZeroDuration());
}

TEST(KernelTimeoutTest, RelativeSpanCountsFromWhenItWasMade) {
  const absl::Time before = absl::Now();
  const KernelTimeout t = KernelTimeout::Relative(absl::Milliseconds(200));
  EXPECT_TRUE(t.is_relative());
  // MakeAbsNanos reads the real-time clock when it is called, so the expiry must lie between the
  // reading before and the one after, each plus 200 ms.
  const absl::Time expires = absl::FromUnixNanos(t.MakeAbsNanos());
  EXPECT_GE(expires, before + absl::Milliseconds(200) - absl::Milliseconds(1));
  EXPECT_LE(expires, absl::Now() + absl::Milliseconds(200) + absl::Milliseconds(1));
  absl::SleepFor(absl::Milliseconds(20));
  // Only an upper bound is checked, since the sleep may last longer than 20 ms.
  EXPECT_LE(t.Remaining(), absl::Milliseconds(180) + absl::Milliseconds(1));

  for (absl::Duration d : {absl::ZeroDuration(), absl::Seconds(-3)}) {
    const KernelTimeout expired = KernelTimeout::Relative(d);
    // An expired span is still a time-out, not the all-ones word for none.
    EXPECT_TRUE(expired.has_timeout());
    EXPECT_EQ(expired.Remaining(), absl::ZeroDuration());
    EXPECT_LE(absl::FromUnixNanos(expired.MakeAbsNanos()), absl::Now() + absl::Milliseconds(1));
  }
  // A span too long for the word saturates instead of wrapping.
  EXPECT_GT(KernelTimeout::Relative(absl::Hours(24 * 365 * 1000)).MakeAbsNanos(),
            absl::ToUnixNanos(absl::Now()));
}

}  // namespace
}  // namespace base::scheduling
