/*
 * Tests for memory locking: which style texts are accepted, how a bad style is reported, how
 * file-backed mappings and BuildID pages are locked, and how ranges are widened to whole pages. A
 * recording locker stands in for the real lock call. It lets a test count the bytes and calls
 * behind each log line and make a chosen call fail, without locking anything. Some tests set
 * global flags (mlock_style, silent_init), so they can affect each other.
 */
#include "base/mlock.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/str_format.h"
#include "absl/strings/match.h"
#include "base/init_quorix_flags.h"
#include "base/log_capture.h"
#include "base/mlock_flags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::ElementsAreArray;

// Records every lock request and succeeds, except the `fail_at`-th call
// (1-based), which fails with `fail_errno`. Locks nothing for real.
class RecordingLocker : public base::MLockWrapper {
 public:
  // With the default fail_at of 0 no call ever fails, because the call count is at least 1 by the
  // time it is compared.
  explicit RecordingLocker(int fail_at = 0, int fail_errno = ENOMEM)
      : fail_at_(fail_at), fail_errno_(fail_errno) {}
  int Lock(const void* address, size_t length) override {
    // The call is recorded before the failure check, so the failing range still shows in calls().
    // The failure test reads its start from calls()[1].
    calls_.push_back({reinterpret_cast<uint64_t>(address), length});
    if (static_cast<int>(calls_.size()) == fail_at_) {
      // Sets errno as a real lock call would, so the code under test can format strerror and the
      // number from it.
      errno = fail_errno_;
      return -1;
    }
    return 0;
  }
  // Each pair is (start address, length in bytes), in call order.
  const std::vector<std::pair<uint64_t, uint64_t>>& calls() const { return calls_; }

 private:
  const int fail_at_;
  const int fail_errno_;
  std::vector<std::pair<uint64_t, uint64_t>> calls_;
};

// Keeps only the message text, so a whole capture can be compared against a list of strings.
std::vector<std::string> Messages(const base_logging::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.entries()) out.push_back(e.message);
  return out;
}

// Matching is exact: case, surrounding spaces and unknown suffixes are all rejected, while the
// empty text is accepted.
TEST(IsValidMlockStyleTest, ExactTextsOnly) {
  for (const char* good : {"", "none", "startup", "all", "executable", "executable-hot",
                           "executable-all"}) {
    EXPECT_TRUE(IsValidMlockStyle(good)) << good;
  }
  for (const char* bad : {"bogus", "All", " all", "executable-", "executable-cold", "none "}) {
    EXPECT_FALSE(IsValidMlockStyle(bad)) << bad;
  }
}

TEST(ApplyMlockStyleTest, ABogusStyleIsOneErrorLineAndLocksNothing) {
  // A global flag. After rejecting the value, ApplyMlockStyle is expected to reset it to empty
  // (checked at the end).
  absl::SetFlag(&FLAGS_mlock_style, "bogus");
  base_logging::LogCapture capture;
  ApplyMlockStyle();
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].severity, base_logging::ERROR);
  // The double space before "not:" is part of the expected text.
  EXPECT_EQ(capture.entries()[0].message,
            "invalid mlock_style value: must be '', 'none', 'startup', 'all', 'executable', "
            "'executable-all', or 'executable-hot',  not: 'bogus'");
  EXPECT_EQ(absl::GetFlag(FLAGS_mlock_style), "");
}

TEST(MLockExecutableTest, LocksFileBackedMappingsOncePerRange) {
  for (MLockMode mode : {MLockMode::kAll, MLockMode::kHot}) {
    RecordingLocker locker;
    base_logging::LogCapture capture;
    std::string error;
    ASSERT_TRUE(MLockExecutable(mode, &locker, &error)) << error;
    // Every start must be page-aligned. The lengths are summed to check the byte count in the log
    // line.
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t total = 0;
    for (const auto& [start, length] : locker.calls()) {
      EXPECT_EQ(start % page, 0u);
      total += length;
    }
    // The test binary itself is file-backed: at least its mappings are locked.
    EXPECT_GT(locker.calls().size(), 0u);
    // Exactly one line, whose byte and call counts must match what the locker recorded.
    EXPECT_THAT(Messages(capture),
                ElementsAreArray({absl::StrFormat("mlock()-ed %d bytes using %d syscalls.", total,
                                                  locker.calls().size())}));
  }
}

// The first range stays locked, the error names the second range's start,
// the result is false and nothing is logged.
TEST(MLockExecutableTest, ALockerFailingOnTheSecondRange) {
  // The first call succeeds and the second fails with ENOMEM.
  RecordingLocker locker(/*fail_at=*/2, ENOMEM);
  base_logging::LogCapture capture;
  std::string error;
  EXPECT_FALSE(MLockExecutable(MLockMode::kAll, &locker, &error));
  // Locking stops at the first failure, so exactly two calls are made; this also needs at least
  // two ranges to exist.
  ASSERT_EQ(locker.calls().size(), 2u);
  EXPECT_EQ(error, absl::StrFormat("Could not lock page starting at %p: %s [%d]",
                                   reinterpret_cast<void*>(locker.calls()[1].first),
                                   strerror(ENOMEM), ENOMEM));
  EXPECT_TRUE(capture.entries().empty());

  // Without an error string the same text is an ERROR line.
  RecordingLocker again(2, EPERM);
  // With a null error string, the same failure is logged at ERROR instead.
  EXPECT_FALSE(MLockExecutable(MLockMode::kAll, &again, nullptr));
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].severity, base_logging::ERROR);
  EXPECT_TRUE(absl::StartsWith(capture.entries()[0].message, "Could not lock page starting at "));
}

TEST(MLockExecutableTest, SilentInitHidesTheInfoLine) {
  // The checks are EXPECTs, which do not return early, so the reset at the end always runs and the
  // next test sees silent_init off.
  absl::SetFlag(&FLAGS_silent_init, true);
  RecordingLocker locker;
  base_logging::LogCapture capture;
  EXPECT_TRUE(MLockExecutable(MLockMode::kAll, &locker, nullptr));
  EXPECT_TRUE(capture.entries().empty());
  absl::SetFlag(&FLAGS_silent_init, false);
}

// With 0x1000 pages, each range is widened to whole pages and then merged. For "sharing a page",
// 0x1000-0x1800 becomes 0x1000-0x2000 and 0x1900-0x3100 becomes 0x1000-0x4000; they overlap, so
// one range 0x1000-0x4000 remains. Ranges whose pages merely touch (an end equal to a start) also
// merge.
TEST(WholePageRangesTest, MergesRangesThatShareOrTouchPages) {
  struct Case {
    const char* what;
    std::vector<ClassifiedRange> ranges;
    std::vector<StartEnd> pages;
  } cases[] = {
      {"one range", {{0x1010, 0x1020, 0}}, {{0x1000, 0x2000}}},
      {"same page", {{0x1010, 0x1020, 0}, {0x1400, 0x1500, 0}}, {{0x1000, 0x2000}}},
      // The second range shares the first's last page and goes on: its further
      // pages are locked too, by the same call.
      {"sharing a page, reaching further", {{0x1000, 0x1800, 0}, {0x1900, 0x3100, 0}},
       {{0x1000, 0x4000}}},
      {"touching pages", {{0x1000, 0x2000, 0}, {0x2000, 0x2800, 0}}, {{0x1000, 0x3000}}},
      {"apart", {{0x1000, 0x1800, 0}, {0x3000, 0x3100, 0}}, {{0x1000, 0x2000}, {0x3000, 0x4000}}},
      {"inside the kept range", {{0x1000, 0x5000, 0}, {0x2000, 0x2100, 0}}, {{0x1000, 0x5000}}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    // The page size is fixed here instead of taken from sysconf, so the expected pages do not
    // depend on the machine.
    EXPECT_THAT(mlock_internal::WholePageRanges(c.ranges, 0x1000), ElementsAreArray(c.pages))
        << c.what;
  }
}

TEST(MLockBuildIdRangesTest, LocksTheHeaderAndNotePages) {
  RecordingLocker locker;
  base_logging::LogCapture capture;
  std::string error;
  ASSERT_TRUE(MLockBuildIdRanges(&locker, &error)) << error;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // The expected ranges are built from the same helpers, so this checks one lock call per merged
  // whole-page range, in order.
  const std::vector<StartEnd> expected = mlock_internal::WholePageRanges(
      SortAndMergeRanges(GetClassifiedSections(kBuildIdSection)), page);
  ASSERT_FALSE(expected.empty());
  uint64_t total = 0;
  ASSERT_EQ(locker.calls().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(locker.calls()[i].first, expected[i].first);
    // The recorded length must be the range's end minus its start.
    EXPECT_EQ(locker.calls()[i].second, expected[i].second - expected[i].first);
    total += locker.calls()[i].second;
  }
  EXPECT_THAT(Messages(capture),
              ElementsAreArray({absl::StrFormat("mlock()-ed %d bytes for BuildID, using %d syscalls.",
                                                total, expected.size())}));

  RecordingLocker failing(1, EPERM);
  EXPECT_FALSE(MLockBuildIdRanges(&failing, &error));
  // Unlike MLockExecutable's message, this one also gives the failing range's length in hex.
  EXPECT_EQ(error, absl::StrFormat("Could not lock 0x%lx bytes starting at %p: %s [%d]",
                                   static_cast<unsigned long>(failing.calls()[0].second),
                                   reinterpret_cast<void*>(failing.calls()[0].first),
                                   strerror(EPERM), EPERM));
}

}  // namespace
