#include "testing/production_stub/internal/testvalue.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/log_capture.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/production_stub/internal/testvalue_testing.h"

namespace production_stub {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const void* const kString = TestValueTypeId<std::string>();

// Whether the process-wide state starts as the program sees it: checked in
// a fresh process, before anything registers.
TEST(TestValueDeathTest, WithoutOverridesNothingChangesAndNothingIsLogged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        base_logging::LogCapture capture;
        std::string value = "machine";
        const bool active = TestValuesActive();
        AdjustTestValue("machine_locality.hostname", kString, &value);
        _exit(!active && value == "machine" && capture.entries().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TestValueTest, OverrideChangesTheValueOfItsLabelOnly) {
  ScopedTestValue<std::string> override("test.label",
                                         [](std::string* v) { v->append("-overridden"); });
  EXPECT_TRUE(TestValuesActive());
  std::string value = "x";
  AdjustTestValue("test.label", kString, &value);
  EXPECT_EQ(value, "x-overridden");
  std::string other = "y";
  AdjustTestValue("test.other", kString, &other);
  EXPECT_EQ(other, "y");
}

TEST(TestValueTest, UnregisteredOverrideNoLongerApplies) {
  std::string value = "x";
  {
    ScopedTestValue<std::string> override("test.scoped", [](std::string* v) { *v = "o"; });
    AdjustTestValue("test.scoped", kString, &value);
    EXPECT_EQ(value, "o");
  }
  value = "x";
  AdjustTestValue("test.scoped", kString, &value);
  EXPECT_EQ(value, "x");
  // The label is free again.
  ScopedTestValue<std::string> again("test.scoped", [](std::string* v) { *v = "p"; });
  AdjustTestValue("test.scoped", kString, &value);
  EXPECT_EQ(value, "p");
}

// The INFO line only the first 5 times the rule is reached; with verbose
// logging, every time, with the caller's stack at level 2.
TEST(TestValueDeathTest, LoggingByVerboseLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScopedTestValue<int> override("test.logged", [](int* v) { ++*v; });
        base_logging::LogCapture capture;
        int value = 0;
        for (int i = 0; i < 7; ++i) AdjustTestValue("test.logged", TestValueTypeId<int>(), &value);
        int info = 0;
        for (const auto& e : capture.entries()) {
          if (e.message == "adjusting value for test.logged" && e.verbosity <= 0) ++info;
        }
        capture.Clear();
        absl::SetFlag(&FLAGS_v, 1);
        AdjustTestValue("test.logged", TestValueTypeId<int>(), &value);
        const auto v1 = capture.entries();
        capture.Clear();
        absl::SetFlag(&FLAGS_v, 2);
        AdjustTestValue("test.logged", TestValueTypeId<int>(), &value);
        const auto v2 = capture.entries();
        const bool ok = value == 9 && info == 5 && v1.size() == 1 &&
                        v1[0].message == "adjusting value for test.logged" &&
                        v1[0].verbosity == 1 && v2.size() == 1 && v2[0].verbosity == 2 &&
                        absl::StartsWith(v2[0].message, "adjusting value for test.logged, Stack trace:\n");
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TestValueDeathTest, TypeMismatchEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ScopedTestValue<int> override("test.typed", [](int* v) { *v = 1; });
        std::string value;
        AdjustTestValue("test.typed", kString, &value);
      },
      "Check failed: entry->type_id == type_id type mismatch for label test.typed");
}

TEST(TestValueDeathTest, SecondOverrideForALabelFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ScopedTestValue<int> first("test.twice", [](int*) {});
        ScopedTestValue<int> second("test.twice", [](int*) {});
      },
      "an override for label test.twice is already registered");
}

// The registry's lock is free while an override runs: the override may
// adjust another label, and may unregister itself; its entry (and the
// state its callable holds) stays alive until it returns.
TEST(TestValueTest, OverrideRunsWithoutTheLockAndOutlivesItsUnregistration) {
  ScopedTestValue<std::string> inner("test.inner", [](std::string* v) { *v += "+inner"; });
  std::unique_ptr<ScopedTestValue<std::string>> self;
  const std::string suffix(64, 's');  // held by the callable, on the heap
  self = std::make_unique<ScopedTestValue<std::string>>(
      "test.outer", [&self, suffix](std::string* v) {
        AdjustTestValue("test.inner", kString, v);
        self.reset();  // unregisters this very override
        *v += suffix;  // the callable's copy is still alive
      });
  std::string value = "v";
  AdjustTestValue("test.outer", kString, &value);
  EXPECT_EQ(value, "v+inner" + suffix);
  value = "w";
  AdjustTestValue("test.outer", kString, &value);
  EXPECT_EQ(value, "w");
}

TEST(TestValueTest, ConcurrentAdjustmentsAndRegistrations) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<int> adjusted{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        std::string value = "x";
        AdjustTestValue("test.churn", kString, &value);
        if (value == "y") {
          adjusted.fetch_add(1);
        } else {
          ASSERT_EQ(value, "x");
        }
      }
    });
  }
  // At least 500 registrations; on a loaded machine the readers may not run
  // at all in that time, so registrations go on until one has seen an
  // override (bounded, so that an override that never applies fails below).
  const absl::Time deadline = absl::Now() + absl::Seconds(60);
  for (int i = 0; i < 500 || (adjusted.load() == 0 && absl::Now() < deadline); ++i) {
    ScopedTestValue<std::string> override("test.churn", [](std::string* v) { *v = "y"; });
    std::this_thread::yield();
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_GT(adjusted.load(), 0);
}

}  // namespace
}  // namespace production_stub
